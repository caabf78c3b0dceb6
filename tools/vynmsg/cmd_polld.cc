// vynmsg and the polling daemon: `poll` sends a polling document with the
// library's sender, `send` carries polling documents to any method, and
// `serve` answers them (echo_polld) or stands in for the daemon (serve polld).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/transport.h"
#include "cli.h"
#include "polld/polld_encoder.h"
#include "progress.h"

namespace vyn::vynmsg {
namespace {

constexpr char kPollUsage[] =
    "Usage: vynmsg poll OP FILE [-s SOCKET]\n"
    "Sends the polling document (kind \"polld\") in FILE (\"-\": standard input) to\n"
    "method \"get\" of the bus object \"polld\" exactly as ubusMsgToPolld does: in\n"
    "one request, waiting up to 3 s for the answer, whose data is not read.\n"
    "OP is the operation code: MOPT_GET (1) or MOPT_TIMERACTION (4096), by name or\n"
    "number (decimal or 0x hex); ubusMsgToPolld sends nothing for any other code\n"
    "(and returns 0), so the command refuses them.\n"
    "  -s, --socket SOCKET  bus socket (default: the library's default socket)\n"
    "Exit status: 0 done, 1 bus or peer failure (the reason is printed, such as\n"
    "\"timed out after 3 s\"), 2 bad usage, an unsupported OP or a bad document.\n";

bool gSilent = false;
ubus_request_data gParked;  // requests the silent daemon never answers

// Encodes doc in one buffer, as ubusMsgToPolld does; notes a large one.
bool encodeOnePiece(const char *cmd, const msgjson::Document &doc, blob_buf *buf) {
    bool ok;
    {
        QuietStderr quiet;
        ok = msgjson::encode(doc, buf);
    }
    if (ok && buf->buflen >= VYN_PART_THRESHOLD)
        report(kExitOk, cmd, "note: %zu bytes in one request (overload notices not shown)",
               blob_raw_len(buf->head));
    return ok;
}

// The largest message body the bus carries (UBUS_MAX_MSGLEN of both
// daemons and libraries; not in the installed headers).
constexpr size_t kBusMessageLimit = 1 << 20;

// A request of this many bytes of message does not fit the bus's limit
// on one message, with what the request adds.
bool overBusLimit(size_t messageBytes) {
    constexpr size_t kRequestOverhead = 256;  // object id, method name, header
    return messageBytes + kRequestOverhead > kBusMessageLimit;
}

// The failure line of a polling request: over the bus limit, or the status.
int reportPolldFailure(const char *cmd, const char *object, const char *method, size_t messageBytes,
                       int result, int timeoutMs) {
    if (result == UBUS_STATUS_INVALID_ARGUMENT && overBusLimit(messageBytes))
        return report(kExitFailure, cmd,
                      "%s %s: the polling message of %zu bytes is over the bus's limit of %zu bytes "
                      "(1 MiB) for one message, and a polling request is never split (status %d)",
                      object, method, messageBytes, kBusMessageLimit, result);
    return reportCallFailure(cmd, object, method, result, timeoutMs);
}

bool parseOperation(const char *text, int *op) {
    if (std::strcmp(text, "MOPT_GET") == 0) {
        *op = MOPT_GET;
        return true;
    }
    if (std::strcmp(text, "MOPT_TIMERACTION") == 0) {
        *op = MOPT_TIMERACTION;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *op = static_cast<int>(v);
    return true;
}

// ---- send ---------------------------------------------------------------

struct PolldAnswers {
    const char *dumpDir = nullptr;
    unsigned dumped = 0;
    std::string dumpError;
    msgjson::Document answer;  // the pieces of a polling answer gathered so far
    unsigned answers = 0;      // data messages received
};

void onPolldAnswer(ubus_request *req, int /*type*/, blob_attr *msg) {
    auto &st = *static_cast<PolldAnswers *>(req->priv);
    if (msg == nullptr)
        return;
    ++st.answers;
    progress::answerPart(msg);
    if (st.dumpDir != nullptr && st.dumpError.empty())
        writePartFile(st.dumpDir, st.dumped++, msg, st.dumpError);
    bool success = false;
    bool known = false;
    std::string err;
    if (msgjson::findReturnStatus(msg, &success, &known)) {
        msgjson::Document doc;
        if (!msgjson::decodeStatus(msg, doc, err))
            report(kExitOk, "send", "note: answer ignored: %s", err.c_str());
        else if (outputError().empty())
            writeDocument(doc);
        return;
    }
    if (!msgjson::decodePolldPart(msg, st.answer, err))
        report(kExitOk, "send", "note: answer piece ignored: %s", err.c_str());
}

}  // namespace

int sendPolldDocument(const char *object, const char *method, msgjson::Document &doc, int timeoutS,
                      const char *dumpDir) {
    PolldAnswers st;
    std::string err;
    if (dumpDir != nullptr) {
        if (!prepareDumpDir(dumpDir, err))
            return report(kExitUsage, "send", "%s", err.c_str());
        st.dumpDir = dumpDir;
    }
    blob_buf buf{};
    if (!encodeOnePiece("send", doc, &buf)) {
        blob_buf_free(&buf);
        return report(kExitUsage, "send", "the polling encoder could not write the message");
    }
    ubus_context *ctx = connectOrReport("send");
    if (ctx == nullptr) {
        blob_buf_free(&buf);
        return kExitFailure;
    }
    uint32_t id = 0;
    int result = ubus_lookup_id(ctx, object, &id);
    const bool found = result == 0;
    if (found)
        result = ubus_invoke(ctx, id, method, buf.head, onPolldAnswer, &st, timeoutS * 1000);
    bus::disconnect(ctx);
    const size_t messageBytes = blob_raw_len(buf.head);
    blob_buf_free(&buf);
    progress::finish();
    if (st.answer.parts != 0 && outputError().empty())
        writeDocument(st.answer);
    if (!outputError().empty())
        return report(kExitUsage, "send", "%s", outputError().c_str());
    if (!st.dumpError.empty())
        return report(kExitFailure, "send", "writing the answer parts: %s", st.dumpError.c_str());
    if (!found)
        return report(kExitFailure, "send", "%s: no such object on the bus at %s", object,
                      socketName());
    if (result != 0)
        return reportPolldFailure("send", object, method, messageBytes, result, timeoutS * 1000);
    // A method that takes messages (such as echo) answers a polling request
    // with its status only.
    if (st.answers == 0)
        return report(kExitFailure, "send", "%s %s: answered with no data (a polling document goes "
                      "to a method that answers one, such as echo_polld)", object, method);
    return kExitOk;
}

int onEchoPolld(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                blob_attr *msg) {
    msgjson::Document doc;
    std::string err;
    if (msg == nullptr || !msgjson::decodePolldPart(msg, doc, err)) {
        report(kExitOk, "serve", "echo_polld: request dropped: %s", err.c_str());
        return UBUS_STATUS_INVALID_ARGUMENT;
    }
    blob_buf buf{};
    // Full pieces go out as replies; the last is ours to send.
    polld::objListToBlobPolld(&buf, doc.msg, ctx, req, *doc.timers);
    const int status = ubus_send_reply(ctx, req, buf.head) == 0 ? UBUS_STATUS_OK
                                                                : UBUS_STATUS_UNKNOWN_ERROR;
    blob_buf_free(&buf);
    return status;
}

namespace {

int onPolldGet(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
               blob_attr *msg) {
    msgjson::Document doc;
    std::string err;
    if (msg == nullptr || !msgjson::decodePolldPart(msg, doc, err)) {
        report(kExitOk, "serve", "get: request dropped: %s", err.c_str());
        return UBUS_STATUS_INVALID_ARGUMENT;
    }
    // Printed before answering: once the caller has its answer, the request
    // is on standard output. Nobody reads what follows: serving ends
    // (runServer reports it), and the request is not answered as taken.
    if (!writeDocument(doc)) {
        uloop_end();
        return UBUS_STATUS_UNKNOWN_ERROR;
    }
    if (gSilent) {
        ubus_defer_request(ctx, req, &gParked);  // never completed
        return UBUS_STATUS_OK;
    }
    return onStatus(ctx, nullptr, req, nullptr, nullptr);
}

}  // namespace

int servePolld(bool silent) {
    gSilent = silent;
    return serveOneMethod("vynmsg-polld", polld::kPolldObject, polld::kPolldMethod, onPolldGet);
}

int cmdPoll(int argc, char **argv) {
    std::vector<const char *> args;
    int status = kExitOk;
    if (!parseCommandLine(argc, argv, {}, kPollUsage, args, &status))
        return status;
    if (args.size() != 2)
        return report(kExitUsage, "poll", "expected OP FILE (see 'vynmsg poll --help')");
    int op = 0;
    if (!parseOperation(args[0], &op))
        return report(kExitUsage, "poll", "bad operation code '%s'", args[0]);
    msgjson::Document doc;
    if (!readDocument("poll", args[1], doc, &status))
        return status;
    if (doc.kind != msgjson::Kind::Polld)
        return report(kExitUsage, "poll", "only documents of kind \"polld\" can be polled");
    if (op != MOPT_GET && op != MOPT_TIMERACTION)
        return report(kExitUsage, "poll",
                      "operation code %d is not supported: ubusMsgToPolld would send nothing", op);

    blob_buf probe{};
    const bool encoded = encodeOnePiece("poll", doc, &probe);
    const size_t messageBytes = encoded ? blob_raw_len(probe.head) : 0;
    blob_buf_free(&probe);
    if (!encoded)
        return report(kExitUsage, "poll", "the polling encoder could not write the message");
    if (!objectReachable("poll", polld::kPolldObject))
        return kExitFailure;
    int result;
    {
        QuietStderr quiet;  // the encoder's overload notices, noted above
        result = polld::sendToPolld(gSocket, op, doc.msg, *doc.timers);
    }
    if (result == 0)
        return kExitOk;
    return reportPolldFailure("poll", polld::kPolldObject, polld::kPolldMethod, messageBytes, result,
                              polld::kPolldTimeoutMs);
}

}  // namespace vyn::vynmsg
