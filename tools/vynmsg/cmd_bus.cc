// vynmsg send / serve: a message document to an object's method, and a
// sample server object that echoes what it receives, in parts when large.
#include <dirent.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cinttypes>
#include <cstring>

#include "bus/transport.h"
#include "cli.h"
#include "codec/encoder.h"
#include "polld/polld_format.h"
#include "progress.h"

namespace vyn::vynmsg {
namespace {

// Moves message documents between JSON and the bus, as a caller and as a server. Sending reads one
// document, picks the polling or the message path by its kind, and has onAnswer run for the answer
// parts while a SendState keeps what was gathered between calls. Serving registers handlers that
// run from the uloop loop: onEcho collects parts by caller in gGathered until the one with
// "MsgSize" arrives, and a timer drops requests that stall. Handlers and timer share gGathered and
// gHeldBytes without locks, as both run from that one loop. runServer connects, registers the
// object, runs the loop and tears down.
constexpr char kSendUsage[] =
    "Usage: vynmsg send OBJECT METHOD FILE [-s SOCKET] [-t SECONDS] [--dump-parts DIR] [-q]\n"
    "Sends the message document in FILE (\"-\": standard input) to METHOD of the bus\n"
    "object OBJECT, in request parts when it is large, and prints the answers as\n"
    "JSON documents on standard output: the parts of an answer message are gathered\n"
    "and printed once, when the part carrying \"MsgSize\" arrives; a status reply\n"
    "({\"ReturnStatus\": ...}) is printed as a document of kind \"status\".\n"
    "A document of kind \"polld\" goes in one request, encoded as ubusMsgToPolld\n"
    "encodes it; the pieces of a polling answer are gathered and printed as one\n"
    "\"polld\" document when the call ends.\n"
    "  -s, --socket SOCKET  bus socket (default: the library's default socket)\n"
    "  -t, --timeout SECONDS  time-out of each invocation (default 30, 0: none)\n"
    "  --dump-parts DIR  also write every answer part, in order, as\n"
    "                    DIR/part-000.blob, part-001.blob, ... (the sender's buffer\n"
    "                    byte for byte); earlier part files in DIR are removed\n"
    "  -q, --quiet  no progress line (on a terminal, standard error shows the parts\n"
    "               and bytes sent and received while the send runs)\n"
    "Exit status: 0 done, 1 bus or peer failure (the reason is printed, such as\n"
    "\"timed out after 30 s\"; status -238: an answer lost parts on the way, what\n"
    "arrived is printed), 2 bad usage or bad document.\n";

constexpr char kServeUsage[] =
    "Usage: vynmsg serve OBJECT [-s SOCKET] [-v] [--expire SECONDS] [--max-held MIB]\n"
    "       vynmsg serve wsd [-s SOCKET]\n"
    "       vynmsg serve polld [-s SOCKET] [--silent]\n"
    "Registers OBJECT on the bus with three methods and serves it until SIGINT or\n"
    "SIGTERM:\n"
    "  echo    gathers the request parts of a message (each part decoded in the\n"
    "          flavour its \"objflag\" selects) and answers the earlier parts with\n"
    "          no data; the last part (the one carrying \"MsgSize\") is answered with\n"
    "          the whole message, sent in parts by the library's encoder; a\n"
    "          request whose parts do not add up to its \"MsgSize\" is refused\n"
    "          with status 2\n"
    "  status  answers {\"ReturnStatus\": \"Success\"}\n"
    "  echo_polld  decodes a polling message with its timers and answers with\n"
    "          the same message and timers through the polling encoder, in reply\n"
    "          pieces when large\n"
    "`serve wsd` is a stand-in web socket daemon instead: the object \"wsd\" with the\n"
    "method \"notify.status\", which decodes each notification it receives and\n"
    "prints it on standard output as a document of kind \"notify\", one per line.\n"
    "`serve polld` is a stand-in polling daemon: the object \"polld\" with the\n"
    "method \"get\", which prints each request with its timers on standard output\n"
    "as a document of kind \"polld\" and answers {\"ReturnStatus\": \"Success\"}.\n"
    "  -s, --socket SOCKET  bus socket (default: the library's default socket)\n"
    "  -v, --verbose  one line on standard error per request part received\n"
    "  --expire SECONDS  a partial echo request (its last part not yet in) is\n"
    "                 dropped when no part of it came for this long (default 30,\n"
    "                 the default time-out of 'vynmsg send')\n"
    "  --max-held MIB  the decoded records of the partial echo requests of all\n"
    "                 callers together stay under this (default 128; about 1.3 KB\n"
    "                 per parameter); a request part that could pass it is refused\n"
    "                 with status 11 (no memory). Standard error gets a line when\n"
    "                 this bound or the expiry acts. Freed records stay with the\n"
    "                 process, up to this bound, while requests keep coming, and\n"
    "                 go back to the system a second after a large request\n"
    "  --silent  (serve polld) never answer, so that callers time out\n"
    "Exit status: 0 stopped by a signal, 1 bus failure, 2 bad usage or an output\n"
    "that cannot be written (serve wsd and serve polld end then).\n";

constexpr int kDefaultTimeoutS = 30;
// Seconds are multiplied by 1000 into an int of milliseconds, hence this ceiling: with a 32-bit
// int it is 2147483, and 2147483 * 1000 = 2147483000 still fits.
constexpr int kMaxTimeoutS = INT_MAX / 1000;

// ---- send ---------------------------------------------------------------------------

struct SendState {
    // Null means that no part files are wanted.
    const char *dumpDir = nullptr;
    // Number of the next part file. It runs on across answers within one send, so the file numbers
    // give the order of arrival.
    unsigned dumped = 0;
    // Holds the first write failure, since onAnswer returns nothing to its caller. Once it is set,
    // no more parts are written, and cmdSend reports it after the call.
    std::string dumpError;
    msgjson::Document answer;  // parts of the answer message gathered so far
    unsigned printed = 0;
};

// Once the output has failed, the answers are still taken off the bus (the
// send runs to its end) but no longer written.
void printDocument(SendState &st, const msgjson::Document &doc) {
    if (outputError().empty())
        writeDocument(doc);
    ++st.printed;
}

// Prints what arrived of an answer message that never got its last part
// (the library reports it as incomplete).
void flushIncomplete(SendState &st) {
    // The count is zero before the first part and again after a reset, so an answer already
    // printed by onAnswer is not printed a second time.
    if (st.answer.parts == 0)
        return;
    report(kExitOk, "send", "note: answer of %u part(s) without \"MsgSize\"", st.answer.parts);
    printDocument(st, st.answer);
    st.answer.reset();
}

void dumpPart(SendState &st, const blob_attr *msg) {
    if (st.dumpDir == nullptr || !st.dumpError.empty())
        return;
    // The index goes up even when the write fails; dumpError then blocks the parts that follow, so
    // no file is written after a failed one.
    writePartFile(st.dumpDir, st.dumped++, msg, st.dumpError);
}

// Runs once per answer while sendMsgToServer is busy; req->priv is the SendState handed to that
// call. A status reply is printed by itself, other answers are added to st.answer, and the part
// with "MsgSize" closes and prints the message.
void onAnswer(ubus_request *req, int /*type*/, blob_attr *msg) {
    auto &st = *static_cast<SendState *>(req->priv);
    if (msg == nullptr)
        return;
    // Progress and dump come before decoding, so a part that cannot be decoded is still counted
    // and still written to the dump directory.
    progress::answerPart(msg);
    dumpPart(st, msg);

    bool success = false;
    bool known = false;
    // A status reply is looked for only while no message is being gathered; between two parts
    // everything goes to decodePart. The value of known is not tested here, so an unfamiliar
    // status text also reaches decodeStatus and is noted as ignored if that refuses it.
    if (st.answer.parts == 0 && msgjson::findReturnStatus(msg, &success, &known)) {
        msgjson::Document doc;
        std::string err;
        if (msgjson::decodeStatus(msg, doc, err))
            printDocument(st, doc);
        else
            report(kExitOk, "send", "note: answer ignored: %s", err.c_str());
        return;
    }
    std::string err;
    if (!msgjson::decodePart(msg, st.answer, err)) {
        // A part of another flavour starts a new answer.
        flushIncomplete(st);
        // With nothing gathered any more, the same part is tried again as the start of a new
        // answer. If that fails too, the part is skipped and the send goes on.
        if (!msgjson::decodePart(msg, st.answer, err)) {
            report(kExitOk, "send", "note: answer part ignored: %s", err.c_str());
            return;
        }
    }
    // If parts A, B and C arrive and only C carries "MsgSize", one document is printed, at C; the
    // reset then lets a further answer start from nothing.
    if (msgjson::carriesMsgSize(msg)) {
        printDocument(st, st.answer);
        st.answer.reset();
    }
}

// A whole decimal number from 0 to max, the whole text.
bool parseWhole(const char *text, long max, long *value) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max)
        return false;
    *value = v;
    return true;
}

