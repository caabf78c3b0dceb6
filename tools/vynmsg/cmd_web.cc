// vynmsg status / serve wsd: status notifications to the web socket daemon,
// and a stand-in daemon that prints the notifications it receives.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bus/transport.h"
#include "cli.h"
#include "web/wsd.h"

namespace vyn::vynmsg {
namespace {

// Covers both ends of a status notification. cmdStatus checks its three arguments, makes sure the
// daemon's object is on the bus and then lets web::sendStatusToWeb send and wait; serveWsd
// registers onNotifyStatus for the same object and method, which prints each notification it can
// decode as a JSON document. The two share nothing but the object and method names.
constexpr char kStatusUsage[] =
    "Usage: vynmsg status ID TYPE TEXT [-s SOCKET]\n"
    "Sends a status notification to method \"notify.status\" of the bus object \"wsd\"\n"
    "as the library's help_sendStatusToWeb does: \"nid\" ID (0 to 4294967295), \"type\"\n"
    "TYPE (0 to 255) and the one pair \"message\" = TEXT (cut to 1023 bytes).\n"
    "'vynmsg serve wsd' is a stand-in daemon that prints what it receives.\n"
    "  -s, --socket SOCKET  bus socket (default: the library's default socket)\n"
    "Exit status: 0 accepted, 1 bus failure or no \"wsd\" object, 2 bad usage.\n";

// How long help_sendStatusToWeb waits for the daemon's answer.
constexpr int kStatusAnswerTimeoutMs = 30000;

// Accepts plain decimal digits up to max and leaves *value alone on failure. The first byte is
// checked by hand because strtoul would take leading space and a sign, turning "-1" into a huge
// number.
bool parseUnsigned(const char *text, unsigned long max, unsigned long *value) {
    if (*text < '0' || *text > '9')
        return false;  // no sign, no space
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    // errno catches values too big for unsigned long and *end catches trailing text such as "12x";
    // "256" with a max of 255 fails the last test.
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *value = v;
    return true;
}

int onNotifyStatus(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *msg) {
    msgjson::Document doc;
    std::string err;
    if (msg == nullptr || !msgjson::decodeNotify(msg, doc, err)) {
        report(kExitOk, "serve", "wsd: notification dropped: %s", err.empty() ? "no data" : err.c_str());
        return UBUS_STATUS_INVALID_ARGUMENT;
    }
    // Nobody reads what follows: serving ends (runServer reports it), and
    // this notification is not taken as delivered.
    if (!writeDocument(doc)) {
        uloop_end();
        return UBUS_STATUS_UNKNOWN_ERROR;
    }
    return UBUS_STATUS_OK;
}

}  // namespace

int cmdStatus(int argc, char **argv) {
    std::vector<const char *> args;
    int status = kExitOk;
    if (!parseCommandLine(argc, argv, {}, kStatusUsage, args, &status))
        return status;
    if (args.size() != 3)
        return report(kExitUsage, "status", "expected ID TYPE TEXT (see 'vynmsg status --help')");
    unsigned long id = 0;
    unsigned long type = 0;
    if (!parseUnsigned(args[0], UINT32_MAX, &id))
        return report(kExitUsage, "status", "bad ID '%s': a whole number from 0 to %u", args[0],
                      UINT32_MAX);
    if (!parseUnsigned(args[1], UINT8_MAX, &type))
        return report(kExitUsage, "status", "bad TYPE '%s': a whole number from 0 to %u", args[1],
                      UINT8_MAX);
    // The ranges checked above make the casts in the send below lossless. Asking for the object
    // first lets a missing daemon end the command before anything is sent.
    if (!objectReachable("status", web::kWsdObject))
        return kExitFailure;
    const int32_t result = web::sendStatusToWeb(gSocket, static_cast<uint32_t>(id),
                                                static_cast<uint8_t>(type), args[2]);
    if (result == VYN_STATUS_OK)
        return kExitOk;
    return reportCallFailure("status", web::kWsdObject, web::kWsdStatusMethod, result,
                             kStatusAnswerTimeoutMs);
}

int serveWsd() {
    return serveOneMethod("vynmsg-wsd", web::kWsdObject, web::kWsdStatusMethod, onNotifyStatus);
}

}  // namespace vyn::vynmsg
