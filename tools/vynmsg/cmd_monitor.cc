// vynmsg monitor: the bus daemon's copy of every message it receives or
// sends, one JSON document per line; a body that carries a framework
// message or a status reply is also shown as that message's document.
#include <cstdio>
#include <cstring>
#include <string>

#include <json-c/json.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "bus/transport.h"
#include "cli.h"
#include "codec/blob_view.h"
#include "codec/flavour.h"

namespace vyn::vynmsg {
namespace {

// Prints one JSON line for each well-formed monitor message, from a callback that libubus runs
// inside the loop. The line is put together as text: first the fields of the monitor envelope,
// then the attributes of the copied message as kAttrRows lists them, and last the decoded document
// when the data holds one. cmdMonitor sets the callbacks, starts monitoring, runs the loop and
// tears down. onLost and gLost tell it whether the bus went away, which decides both the clean-up
// and the exit status.
constexpr char kMonitorUsage[] =
    "Usage: vynmsg monitor [-s SOCKET]\n"
    "Prints every message the bus daemon receives (\"dir\": \"<-\") or sends (\"->\")\n"
    "until SIGINT or SIGTERM, one JSON document per line:\n"
    "  {\"dir\", \"client\", \"peer\" (8 hex digits), \"seq\", \"type\" (name or number),\n"
    "   \"msg\": {the message's attributes: status objpath objid method objtype\n"
    "            signature data active no_reply user group},\n"
    "   \"document\": {the data as a message or status document, when it is one}}\n"
    "Monitoring needs a client of user and group root.\n"
    "  -s, --socket SOCKET  bus socket (default: the library's default socket)\n"
    "Exit status: 0 stopped by a signal, 1 bus failure or refusal, 2 bad usage.\n";

// Indexed by the message type number of the ubus protocol, so the order must not change: type 5 is
// "invoke". The eleven names cover 0 to 10, and a higher type is printed as its number.
constexpr const char *kTypeNames[] = {"hello",      "status",        "data",      "ping",
                                      "lookup",     "invoke",        "add_object", "remove_object",
                                      "subscribe",  "unsubscribe",   "notify"};

// Attribute kinds, in the order they are printed.
enum class AttrKind { Int32, String, Table, Bool };
struct AttrRow {
    int id;
    const char *key;
    AttrKind kind;
};
// The order of the rows is the order of the members in "msg", and an attribute without a row is
// not printed. The kind decides both the size test in sized and the getter used in onMonitor.
constexpr AttrRow kAttrRows[] = {
    {UBUS_ATTR_STATUS, "status", AttrKind::Int32},       {UBUS_ATTR_OBJPATH, "objpath", AttrKind::String},
    {UBUS_ATTR_OBJID, "objid", AttrKind::Int32},         {UBUS_ATTR_METHOD, "method", AttrKind::String},
    {UBUS_ATTR_OBJTYPE, "objtype", AttrKind::Int32},     {UBUS_ATTR_SIGNATURE, "signature", AttrKind::Table},
    {UBUS_ATTR_DATA, "data", AttrKind::Table},           {UBUS_ATTR_ACTIVE, "active", AttrKind::Bool},
    {UBUS_ATTR_NO_REPLY, "no_reply", AttrKind::Bool},    {UBUS_ATTR_USER, "user", AttrKind::String},
    {UBUS_ATTR_GROUP, "group", AttrKind::String},
};

bool gLost = false;

// The protocol attributes of a body by id, last one winning; attributes of
// the wrong size count as absent.
void indexAttrs(const void *data, size_t len, const blob_attr **tb, int max) {
    const blob_attr *cur;
    size_t rem = len;
    // The loop ends at the first attribute whose stated length does not fit in what remains, so a
    // cut-off area gives only the entries before the cut.
    __blob_for_each_attr(cur, data, rem) {
        const unsigned id = blob_id(cur);
        // Ids past the table are skipped, since storing them would write beyond the array. Entries
        // not met keep their old value, so callers pass a table filled with nulls.
        if (id < static_cast<unsigned>(max))
            tb[id] = cur;
    }
}

// Must be asked before a value is read: the blob getters read a fixed width, or up to a zero byte,
// without looking at the length.
bool sized(const blob_attr *a, AttrKind kind) {
    const size_t n = blob_len(a);
    const char *p = static_cast<const char *>(blob_data(a));
    switch (kind) {
    case AttrKind::Int32:
        return n == 4;
    case AttrKind::Bool:
        return n == 1;
    case AttrKind::String:
        // The length counts the final zero, so "abc" has n == 4. Testing n first keeps p[n - 1]
        // from reading in front of an empty payload.
        return n > 0 && p[n - 1] == '\0';
    case AttrKind::Table:
        return true;
    }
    return false;
}

// The compact text of a JSON value (which is released).
std::string jsonText(json_object *v) {
    // json-c owns the returned text and frees it together with the value, so it is copied before
    // the release. The caller must not use v again.
    std::string text = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
    json_object_put(v);
    return text;
}

// Appends "key":value to the members of an object being written.
void addMember(std::string &obj, const char *key, const std::string &value) {
    // An object under construction starts as "{", of size 1, so the first member gets no comma.
    // The value is inserted as it stands and must already be JSON text; only the key is quoted
    // here.
    if (obj.size() > 1)
        obj += ',';
    obj += jsonText(json_object_new_string(key));
    obj += ':';
    obj += value;
}

// A blobmsg area as JSON text, names repeated as they are ("" when it is
// not well formed).
std::string tableText(const blob_attr *a) {
    // Taken over as text because a parsed json-c object would keep just one of two members with
    // the same name. The result is allocated for the caller, hence the free below, which does
    // nothing for null.
    char *text = blobmsg_format_json(const_cast<blob_attr *>(a), true);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

// Every part of a framework message starts with "objflag" and the "Mgh" header.
bool isMessagePart(const blob_attr *data) {
    const char *area = nullptr;
    size_t len = 0;
    bool flag = false, header = false;
    if (!codec::valueArea(data, area, len))
        return false;
    // The two members may come in either order, and each must have the right type as well as the
    // right name. Returning false ends the walk once both are found.
    codec::forEachAttr(area, len, [&](const codec::AttrView &v) {
        flag = flag || (v.type == BLOBMSG_TYPE_INT32 && v.named(kKeyObjFlag));
        header = header || (v.type == BLOBMSG_TYPE_TABLE && v.named(kKeyHeader));
        return !(flag && header);
    });
    return flag && header;
}

// Tries the data as a message part first, then as a status reply with a known value, and returns
// null otherwise. Each call starts with an empty document, so a message sent in three parts shows
// up as three documents; nothing is gathered here.
json_object *documentJson(const blob_attr *data) {
    msgjson::Document doc;
    std::string err;
    bool success = false, known = false;
    bool ok = false;
    if (isMessagePart(data))
        ok = msgjson::decodePart(data, doc, err);
    else if (msgjson::findReturnStatus(data, &success, &known) && known)
        ok = msgjson::decodeStatus(data, doc, err);
    // Parsing the text again lets jsonText print it in compact form, which keeps the output to one
    // line per message. The caller takes over the object.
    return ok ? json_tokener_parse(msgjson::toText(doc).c_str()) : nullptr;
}

void onMonitor(ubus_context *, uint32_t, blob_attr *body) {
    const blob_attr *mt[UBUS_MONITOR_MAX] = {};
    indexAttrs(blob_data(body), blob_len(body), mt, UBUS_MONITOR_MAX);
    for (int id : {UBUS_MONITOR_CLIENT, UBUS_MONITOR_PEER, UBUS_MONITOR_SEQ, UBUS_MONITOR_TYPE})
        if (mt[id] == nullptr || blob_len(mt[id]) != 4) {
            report(kExitOk, "monitor", "invalid monitor message");
            return;
        }
    if (mt[UBUS_MONITOR_SEND] == nullptr || blob_len(mt[UBUS_MONITOR_SEND]) != 1 || mt[UBUS_MONITOR_DATA] == nullptr) {
        report(kExitOk, "monitor", "invalid monitor message");
        return;
    }

    char hexid[9];
    std::string line = "{";
    addMember(line, "dir", jsonText(json_object_new_string(blob_get_u8(mt[UBUS_MONITOR_SEND]) ? "->" : "<-")));
    std::snprintf(hexid, sizeof hexid, "%08x", blob_get_u32(mt[UBUS_MONITOR_CLIENT]));
    addMember(line, "client", jsonText(json_object_new_string(hexid)));
    std::snprintf(hexid, sizeof hexid, "%08x", blob_get_u32(mt[UBUS_MONITOR_PEER]));
    addMember(line, "peer", jsonText(json_object_new_string(hexid)));
    addMember(line, "seq", std::to_string(blob_get_u32(mt[UBUS_MONITOR_SEQ])));
    const uint32_t type = blob_get_u32(mt[UBUS_MONITOR_TYPE]);
    addMember(line, "type", type < sizeof kTypeNames / sizeof kTypeNames[0]
                                ? jsonText(json_object_new_string(kTypeNames[type]))
                                : std::to_string(type));

    const blob_attr *tb[UBUS_ATTR_MAX] = {};
    const blob_attr *data = mt[UBUS_MONITOR_DATA];
    indexAttrs(blob_data(data), blob_len(data), tb, UBUS_ATTR_MAX);
    std::string msg = "{";
    for (const AttrRow &row : kAttrRows) {
        const blob_attr *a = tb[row.id];
        if (a == nullptr || !sized(a, row.kind))
            continue;
        switch (row.kind) {
        case AttrKind::Int32:
            addMember(msg, row.key, std::to_string(blob_get_int32(a)));
            break;
        case AttrKind::String:
            addMember(msg, row.key, jsonText(json_object_new_string(blob_get_string(const_cast<blob_attr *>(a)))));
            break;
        case AttrKind::Bool:
            addMember(msg, row.key, blob_get_u8(a) ? "true" : "false");
            break;
        case AttrKind::Table:
            if (std::string text = tableText(a); !text.empty())
                addMember(msg, row.key, text);
            break;
        }
    }
    addMember(line, "msg", msg + "}");
    if (tb[UBUS_ATTR_DATA] != nullptr)
        if (json_object *doc = documentJson(tb[UBUS_ATTR_DATA]))
            addMember(line, "document", jsonText(doc));
    line += "}\n";
    // Nobody reads what follows: the command ends (with outputError()).
    if (!writeOutput(line.data(), line.size()))
        uloop_end();
}

void onLost(ubus_context *) {
    gLost = true;
    uloop_end();
}

}  // namespace

int cmdMonitor(int argc, char **argv) {
    std::vector<const char *> args;
    int status = kExitOk;
    if (!parseCommandLine(argc, argv, {}, kMonitorUsage, args, &status))
        return status;
    if (!args.empty())
        return report(kExitUsage, "monitor", "unexpected argument '%s' (see 'vynmsg monitor --help')", args[0]);

    ubus_context *ctx = connectOrReport("monitor");
    if (ctx == nullptr)
        return kExitFailure;
    ctx->monitor_cb = onMonitor;
    ctx->connection_lost = onLost;
    const int started = ubus_monitor_start(ctx);
    if (started != 0) {
        bus::disconnect(ctx);
        uloop_done();
        return report(kExitFailure, "monitor", "cannot start monitoring: status %d (%s)", started,
                      ubus_strerror(started));
    }
    ubus_add_uloop(ctx);
    uloop_run();
    if (!gLost)
        ubus_monitor_stop(ctx);
    bus::disconnect(ctx);
    uloop_done();
    if (!outputError().empty())
        return report(kExitUsage, "monitor", "%s", outputError().c_str());
    if (gLost)
        return report(kExitFailure, "monitor", "connection to the bus lost");
    return kExitOk;
}

}  // namespace vyn::vynmsg
