// Shared pieces of the vynmsg commands: exit statuses, messages, files and
// option parsing.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "msg_json.h"

namespace vyn::vynmsg {

enum Exit : int {
    kExitOk = 0,
    kExitFailure = 1,  // the bus or the peer failed
    kExitUsage = 2,    // bad usage or a bad document
};

// The command's output stream: the process's original standard output. The
// library prints notices on standard output; initOutput() sends those to
// standard error so that they never mix with a blob or a document.
void initOutput();
FILE *out();

// Sends the stream of file descriptor fd to /dev/null while it lives.
class QuietStream {
  public:
    explicit QuietStream(int fd);
    ~QuietStream();
    QuietStream(const QuietStream &) = delete;
    QuietStream &operator=(const QuietStream &) = delete;

  private:
    int fd_;
    int saved_ = -1;
};

// Standard output: the library prints notices and decoded bytes there that
// have no place in a command's output.
class QuietStdout : public QuietStream {
  public:
    QuietStdout() : QuietStream(1) {}
};

// Standard error: the polling encoder writes its overload notice there, once
// per object, when it keeps a large message in one buffer.
class QuietStderr : public QuietStream {
  public:
    QuietStderr() : QuietStream(2) {}
};

// Writes "vynmsg CMD: <message>" as one line on standard error and returns
// the given exit status.
int report(int status, const char *cmd, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The most a command reads of its input, and what the input is ("a blob
// file"). More than that is refused after limit + 1 bytes, whether the
// input is a file, a device or a pipe that never ends.
struct InputLimit {
    size_t bytes;
    const char *what;
};
// A blob file holds one root attribute, whose length has 24 bits.
constexpr InputLimit kBlobFileLimit{BLOB_ATTR_LEN_MASK, "a blob file"};
// A document is text around the message it describes (a message to send
// may be any number of parts), so it is allowed far more than one blob.
constexpr InputLimit kDocumentLimit{size_t{256} << 20, "a document"};

// Whole files; path null or "-" means standard input / the command output.
bool readFile(const char *path, std::string &data, std::string &err, const InputLimit &limit);
// "NAME: more than N bytes, the limit of WHAT (M MiB)".
std::string inputTooLarge(const char *name, const InputLimit &limit);
bool writeFile(const char *path, const void *data, size_t len, std::string &err);

// Reads a JSON document; on failure reports it and sets *status to 2.
bool readDocument(const char *cmd, const char *path, msgjson::Document &doc, int *status);

// The command line of one command: options from a table, positional
// arguments collected in order.
struct OptionSpec {
    char shortName;          // 0: long only
    const char *longName;
    bool hasValue;
    const char **value;      // where the value goes (hasValue)
    bool *flag;              // set when given (!hasValue)
};

// Parses args[1..] of a command. -h/--help is always accepted: prints usage
// on the command output and sets *status to 0. -s/--socket is accepted by
// every command. Returns false when the command must end with *status.
bool parseCommandLine(int argc, char **argv, const std::vector<OptionSpec> &options,
                      const char *usage, std::vector<const char *> &positional, int *status);

// The -s value given before the command, if any (commands may override it).
extern const char *gSocket;
// gSocket for messages: the path, or "the default socket".
const char *socketName();

// Connects to the bus at gSocket; when that fails, reports why ("cannot
// connect to the bus at PATH: REASON") and returns null.
ubus_context *connectOrReport(const char *cmd);
// The library's senders say only -1 when the bus cannot be reached or the
// object is not on it: this checks both first and reports which one failed.
bool objectReachable(const char *cmd, const char *object);
// Reports a failed call of method of object (a time-out in any form as
// "timed out after N s") and returns kExitFailure.
int reportCallFailure(const char *cmd, const char *object, const char *method, int result,
                      int timeoutMs);

// Serves object on the bus at gSocket until SIGINT or SIGTERM (cmd names
// the command in messages); returns the exit status. served, when given,
// runs once the object is added (its "echo" method served by the library's
// serving helper; non-zero: failed).
int runServer(const char *cmd, ubus_object &object,
              int (*served)(ubus_context *, ubus_object &) = nullptr);
// runServer for a stand-in daemon: object `name` with the one method
// `method`, answered by `handler`.
int serveOneMethod(const char *typeName, const char *name, const char *method, ubus_handler_t handler);

// Writes len bytes on the command output and flushes it; false when the
// output did not take them (a full disk, a reader that has gone: SIGPIPE is
// ignored). The first failure is kept for outputError().
bool writeOutput(const void *data, size_t len);
// Why a write on the command output failed ("standard output: No space left
// on device"); empty while every write went through.
const std::string &outputError();
// writeOutput of doc's JSON text.
bool writeDocument(const msgjson::Document &doc);

// Part files of --dump-parts: prepareDumpDir creates DIR when missing and
// removes part files of an earlier run; writePartFile writes answer part
// index as DIR/part-NNN.blob.
bool prepareDumpDir(const char *dir, std::string &err);
bool writePartFile(const char *dir, unsigned index, const blob_attr *msg, std::string &err);

int cmdEncode(int argc, char **argv);
int cmdDecode(int argc, char **argv);
int cmdRender(int argc, char **argv);
int cmdSend(int argc, char **argv);
int cmdServe(int argc, char **argv);
int cmdStatus(int argc, char **argv);
int cmdMonitor(int argc, char **argv);
// `serve wsd`: the stand-in web socket daemon.
int serveWsd();

int cmdPoll(int argc, char **argv);

// Polling messages on the bus (cmd_polld.cc): send for documents of kind
// polld, serve's method "echo_polld", and `serve polld`, the stand-in polling
// daemon (silent: it never answers).
int sendPolldDocument(const char *object, const char *method, msgjson::Document &doc, int timeoutS,
                      const char *dumpDir);
int onEchoPolld(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                blob_attr *msg);
int servePolld(bool silent);
// serve's method "status": answers {"ReturnStatus": "Success"}.
int onStatus(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
             blob_attr *msg);

}  // namespace vyn::vynmsg