bool parseSeconds(const char *text, int *seconds) {
    long v = 0;
    if (!parseWhole(text, kMaxTimeoutS, &v))
        return false;
    *seconds = static_cast<int>(v);
    return true;
}

// ---- serve ----------------------------------------------------------------------------

// The signatures `ubus -v list` shows: the top-level members every part of a
// message starts (and the last one ends) with; the objects are tables named
// after each ObjName, which a signature cannot list.
const blobmsg_policy kMessageArgs[] = {
    {"objflag", BLOBMSG_TYPE_INT32}, {"Mgh", BLOBMSG_TYPE_TABLE}, {"MsgSize", BLOBMSG_TYPE_INT32}};
// A polling message has no "MsgSize".
const blobmsg_policy kPolldArgs[] = {{"objflag", BLOBMSG_TYPE_INT32}, {"Mgh", BLOBMSG_TYPE_TABLE}};


// The echo method's requests are gathered by the library's serving helper
// (help_serve): a caller that dies, or gives up, between two parts never
// sends the last one, so a partial request expires when no part of it came
// for longer than the senders' per-part time-out (gExpireS, `--expire`), and
// the decoded records held for all callers together stay within
// kMaxHeldBytes (a part that could pass it is refused with NO_MEMORY). A
// request whose parts do not add up to its "MsgSize" lost parts on the way
// and is refused with INVALID_ARGUMENT rather than answered as if whole.
// The helper's lines say when a bound acts and why. A request's records
// take about 1.3 KB per parameter: the default holds some 100,000
// parameters; `--max-held` sets another bound.
constexpr long kDefaultMaxHeldMiB = 128;
constexpr long kMaxMaxHeldMiB = 1L << 20;  // 1 TiB: only what fits in the address space counts
long gMaxHeldMiB = kDefaultMaxHeldMiB;

