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

// Sends standard output to /dev/null while it lives: the library prints
// notices and decoded bytes there that have no place in a command's output.
class QuietStdout {
  public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

  private:
    int saved_ = -1;
};

// Writes "vynmsg CMD: <message>" as one line on standard error and returns
// the given exit status.
int report(int status, const char *cmd, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Whole files; path null or "-" means standard input / the command output.
bool readFile(const char *path, std::string &data, std::string &err);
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

// Serves object on the bus at gSocket until SIGINT or SIGTERM (cmd names
// the command in messages); returns the exit status.
int runServer(const char *cmd, ubus_object &object);

int cmdEncode(int argc, char **argv);
int cmdDecode(int argc, char **argv);
int cmdRender(int argc, char **argv);
int cmdSend(int argc, char **argv);
int cmdServe(int argc, char **argv);
int cmdStatus(int argc, char **argv);
int cmdMonitor(int argc, char **argv);
// `serve wsd`: the stand-in web socket daemon.
int serveWsd();

}  // namespace vyn::vynmsg