int gExpireS = kDefaultTimeoutS;
bool gConnectionLost = false;
bool gVerbose = false;

// glibc gives the top of its heap back as soon as more than 128 KiB of it
// is free, which is after every request of 100 objects: the next request's
// records had the kernel map each of their pages in again, half the time of
// a whole round trip. The freed records stay with the process, up to the
// bound on what it holds, and the helper gives them back a second after a
// large request.
void keepFreedRecords() {
#if defined(__GLIBC__)
    const uint64_t bound = static_cast<uint64_t>(gMaxHeldMiB) << 20;
    mallopt(M_TRIM_THRESHOLD, bound < INT_MAX ? static_cast<int>(bound) : INT_MAX);
#endif
}

void onEchoRequest(ubus_context *, VynServeRequest *req, MsgHeader *msg, void *) {
    if (gVerbose)
        report(kExitOk, "serve", "echo: request of client %08x whole after %u part(s)",
               help_servePeer(req), help_serveParts(req));
    help_serveAnswer(req, msg, UBUS_STATUS_OK);  // the whole message back, in parts when large
}

int onEchoPart(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
               blob_attr *msg) {
    if (gVerbose)
        report(kExitOk, "serve", "echo: request part from client %08x, %zu bytes", req->peer,
               static_cast<size_t>(msg != nullptr ? blob_raw_len(msg) : 0));
    return help_serveMethod(ctx, obj, req, method, msg);
}

void onConnectionLost(ubus_context *) {
    gConnectionLost = true;
    uloop_end();
}

}  // namespace

int onStatus(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
    blob_buf buf{};
    int status = UBUS_STATUS_OK;
    // The value 1 stands for "Success" in a status reply. The reply is sent only if it could be
    // built, and the buffer is freed on either path.
    if (help_RetStBlobMsg(&buf, 1) != 0 || ubus_send_reply(ctx, req, buf.head) != 0)
        status = UBUS_STATUS_UNKNOWN_ERROR;
    blob_buf_free(&buf);
    return status;
}

// Creates the directory if needed (one level only), removes part files of an earlier dump and
// checks write access. Without the removal, a dump of three parts after one of five would leave
// the old part-003.blob and part-004.blob beside the new files.
bool prepareDumpDir(const char *dir, std::string &err) {
    // EEXIST also covers a plain file of that name; opendir then refuses it with its own reason.
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
        err = std::string(dir) + ": " + std::strerror(errno);
        return false;
    }
    DIR *d = opendir(dir);
    if (d == nullptr) {
        err = std::string(dir) + ": " + std::strerror(errno);
        return false;
    }
    while (dirent *e = readdir(d)) {
        unsigned n = 0;
        char tail[8] = "";
        // "part-000.blob" has 13 characters. The length test together with the scan leaves names
        // such as "part-1.blob" or "part-000.blob.bak" alone, as only the tool's own files may be
        // deleted.
        if (std::strlen(e->d_name) == 13 && std::sscanf(e->d_name, "part-%3u.%4s", &n, tail) == 2 &&
            std::strcmp(tail, "blob") == 0)
            unlink((std::string(dir) + "/" + e->d_name).c_str());
    }
    closedir(d);
    // Found out here, a read-only directory is reported before the message is sent rather than at
    // the first answer part.
    if (access(dir, W_OK) != 0) {
        err = std::string(dir) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The index is padded to three digits, so 7 gives DIR/part-007.blob and the names sort in order of
// arrival up to 999. The message is read without a null test; onAnswer returns before this point
// when there is none.
bool writePartFile(const char *dir, unsigned index, const blob_attr *msg, std::string &err) {
    char name[32];
    std::snprintf(name, sizeof name, "/part-%03u.blob", index);
    const std::string path = std::string(dir) + name;
    const std::vector<uint8_t> bytes = msgjson::partBytes(blob_data(msg), blob_len(msg));
    return writeFile(path.c_str(), bytes.data(), bytes.size(), err);
}

int cmdSend(int argc, char **argv) {
    const char *timeoutText = nullptr;
    const char *dumpDir = nullptr;
    bool quiet = false;
    std::vector<const char *> args;
    int status = kExitOk;
    if (!parseCommandLine(argc, argv,
                          {{'t', "timeout", true, &timeoutText, nullptr},
                           {0, "dump-parts", true, &dumpDir, nullptr},
                           {'q', "quiet", false, nullptr, &quiet}},
                          kSendUsage, args, &status))
        return status;
    if (args.size() != 3)
        return report(kExitUsage, "send", "expected OBJECT METHOD FILE (see 'vynmsg send --help')");
    int timeoutS = kDefaultTimeoutS;
    if (timeoutText != nullptr && !parseSeconds(timeoutText, &timeoutS))
        return report(kExitUsage, "send", "bad time-out '%s': whole seconds from 0 to %d",
                      timeoutText, kMaxTimeoutS);
    const char *object = args[0];
    const char *method = args[1];

    msgjson::Document doc;
    if (!readDocument("send", args[2], doc, &status))
        return status;
    if (!quiet)
        progress::start("send");
    if (doc.kind == msgjson::Kind::Polld)
        return sendPolldDocument(object, method, doc, timeoutS, dumpDir);
    if (doc.kind != msgjson::Kind::Message)
        return report(kExitUsage, "send",
                      "only documents of kind \"message\" or \"polld\" can be sent");

    SendState st;
    std::string err;
    if (dumpDir != nullptr) {
        if (!prepareDumpDir(dumpDir, err))
            return report(kExitUsage, "send", "%s", err.c_str());
        st.dumpDir = dumpDir;
    }
    // Fail at once, with the reason, when there is no bus or no object: the
    // library's send retries for several seconds, meant for daemons that
    // start together, and then says only -1.
    if (!objectReachable("send", object))
        return kExitFailure;

    bus::SendReport sent;
    const int32_t result = bus::sendMsgToServer(gSocket, doc.msg, onAnswer, object, method,
                                                timeoutS * 1000, &st, &sent);
    progress::finish();
    flushIncomplete(st);
    if (!outputError().empty())
        return report(kExitUsage, "send", "%s", outputError().c_str());
    if (!st.dumpError.empty())
        return report(kExitFailure, "send", "writing the answer parts: %s", st.dumpError.c_str());
    if (result == VYN_STATUS_OK)
        return kExitOk;
    if (result == VYN_STATUS_INCOMPLETE)
        return report(kExitFailure, "send", "%s (status %d)", sent.incomplete, result);
    return reportCallFailure("send", object, method, result, timeoutS * 1000);
}

int cmdServe(int argc, char **argv) {
    std::vector<const char *> args;
    int status = kExitOk;
    bool silent = false;
    const char *expireText = nullptr;
    const char *maxHeldText = nullptr;
    if (!parseCommandLine(argc, argv,
                          {{'v', "verbose", false, nullptr, &gVerbose},
                           {0, "silent", false, nullptr, &silent},
                           {0, "expire", true, &expireText, nullptr},
                           {0, "max-held", true, &maxHeldText, nullptr}},
                          kServeUsage, args, &status))
        return status;
    if (expireText != nullptr && (!parseSeconds(expireText, &gExpireS) || gExpireS == 0))
        return report(kExitUsage, "serve", "bad expiry '%s': whole seconds from 1 to %d", expireText,
                      kMaxTimeoutS);
    if (maxHeldText != nullptr && (!parseWhole(maxHeldText, kMaxMaxHeldMiB, &gMaxHeldMiB) || gMaxHeldMiB == 0))
        return report(kExitUsage, "serve", "bad bound '%s': whole MiB from 1 to %ld", maxHeldText,
                      kMaxMaxHeldMiB);
    if (args.size() != 1)
        return report(kExitUsage, "serve", "expected OBJECT (see 'vynmsg serve --help')");
    const bool polldStandIn = std::strcmp(args[0], polld::kPolldObject) == 0;
    if (silent && !polldStandIn)
        return report(kExitUsage, "serve", "--silent is an option of 'vynmsg serve polld'");
    if (std::strcmp(args[0], "wsd") == 0)
        return serveWsd();
    if (polldStandIn)
        return servePolld(silent);

    static const ubus_method methods[] = {
        UBUS_METHOD("echo", onEchoPart, kMessageArgs),
        UBUS_METHOD_NOARG("status", onStatus),
        UBUS_METHOD("echo_polld", onEchoPolld, kPolldArgs),
    };
    static ubus_object_type type = UBUS_OBJECT_TYPE("vynmsg-serve", methods);
    static ubus_object object{};
    object.name = args[0];
    object.type = &type;
    object.methods = methods;
    object.n_methods = static_cast<int>(sizeof methods / sizeof methods[0]);
    // The helper's lines (a request dropped or refused, and why) on the
    // console too, which the tool's standard error carries.
    unlibvynhelperLogType |= HELP_LOG_SINK_CONSOLE;
    keepFreedRecords();
    uloop_init();
    return runServer("serve", object, [](ubus_context *ctx, ubus_object &obj) {
        VynServeLimits limits{};
        limits.ExpiryMs = static_cast<uint32_t>(gExpireS) * 1000u;
        limits.MaxHeldBytes = static_cast<uint64_t>(gMaxHeldMiB) << 20;
        return help_serve(ctx, &obj, "echo", onEchoRequest, nullptr, &limits);
    });
}

int runServer(const char *cmd, ubus_object &object, int (*served)(ubus_context *, ubus_object &)) {
    ubus_context *ctx = connectOrReport(cmd);
    if (ctx == nullptr)
        return kExitFailure;
    ctx->connection_lost = onConnectionLost;
    ubus_add_uloop(ctx);
    int added = ubus_add_object(ctx, &object);
    if (added == 0 && served != nullptr && served(ctx, object) != 0)
        added = UBUS_STATUS_NO_MEMORY;
    if (added != 0) {
        bus::disconnect(ctx);
        uloop_done();
        return report(kExitFailure, cmd, "cannot register %s: status %d (%s)", object.name, added,
                      ubus_strerror(added));
    }
    report(kExitOk, cmd, "serving %s on %s", object.name, socketName());
    uloop_run();
    if (served != nullptr)
        help_serveEnd(&object, "echo");
    // The answers sent last reach their callers: upstream's daemon, seeing
    // the end of a connection, drops what it has not read of it yet, and it
    // answers a look-up only after reading everything sent before.
    uint32_t id;
    ubus_lookup_id(ctx, object.name, &id);
    bus::disconnect(ctx);
    uloop_done();
    if (!outputError().empty())
        return report(kExitUsage, cmd, "%s", outputError().c_str());
    if (gConnectionLost)
        return report(kExitFailure, cmd, "connection to the bus lost");
    return kExitOk;
}

// Builds an object with a single method from names known only at run time. The names are kept as
// pointers, so they must stay valid until the server has ended.
int serveOneMethod(const char *typeName, const char *name, const char *method, ubus_handler_t handler) {
    // The object outlives the loop; one server runs per process.
    static ubus_method methods[1];
    static ubus_object_type type;
    static ubus_object object;
    // Starting from an empty struct leaves the argument policy null, so the method is registered
    // without a signature.
    methods[0] = ubus_method{};
    methods[0].name = method;
    methods[0].handler = handler;
    type = ubus_object_type{};
    type.name = typeName;
    type.methods = methods;
    type.n_methods = 1;
    object = ubus_object{};
    object.name = name;
    object.type = &type;
    object.methods = methods;
    object.n_methods = 1;
    return runServer("serve", object);
}

}  // namespace vyn::vynmsg
