// JSON documents <-> message records, and the blob files of their encodings.
// Every member is read and written by walking the flavour rows.
#include "msg_json.h"

#include <json-c/json_object_iterator.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/blob_view.h"
#include "codec/flavour.h"
#include "codec/notify.h"
#include "internal/text.h"
#include "polld/polld_format.h"
#include "polld/timer_list.h"
#include "utf8.h"
#include "web/wsd.h"

namespace vyn::msgjson {
namespace {

// Converts between JSON text, a Document of message records, and blob attributes. Input runs from
// parseDocument through fromJson to one reader per kind, output from toText through Writer, and
// encode and the decode functions link the same Document to the library's blob coders. The
// Document is the shared state: kind says which of its parts count, listSubOper records the
// flavour its object list was made in, and parts tells the part decoders whether to start or
// append. Failures come back as false or null, in most cases with a reason in err.
constexpr const char kKind[] = "kind";
constexpr const char kObjects[] = "objects";
constexpr const char kParams[] = "params";
constexpr const char kObjName[] = "ObjName";
constexpr const char kStatus[] = "status";
constexpr const char kReturnStatus[] = "ReturnStatus";
constexpr const char kHex[] = "hex";

struct KindName {
    const char *name;
    Kind kind;
};
// Read in both directions, by kindByName and kindName. A kind without a row could not be given in
// a document and would be written as "message".
constexpr std::array<KindName, 6> kKindNames{{
    {"message", Kind::Message},
    {"status", Kind::Status},
    {"notify", Kind::Notify},
    {"flat", Kind::Flat},
    {"wsd", Kind::Wsd},
    {"polld", Kind::Polld},
}};

// The parameter members of the kinds without objects: a notification's
// pairs travel as "pn"/"pv"; a flat parameter's name is its attribute's
// name and its ParamFlag the type marker (0 integer, 1 string).
constexpr std::array<Field, 3> kFlatParamFields{{
    VYN_FIELD(ParamList, ParamName, "", BLOBMSG_TYPE_STRING, Text),
    VYN_FIELD(ParamList, ParamValue, "", BLOBMSG_TYPE_STRING, Text),
    VYN_FIELD(ParamList, ParamFlag, "", BLOBMSG_TYPE_INT32, U32),
}};
constexpr uint32_t kMaxFlatParamFlag = 1;

constexpr const char kTimers[] = "timers";

// A timer entry of a document: the three values that travel, and on input
// the count of entries a description makes.
constexpr std::array<Field, 4> kTimerInputFields{{
    polld::kTimerFields[0], polld::kTimerFields[1], polld::kTimerFields[2],
    VYN_FIELD(TimeInfo, nReferenceCount, "", BLOBMSG_TYPE_INT32, U32),
}};

// "MsgSize" as a row of its own: read (and range-checked) on input, always
// written on output, but not one of the words of "Mgh".
constexpr Field kMsgSizeField = VYN_FIELD(MsgHeader, MsgSize, "MsgSize", BLOBMSG_TYPE_INT32, U32);
// No record is accessed through this row. readStatus hands it to readNumber, which looks at the
// kind alone to find the int32 range.
constexpr Field kStatusField{kStatus, BLOBMSG_TYPE_INT32, FieldKind::I32, 0, 4, kStatus};

// Both ends are inclusive; 64 bits are needed to hold the uint32 and int32 ranges in one type.
struct Range {
    int64_t min;
    int64_t max;
};
// Indexed by FieldKind.
constexpr std::array<Range, 6> kRanges{{
    {0, 0},                  // Text
    {0, UINT16_MAX},         // U16
    {INT16_MIN, INT16_MAX},  // I16
    {0, UINT32_MAX},         // U32
    {INT32_MIN, INT32_MAX},  // I32
    {0, UINT8_MAX},          // U8
}};
// Checks the count, taking U8 as the last kind. The order of the rows must be kept in step with
// FieldKind by hand, as readNumber indexes with the enum's value.
static_assert(static_cast<size_t>(FieldKind::U8) + 1 == kRanges.size(), "one range per kind");

// Tells Writer::field when the 32 bits that fieldNumber returns have to be read as a signed value.
bool isSigned(FieldKind k) { return k == FieldKind::I16 || k == FieldKind::I32; }

// Where a member sits in the document, for error messages.
std::string memberPath(const std::string &at, const char *member) {
    // Joins "objects[2]" and "ObjName" to "objects[2].ObjName"; at the root at is empty and the
    // member stands alone.
    return at.empty() ? std::string(member) : at + "." + member;
}

// Returns false in every case, so that a reader can set err and give up in one return statement.
bool failAt(std::string &err, const std::string &where, const std::string &what) {
    err = where.empty() ? what : where + ": " + what;
    return false;
}

// json-c represents a JSON null by a null pointer, for which json_object_get_type gives
// json_type_null, so v may be null here.
const char *jsonTypeName(json_object *v) {
    switch (json_object_get_type(v)) {
        case json_type_null: return "null";
        case json_type_boolean: return "a boolean";
        case json_type_double: return "a fractional number";
        case json_type_int: return "an integer";
        case json_type_object: return "an object";
        case json_type_array: return "an array";
        case json_type_string: return "a string";
    }
    return "a value";
}

bool wrongType(std::string &err, const std::string &where, const char *expected, json_object *v) {
    return failAt(err, where, std::string("expected ") + expected + ", got " + jsonTypeName(v));
}

// Checks that obj is a JSON object and that every member is one of the names
// known(name) accepts.
template <class Known>
bool checkMembers(json_object *obj, const std::string &where, Known &&known, std::string &err) {
    // Also refuses null, so a null entry in an array of objects is reported as a wrong type before
    // any member is looked up.
    if (!json_object_is_type(obj, json_type_object))
        return wrongType(err, where, "an object", obj);
    json_object_iterator it = json_object_iter_begin(obj);
    json_object_iterator end = json_object_iter_end(obj);
    for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
        // An unknown name is an error and not skipped: a misspelt member would otherwise pass as a
        // missing one and silently become 0 or empty.
        const char *name = json_object_iter_peek_name(&it);
        if (!known(name))
            return failAt(err, where, std::string("unknown member \"") + name + "\"");
    }
    return true;
}

template <size_t N>
bool inRows(const std::array<Field, N> &rows, const char *name) {
    for (const Field &f : rows)
        if (std::strcmp(f.member, name) == 0)
            return true;
    return false;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes of a text member: a JSON string as json-c read it, or
// {"hex": "<hex of the bytes>"} for a text that is not valid UTF-8.
bool readTextValue(json_object *v, const std::string &where, std::string &bytes, std::string &err) {
    if (json_object_is_type(v, json_type_string)) {
        bytes.assign(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
        return true;
    }
    json_object *hex = nullptr;
    // The object must have "hex" as its single member; with a second member beside it, the value
    // is refused as a whole.
    if (!json_object_is_type(v, json_type_object) || json_object_object_length(v) != 1 ||
        !json_object_object_get_ex(v, kHex, &hex))
        return wrongType(err, where, "a string or {\"hex\": ...}", v);
    if (!json_object_is_type(hex, json_type_string))
        return wrongType(err, memberPath(where, kHex), "a string", hex);
    const char *digits = json_object_get_string(hex);
    const size_t n = static_cast<size_t>(json_object_get_string_len(hex));
    // Two digits make one byte, and this check also keeps digits[i + 1] in the loop below inside
    // the text.
    if (n % 2 != 0)
        return failAt(err, memberPath(where, kHex), "an odd number of hex digits");
    bytes.clear();
    for (size_t i = 0; i < n; i += 2) {
        const int hi = hexDigit(digits[i]);
        const int lo = hexDigit(digits[i + 1]);
        if (hi < 0 || lo < 0)
            return failAt(err, memberPath(where, kHex), "not a hex digit at " + std::to_string(hi < 0 ? i : i + 1));
        // The digits "4a" give hi 4 and lo 10, so 4 << 4 | 10 is 0x4a, the letter J. Digits of
        // either case are read, while Writer::text writes lower case.
        bytes += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

// A JSON integer within the range of f's kind, as the 32 bits of the member.
bool readNumber(json_object *v, const Field &f, const std::string &where, uint32_t &out,
                std::string &err) {
    // A number written with a fraction or an exponent, even 1.0, is a double to json-c and is
    // refused here.
    if (!json_object_is_type(v, json_type_int))
        return wrongType(err, where, "an integer", v);
    const Range r = kRanges[static_cast<size_t>(f.kind)];
    const int64_t n = json_object_get_int64(v);
    // json-c saturates integers beyond int64 at INT64_MAX / INT64_MIN (and
    // keeps larger ones as uint64): all outside every range here.
    if (n < r.min || n > r.max) {
        char text[96];
        // At either end of int64 the value may not be the one that was written, so the message
        // avoids quoting it; any other value is printed as it stands.
        const bool saturated = n == INT64_MAX || n == INT64_MIN;
        std::snprintf(text, sizeof text, "%s is out of range %" PRId64 "..%" PRId64,
                      saturated ? "the number"
                                : json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN),
                      r.min, r.max);
        return failAt(err, where, text);
    }
    // Keeps the two's complement bits of a negative number: -1 becomes 0xFFFFFFFF, and a cast to
    // int32_t, as in readStatus, gives -1 back.
    out = static_cast<uint32_t>(n);
    return true;
}

// Fills the members of rec that the rows describe from the JSON object obj:
// texts cut to the field width less one as the add operations cut them,
// numbers range-checked. Missing members stay 0 / "".
template <size_t N>
bool readRows(json_object *obj, const std::array<Field, N> &rows, void *rec,
              const std::string &at, std::string &err) {
    // Walks the rows and not the JSON, so a member that no row names goes unnoticed here; callers
    // run checkMembers first. A member given as null counts as present and fails as a wrong type,
    // unlike a missing one.
    for (const Field &f : rows) {
        json_object *v = nullptr;
        if (!json_object_object_get_ex(obj, f.member, &v))
            continue;
        const std::string where = memberPath(at, f.member);
        if (f.kind == FieldKind::Text) {
            std::string bytes;
            if (!readTextValue(v, where, bytes, err))
                return false;
            // The cut is silent: a text longer than the field is no error.
            copyText(fieldText(rec, f), f.width, bytes.data(), bytes.size());
        } else {
            uint32_t n = 0;
            if (!readNumber(v, f, where, n, err))
                return false;
            setFieldNumber(rec, f, n);
        }
    }
    return true;
}

// An optional array member; null result when absent.
bool optionalArray(json_object *obj, const char *member, const std::string &at, json_object *&arr,
                   std::string &err) {
    // Cleared first, so that true with a null arr means the member is absent. An empty array comes
    // back non-null with length 0, and an explicit null is refused as a wrong type.
    arr = nullptr;
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, member, &v))
        return true;
    if (!json_object_is_type(v, json_type_array))
        return wrongType(err, memberPath(at, member), "an array", v);
    arr = v;
    return true;
}

// Counts from 0, as in "timers[0]"; a parameter in an object ends up as "objects[1].params[0]".
std::string indexPath(const char *member, size_t i) {
    return std::string(member) + "[" + std::to_string(i) + "]";
}

template <class F>
bool readParams(json_object *arr, typename F::Obj *obj, const std::string &at, std::string &err) {
    using Param = typename F::Param;
    const size_t n = json_object_array_length(arr);
    for (size_t i = 0; i < n; ++i) {
        json_object *p = json_object_array_get_idx(arr, i);
        const std::string where = at + "." + indexPath(kParams, i);
        auto known = [](const char *name) { return inRows(F::kParamFields, name); };
        if (!checkMembers(p, where, known, err))
            return false;
        Param rec;
        // readRows writes just the members the JSON has, so the record must be all zeros before
        // it.
        std::memset(&rec, 0, sizeof rec);
        if (!readRows(p, F::kParamFields, &rec, where, err))
            return false;
        F::addParam(obj, rec);
    }
    return true;
}

// Entries already read leave the front of the objects array once they are at
// least half of it (and this many): the moves add up to less than one pass
// over the array, and the slots held shrink with the JSON still to read.
constexpr size_t kMinReleased = 64;

template <class F>
bool readObjects(json_object *arr, typename F::Obj *head, std::string &err) {
    using Obj = typename F::Obj;
    // Taken once up front, because the array shrinks during the loop. From here on i is the
    // position in the document, used for error messages, and read is the position in what is left
    // of the array.
    const size_t n = json_object_array_length(arr);
    size_t read = 0;  // entries read at the front of arr
    for (size_t i = 0; i < n; ++i) {
        // With 200 objects nothing moves until i is 100: then read * 2 is 200 and the first 100
        // slots go, leaving 100. The next release comes at i 164, where 64 read slots are at least
        // half of those 100, and leaves 36.
        if (read >= kMinReleased && read * 2 >= json_object_array_length(arr)) {
            json_object_array_del_idx(arr, 0, read);
            // Deleting entries moves the rest down but keeps the allocation; the shrink is what
            // gives the slots back.
            json_object_array_shrink(arr, 0);
            read = 0;
        }
        json_object *o = json_object_array_get_idx(arr, read);
        const std::string where = indexPath(kObjects, i);
        auto known = [](const char *name) {
            return std::strcmp(name, kObjName) == 0 || std::strcmp(name, kParams) == 0 ||
                   inRows(F::kObjFields, name);
        };
        if (!checkMembers(o, where, known, err))
            return false;
        // Cut as the add operation cuts it; the add stops at a NUL.
        char name[HELP_NAME_LEN] = "";
        json_object *v = nullptr;
        if (json_object_object_get_ex(o, kObjName, &v)) {
            std::string bytes;
            if (!readTextValue(v, memberPath(where, kObjName), bytes, err))
                return false;
            // A missing "ObjName" leaves the name empty, and the object is still added.
            copyText(name, bytes.data(), bytes.size());
        }
        Obj rec;
        std::memset(&rec, 0, sizeof rec);
        json_object *params = nullptr;
        // The object's own members and the type of "params" are checked before it joins the list.
        // The parameters themselves can be read only afterwards, since addParam needs the object
        // they belong to; if one of them fails, fromJson drops the whole document.
        if (!readRows(o, F::kObjFields, &rec, where, err) ||
            !optionalArray(o, kParams, where, params, err))
            return false;
        Obj *obj = F::addObject(head, name, rec);
        if (obj == nullptr)
            return failAt(err, where, "cannot allocate the object");
        if (params != nullptr && !readParams<F>(params, obj, where, err))
            return false;
        // The records hold the object now: its JSON goes, so that a large
        // document is never held twice.
        json_object_array_put_idx(arr, read++, nullptr);
    }
    // The values were released one by one in the loop; this removes their empty slots, so the
    // caller's "objects" array ends up empty.
    json_object_array_del_idx(arr, 0, read);
    return true;
}

// The "timers" of a polling document, each appended as help_addTimerList
// appends a description.
bool readTimers(json_object *root, Document &doc, std::string &err) {
    json_object *arr = nullptr;
    if (!optionalArray(root, kTimers, "", arr, err))
        return false;
    const size_t n = arr != nullptr ? json_object_array_length(arr) : 0;
    uint64_t entries = 0;
    for (size_t i = 0; i < n; ++i) {
        json_object *t = json_object_array_get_idx(arr, i);
        const std::string where = indexPath(kTimers, i);
        auto known = [](const char *name) { return inRows(kTimerInputFields, name); };
        TimeInfo desc{};
        if (!checkMembers(t, where, known, err) || !readRows(t, kTimerInputFields, &desc, where, err))
            return false;
        // A count of 0 or a missing one stands for one entry, so descriptions with counts 3 and 0
        // make 4 entries. The sum is 64 bits wide, so a count near the uint32 limit cannot wrap it
        // past the check below.
        entries += desc.nReferenceCount != 0 ? desc.nReferenceCount : 1;
        if (entries > kMaxTimerEntries)
            return failAt(err, where, "more than " + std::to_string(kMaxTimerEntries) +
                                          " timer entries in the document");
        // Reached only within the limit, so that an oversized count is refused before any of its
        // entries are allocated.
        if (help_addTimerList(doc.timers, &desc) != 0)
            return failAt(err, where, "cannot allocate the timer list");
    }
    return true;
}

// A message; of kind wsd, also the four values of a web socket daemon
// message; of kind polld, also its "timers", with objects of the value
// flavour whatever SubOper selects.
bool readMessage(json_object *root, Document &doc, std::string &err, Kind kind = Kind::Message) {
    const bool wsd = kind == Kind::Wsd;
    const bool polld = kind == Kind::Polld;
    // Names belonging to another kind count as unknown: "timers" is accepted in a polling document
    // alone, and the web socket words in a wsd document alone.
    auto known = [wsd, polld](const char *name) {
        return std::strcmp(name, kKind) == 0 || std::strcmp(name, kObjects) == 0 ||
               std::strcmp(name, kMsgSizeField.member) == 0 || inRows(kHeaderFields, name) ||
               (wsd && inRows(web::kWsdFields, name)) || (polld && std::strcmp(name, kTimers) == 0);
    };
    if (!checkMembers(root, "", known, err))
        return false;
    // The header goes into a local first. The list can be made only once SubOper is known, and
    // startMessage then clears whatever doc holds.
    MsgHeader hdr{};
    if (!readRows(root, kHeaderFields, &hdr, "", err))
        return false;
    // Accepted for symmetry with decode; the encoder computes its own.
    if (!readRows(root, std::array<Field, 1>{{kMsgSizeField}}, &hdr, "", err))
        return false;
    json_object *objects = nullptr;
    if (!optionalArray(root, kObjects, "", objects, err))
        return false;
    // An absent and an empty "objects" are treated alike, so a message whose SubOper selects no
    // flavour may still carry an empty array.
    const bool anyObject = objects != nullptr && json_object_array_length(objects) > 0;
    const uint32_t listSubOper = polld ? HELP_SUBOPER_VALUE_MASK : hdr.SubOper;
    if (anyObject && help_msgFlavour(listSubOper) == HELP_FLAVOUR_NONE) {
        char text[96];
        std::snprintf(text, sizeof text, "\"objects\" must be empty: SubOper %" PRIu32
                      " selects no flavour", hdr.SubOper);
        return failAt(err, "", text);
    }
    WsdData values{};
    if (wsd && !readRows(root, web::kWsdFields, &values, "", err))
        return false;
    // Everything that has to survive this call was read into locals above. The list is made in
    // listSubOper's flavour, which in a polling document need not be the one its SubOper selects.
    if (!doc.startMessage(listSubOper))
        return failAt(err, "", "cannot allocate the object list");
    // Copied word by word, because assigning hdr as a whole would overwrite the list head that
    // startMessage has just put into doc.msg.
    for (const Field &f : kHeaderFields)
        setFieldNumber(&doc.msg, f, fieldNumber(&hdr, f));
    if (wsd) {
        // Has to follow startMessage, whose reset sets the kind back to Message.
        doc.kind = Kind::Wsd;
        doc.wsd = values;
    }
    if (polld) {
        doc.kind = Kind::Polld;
        doc.timers = help_createTimerList();
        if (doc.timers == nullptr)
            return failAt(err, "", "cannot allocate the timer list");
        if (!readTimers(root, doc, err))
            return false;
    }
    // Besides saving work, this keeps the cast below away from a message without a list head,
    // which a SubOper of no flavour leaves null.
    if (!anyObject)
        return true;
    bool ok = true;
    // The argument is used for its type alone: it chooses the object and parameter records and the
    // add functions for readObjects, and the result leaves through ok.
    withFlavour(listSubOper, [&](auto flavour) {
        using F = decltype(flavour);
        ok = readObjects<F>(objects, static_cast<typename F::Obj *>(doc.msg.ObjListHead), err);
    });
    return ok;
}

bool readStatus(json_object *root, Document &doc, std::string &err) {
    auto known = [](const char *name) {
        return std::strcmp(name, kKind) == 0 || std::strcmp(name, kStatus) == 0;
    };
    if (!checkMembers(root, "", known, err))
        return false;
    doc.reset();
    doc.kind = Kind::Status;
    json_object *v = nullptr;
    // Without a "status" member the document stays at the 0 that reset gave it, which is valid.
    if (json_object_object_get_ex(root, kStatus, &v)) {
        uint32_t n = 0;
        if (!readNumber(v, kStatusField, kStatus, n, err))
            return false;
        doc.status = static_cast<int32_t>(n);
    }
    return true;
}

// The "params" of a notification or a flat list, appended to the document's
// bare parameter list.
template <size_t N>
bool readListedParams(json_object *root, const std::array<Field, N> &rows, Document &doc,
                      std::string &err) {
    // Replaces the parameter list and nothing else in doc.notify, so the words readNotify has
    // already read stay. The kind must be set before this function is called, because the
    // ParamFlag check below depends on it.
    if (!doc.startParams())
        return failAt(err, "", "cannot allocate the parameter list");
    json_object *params = nullptr;
    if (!optionalArray(root, kParams, "", params, err))
        return false;
    const size_t n = params != nullptr ? json_object_array_length(params) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object *p = json_object_array_get_idx(params, i);
        const std::string where = indexPath(kParams, i);
        auto known = [&rows](const char *name) { return inRows(rows, name); };
        if (!checkMembers(p, where, known, err))
            return false;
        ParamList rec;
        std::memset(&rec, 0, sizeof rec);
        if (!readRows(p, rows, &rec, where, err))
            return false;
        // readNumber accepted the full uint32 range. A flat list needs this tighter check because
        // the flag is its type marker; a notification skips it.
        if (doc.kind == Kind::Flat && rec.ParamFlag > kMaxFlatParamFlag)
            return failAt(err, memberPath(where, "ParamFlag"),
                          "must be 0 (integer) or 1 (string), got " + std::to_string(rec.ParamFlag));
        if (help_paramListOnly(doc.notify.ParamListHead, rec.ParamName, rec.ParamId,
                               rec.ParamValue, rec.ParamFlag) == nullptr)
            return failAt(err, where, "cannot allocate the parameter");
    }
    return true;
}

bool readNotify(json_object *root, Document &doc, std::string &err) {
    auto known = [](const char *name) {
        return std::strcmp(name, kKind) == 0 || std::strcmp(name, kParams) == 0 ||
               inRows(codec::kNotifyFields, name);
    };
    if (!checkMembers(root, "", known, err))
        return false;
    // Relies on the reset at the start of fromJson, since nothing is cleared here. If the words
    // fail, the parameters are not read, and err keeps the first fault.
    doc.kind = Kind::Notify;
    return readRows(root, codec::kNotifyFields, &doc.notify, "", err) &&
           readListedParams(root, codec::kNotifyParamFields, doc, err);
}

bool readFlat(json_object *root, Document &doc, std::string &err) {
    auto known = [](const char *name) {
        return std::strcmp(name, kKind) == 0 || std::strcmp(name, kParams) == 0;
    };
    if (!checkMembers(root, "", known, err))
        return false;
    // Set before the parameters are read, or the check of their type marker would not run.
    doc.kind = Kind::Flat;
    return readListedParams(root, kFlatParamFields, doc, err);
}

// ---- writing ----------------------------------------------------------------

class Writer {
  public:
    // Appends to the caller's string through a reference, so the string has to outlive the writer.
    explicit Writer(std::string &out) : out_(out) {}

    // Copies the text unescaped and leaves the comma state alone: brackets and separators written
    // this way must be balanced by the caller.
    void raw(const char *s) { out_ += s; }
    void key(const char *name) {
        // The first key after a start or a restart gets no comma and each later one gets ", " in
        // front.
        if (!first_)
            out_ += ", ";
        first_ = false;
        out_ += '"';
        out_ += name;  // member names need no escaping
        out_ += "\": ";
    }
    // Needed after each opening brace written with raw; without it the first member of a nested
    // object would begin with a comma.
    void restart() { first_ = true; }
    void number(int64_t v) { out_ += std::to_string(v); }
    // JSON string: quote, backslash and control bytes escaped; every other
    // byte (0x7f and non-ASCII included) copied as it is. A text that is not
    // valid UTF-8 becomes {"hex": "..."}, so the document always is.
    void text(const char *s, size_t len) {
        // This local table hides the file's kHex, the member name "hex"; that is why the member
        // name is spelled out in the literal below.
        static const char kHex[] = "0123456789abcdef";
        // Decided for the text as a whole: one bad byte turns all of it into hex. The bytes 61 ff
        // are written as {"hex": "61ff"}, which readTextValue turns back into the same two bytes.
        if (!isUtf8(s, len)) {
            out_ += "{\"hex\": \"";
            for (size_t i = 0; i < len; ++i) {
                const unsigned char c = static_cast<unsigned char>(s[i]);
                out_ += kHex[c >> 4];
                out_ += kHex[c & 15];
            }
            out_ += "\"}";
            return;
        }
        out_ += '"';
        // Start of the stretch not yet copied. For a"b the quote at index 1 first appends a, sets
        // run to 2 and adds the escaped quote; the append after the loop brings b.
        size_t run = 0;
        for (size_t i = 0; i < len; ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\')
                continue;
            out_.append(s + run, i - run);
            run = i + 1;
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    out_ += "\\u00";
                    out_ += kHex[c >> 4];
                    out_ += kHex[c & 15];
            }
        }
        out_.append(s + run, len - run);
        out_ += '"';
    }
    void field(const void *rec, const Field &f) {
        key(f.member);
        if (f.kind == FieldKind::Text) {
            const char *t = fieldText(rec, f);
            // The length is bounded by the field's width, so a text that fills its field without a
            // NUL is not read past its end.
            text(t, boundedLen(t, f.width));
        } else if (isSigned(f.kind)) {
            // The counterpart of readNumber's cast: the bits 0xFFFFFFFF of an I32 member are
            // written as -1, those of a U32 member as 4294967295.
            number(static_cast<int32_t>(fieldNumber(rec, f)));
        } else {
            number(fieldNumber(rec, f));
        }
    }
    template <size_t N>
    void fields(const void *rec, const std::array<Field, N> &rows) {
        for (const Field &f : rows)
            field(rec, f);
    }

  private:
    std::string &out_;
    bool first_ = true;
};

template <class F>
void writeObjects(Writer &w, typename F::Obj *head) {
    // Begins with a comma, so it has to follow at least one member; toText writes the kind and the
    // header words before it.
    w.raw(",\n  \"objects\": [");
    bool firstObj = true;
    forEachObject<F>(head, [&](typename F::Obj *obj) {
        w.raw(firstObj ? "\n    { " : ",\n    { ");
        firstObj = false;
        // The writer still remembers the previous object's members, or the message's own, and
        // would put a comma before "ObjName".
        w.restart();
        w.key(kObjName);
        w.text(obj->ObjName, boundedLen(obj->ObjName, sizeof obj->ObjName));
        w.fields(obj, F::kObjFields);
        w.raw(",\n      \"params\": [");
        bool firstParam = true;
        forEachParam<F>(obj, [&](typename F::Param *param) {
            w.raw(firstParam ? "\n        { " : ",\n        { ");
            firstParam = false;
            w.restart();
            w.fields(param, F::kParamFields);
            w.raw(" }");
        });
        // An object without parameters closes as "params": [] }, one with parameters gets a space
        // before the bracket.
        w.raw(firstParam ? "] }" : " ] }");
    });
    w.raw(firstObj ? "]" : "\n  ]");
}

void writeTimers(Writer &w, const TimeInfo &timers) {
    w.raw(",\n  \"timers\": [");
    bool first = true;
    // The cursor yields the entries one at a time and ends with null. The rows used here are the
    // three that travel, so nReferenceCount, accepted on input, is not written back.
    polld::TimerCursor cursor(timers);
    while (const TimeInfo *t = cursor.next()) {
        w.raw(first ? "\n    { " : ",\n    { ");
        first = false;
        w.restart();
        w.fields(t, polld::kTimerFields);
        w.raw(" }");
    }
    w.raw(first ? "]" : "\n  ]");
}

// The "params" of a notification (all on one line) or a flat list (one line
// per parameter).
template <size_t N>
void writeListedParams(Writer &w, ParamList *head, const std::array<Field, N> &rows,
                       const char *separator) {
    w.raw(", \"params\": [");
    bool first = true;
    // A missing list is written as an empty array, so "params" is there in either case.
    if (head != nullptr) {
        forEachRecord<ParamList>(&head->ParamLink, offsetof(ParamList, ParamLink), [&](ParamList *p) {
            // Skipping one character works because separators start with their comma: ", " leaves
            // a space and ",\n    " leaves the line break and its indent.
            w.raw(first ? separator + 1 : separator);  // no comma before the first
            w.raw("{ ");
            first = false;
            w.restart();
            w.fields(p, rows);
            w.raw(" }");
        });
    }
    w.raw(first ? "]" : " ]");
}

}  // namespace

// The match is exact, case included, and kind is left untouched when there is none.
bool kindByName(const char *name, Kind &kind) {
    for (const KindName &k : kKindNames) {
        if (std::strcmp(k.name, name) == 0) {
            kind = k.kind;
            return true;
        }
    }
    return false;
}

const char *kindName(Kind kind) {
    for (const KindName &k : kKindNames)
        if (k.kind == kind)
            return k.name;
    return "message";
}

// ---- Document -----------------------------------------------------------------

bool Document::startMessage(uint32_t subOper) {
    // Releases all that the document held, so kind, header words and timers have to be set after
    // this call.
    reset();
    msg.SubOper = subOper;
    listSubOper = subOper;
    // Turns false only when an allocation fails. A SubOper for which no flavour is run therefore
    // succeeds without a list head, which hasList tells apart later.
    bool ok = true;
    withFlavour(subOper, [&](auto flavour) {
        using Obj = typename decltype(flavour)::Obj;
        // Comes from the library's allocator because reset releases it through the library's
        // help_delMsg.
        auto *head = static_cast<Obj *>(help_calloc(1, sizeof(Obj), __FILE__, __LINE__));
        if (head == nullptr) {
            ok = false;
            return;
        }
        // An empty list is a head linked to itself; walks and adds over a merely zeroed link would
        // follow null pointers.
        INIT_LIST_HEAD(&head->ObjLink);
        msg.ObjListHead = head;
    });
    return ok;
}

bool Document::startParams() {
    // The old list goes first, so a second call does not leak it. If the new one cannot be made,
    // the member is left null and the caller gets false.
    help_delParam(notify.ParamListHead, HELP_DELPARAM_ALL);
    notify.ParamListHead = HELP_CREATE_PARAM();
    return notify.ParamListHead != nullptr;
}

void Document::reset() {
    if (timers != nullptr)
        help_delTimerList(&timers);
    // msg.SubOper is a header word that documents and decoders overwrite, so it can differ from
    // the list's flavour. A polling message may say 8 while its list is of the value flavour, and
    // releasing by that word would walk the wrong records.
    if (msg.ObjListHead != nullptr) {
        msg.SubOper = listSubOper;  // release in the flavour the head was made for
        help_delMsg(&msg, 1);
    }
    help_delParam(notify.ParamListHead, HELP_DELPARAM_ALL);
    // Fresh structures here and below also drop the pointers to the lists just released, so that a
    // second reset finds nothing to free.
    notify = NotifyList{};
    wsd = WsdData{};
    kind = Kind::Message;
    msg = MsgHeader{};
    listSubOper = 0;
    status = 0;
    parts = 0;
}

size_t Document::objectCount() const {
    size_t n = 0;
    if (msg.ObjListHead == nullptr)
        return 0;
    // Goes by listSubOper, the flavour the head was made for, and not by msg.SubOper, for the
    // reason given in reset.
    withFlavour(listSubOper, [&](auto flavour) {
        using F = decltype(flavour);
        forEachObject<F>(static_cast<typename F::Obj *>(msg.ObjListHead),
                         [&](typename F::Obj *) { ++n; });
    });
    return n;
}

// ---- JSON in --------------------------------------------------------------------

bool fromJson(json_object *root, Document &doc, std::string &err) {
    // The old contents are gone even if root turns out to be bad.
    doc.reset();
    if (!json_object_is_type(root, json_type_object))
        return wrongType(err, "document", "an object", root);
    // A document without a "kind" is read as a message.
    const char *kind = "message";
    json_object *v = nullptr;
    if (json_object_object_get_ex(root, kKind, &v)) {
        if (!json_object_is_type(v, json_type_string))
            return wrongType(err, kKind, "a string", v);
        kind = json_object_get_string(v);
    }
    Kind k = Kind::Message;
    if (!kindByName(kind, k))
        return failAt(err, kKind, std::string("\"") + kind +
                                      "\" is not supported (message, status, notify, flat, wsd or polld)");
    bool ok = false;
    // The message readers empty the "objects" array of root as they go, so the caller can still
    // release root afterwards but should not read its objects again.
    switch (k) {
        case Kind::Message: ok = readMessage(root, doc, err); break;
        case Kind::Polld: ok = readMessage(root, doc, err, Kind::Polld); break;
        case Kind::Status: ok = readStatus(root, doc, err); break;
        case Kind::Notify: ok = readNotify(root, doc, err); break;
        case Kind::Flat: ok = readFlat(root, doc, err); break;
        case Kind::Wsd: ok = readMessage(root, doc, err, Kind::Wsd); break;
    }
    // A reader may stop half way with records already added. They are dropped here, so that a
    // failure leaves an empty document and not a partial one.
    if (!ok)
        doc.reset();
    return ok;
}

namespace {

// "line L, column C" of byte offset at in text (both counted from 1).
std::string positionOf(const std::string &text, size_t at) {
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < at && i < text.size(); ++i)
        if (text[i] == '\n')
            ++line, lineStart = i + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1);
}

// The decoded text of the JSON string token at text[at] (a quote), and the
// offset past it; json-c decodes the escapes of keys that have any.
bool stringToken(const std::string &text, size_t at, std::string &value, size_t *end) {
    // Remembers which quote opened the token, since single quotes are looked for too; the other
    // kind of quote may then stand inside it.
    const char quote = text[at];
    size_t i = at + 1;
    bool escaped = false;
    while (i < text.size() && text[i] != quote) {
        // Steps over the escaped byte as well, so that an escaped quote or backslash is not taken
        // for the end of the token.
        if (text[i] == '\\') {
            escaped = true;
            ++i;
        }
        ++i;
    }
    if (i >= text.size())
        return false;
    *end = i + 1;
    if (!escaped) {
        value.assign(text, at + 1, i - at - 1);
        return true;
    }
    json_object *decoded = json_tokener_parse(text.substr(at, i + 1 - at).c_str());
    const bool ok = json_object_get_type(decoded) == json_type_string;
    if (ok)
        value.assign(json_object_get_string(decoded), static_cast<size_t>(json_object_get_string_len(decoded)));
    json_object_put(decoded);
    return ok;
}

// json-c keeps the last of two members of the same name: finds a repeated
// key in text that json-c accepted, with its place.
bool findDuplicateKey(const std::string &text, std::string &err) {
    // One level of nesting. In {"a": {"a": 1}, "a": 2} the inner object has a key list of its own,
    // so its "a" is no clash; the comma after it makes the outer object expect a key again, and
    // the last "a" is found in the outer list.
    struct Container {
        bool object;
        bool expectKey;
        std::vector<std::string> keys;
    };
    std::vector<Container> open;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // json-c accepts comments in its default mode. They are skipped whole, because a quote,
        // comma or bracket inside one would upset the nesting kept here.
        if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
            const bool line = text[i + 1] == '/';
            const size_t close = text.find(line ? "\n" : "*/", i + 2);
            // A line comment ends one byte past its line break, a block comment two bytes past its
            // star; one that is never closed runs to the end of the text.
            i = close == std::string::npos ? text.size() : close + (line ? 1 : 2);
            continue;
        }
        if (c == '"' || c == '\'') {
            std::string value;
            size_t end = 0;
            if (!stringToken(text, i, value, &end))
                return false;
            // Strings that are values or array entries fail this test and are just stepped over.
            if (!open.empty() && open.back().object && open.back().expectKey) {
                std::vector<std::string> &keys = open.back().keys;
                if (std::find(keys.begin(), keys.end(), value) != keys.end()) {
                    err = "invalid JSON at " + positionOf(text, i) + ": duplicate member \"" + value + "\"";
                    return true;
                }
                keys.push_back(std::move(value));
                // Until the next comma in this object any string is a value, so {"a": "a"} has no
                // repeated key.
                open.back().expectKey = false;
            }
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            // An object expects a key right away, an array never does.
            open.push_back({c == '{', c == '{', {}});
        } else if ((c == '}' || c == ']') && !open.empty()) {
            open.pop_back();
        } else if (c == ',' && !open.empty() && open.back().object) {
            open.back().expectKey = true;
        }
        // Colons, digits, literals and white space need no handling: the text has already been
        // accepted by json-c.
        ++i;
    }
    return false;
}

}  // namespace

bool parseDocument(std::string text, Document &doc, std::string &err) {
    doc.reset();
    // The length plus the terminating NUL is passed as an int below; the largest size let through
    // gives exactly INT32_MAX.
    if (text.size() >= INT32_MAX)
        return failAt(err, "", "document too large");
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr)
        return failAt(err, "", "out of memory");
    // The terminating NUL goes in too, so that a value at the very end of the
    // text is complete.
    json_object *root =
        json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size() + 1));
    const json_tokener_error jerr = json_tokener_get_error(tok);
    // The error code and the end offset belong to the tokener, so both are fetched before it is
    // freed.
    size_t used = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    if (jerr != json_tokener_success) {
        // json-c stops at the byte it could not take.
        err = "invalid JSON at " + positionOf(text, used) + ": " + json_tokener_error_desc(jerr);
        json_object_put(root);
        return false;
    }
    // strchr also finds the NUL that ends its own search string, so a NUL byte in the text must be
    // ruled out separately or it would pass as white space.
    while (used < text.size() && text[used] != '\0' && std::strchr(" \t\r\n", text[used]) != nullptr)
        ++used;
    bool ok = false;
    if (used < text.size()) {
        err = "invalid JSON at " + positionOf(text, used) + ": text after the document";
    } else if (!findDuplicateKey(text, err)) {
        // The positions in error messages need the text, so this has to follow both checks above.
        // Swapping with an empty string gives up the storage, which clear would not have to do.
        std::string().swap(text);  // the tree holds everything from here on
        ok = fromJson(root, doc, err);
    }
    // Reached with success and with failure alike, as root belongs to this function and fromJson
    // does not release it.
    json_object_put(root);
    return ok;
}

// ---- JSON out ---------------------------------------------------------------------

std::string toText(const Document &doc) {
    std::string out;
    Writer w(out);
    w.raw("{ ");
    if (doc.kind == Kind::Status) {
        w.key(kKind);
        w.text("status", 6);
        w.key(kStatus);
        w.number(doc.status);
        w.raw(" }\n");
        return out;
    }
    w.key(kKind);
    const char *kind = kindName(doc.kind);
    w.text(kind, std::strlen(kind));
    // Both kinds keep their parameters in doc.notify. They differ in the rows used, in the words
    // written before the list and in the separator, which puts flat parameters on lines of their
    // own.
    if (doc.kind == Kind::Notify || doc.kind == Kind::Flat) {
        if (doc.kind == Kind::Notify) {
            w.fields(&doc.notify, codec::kNotifyFields);
            writeListedParams(w, doc.notify.ParamListHead, codec::kNotifyParamFields, ", ");
        } else {
            writeListedParams(w, doc.notify.ParamListHead, kFlatParamFields, ",\n    ");
        }
        w.raw(" }\n");
        return out;
    }
    const bool polld = doc.kind == Kind::Polld;
    w.fields(&doc.msg, kHeaderFields);
    if (!polld)  // a polling message carries no "MsgSize"
        w.field(&doc.msg, kMsgSizeField);
    if (doc.kind == Kind::Wsd)
        w.fields(&doc.wsd, web::kWsdFields);
    // Without a list head the "objects" member is left out altogether, while an empty list is
    // written as []; readMessage treats the two alike.
    if (doc.msg.ObjListHead != nullptr) {
        withFlavour(doc.listSubOper, [&](auto flavour) {
            using F = decltype(flavour);
            writeObjects<F>(w, static_cast<typename F::Obj *>(doc.msg.ObjListHead));
        });
    }
    if (polld && doc.timers != nullptr)
        writeTimers(w, *doc.timers);
    w.raw(" }\n");
    return out;
}

// ---- blob files ---------------------------------------------------------------------

std::vector<uint8_t> rootBytes(const blob_attr *root) {
    // blob_raw_len counts the header but not the padding, which is the exact length that
    // blobFromBytes asks of a file.
    const auto *p = reinterpret_cast<const uint8_t *>(root);
    return std::vector<uint8_t>(p, p + blob_raw_len(root));
}

BlobPtr blobFromBytes(const uint8_t *data, size_t len, std::string &err) {
    if (len < sizeof(blob_attr)) {
        err = "blob file shorter than a blob header";
        return nullptr;
    }
    // The first word is big-endian with the length, header included, in its low 24 bits. The size
    // check above makes these four bytes readable.
    const size_t raw = codec::readBe32(reinterpret_cast<const char *>(data)) & BLOB_ATTR_LEN_MASK;
    // A length below the header's four bytes or beyond the file would send later walks outside the
    // data; both are stopped here.
    if (raw < sizeof(blob_attr) || raw > len) {
        err = "root length " + std::to_string(raw) + " does not fit the " + std::to_string(len) +
              " bytes of the file";
        return nullptr;
    }
    if (raw < len) {
        err = std::to_string(len - raw) + " bytes after the root attribute";
        return nullptr;
    }
    // Padded to whole words: walks may look at the root's padded length.
    const size_t pad = (len + 3) & ~static_cast<size_t>(3);
    auto *copy = static_cast<uint8_t *>(std::calloc(1, pad));
    if (copy == nullptr) {
        err = "out of memory";
        return nullptr;
    }
    std::memcpy(copy, data, len);
    // BlobPtr takes over the copy, so the caller's data may go away after this call.
    return BlobPtr(reinterpret_cast<blob_attr *>(copy));
}

std::vector<uint8_t> partBytes(const void *payload, size_t len) {
    // Builds the header of a table attribute around a bare payload. With 8 bytes of payload the
    // length is 12, and the bytes written out below are 02 00 00 0c.
    const uint32_t word = (static_cast<uint32_t>(BLOBMSG_TYPE_TABLE) << BLOB_ATTR_ID_SHIFT) |
                          static_cast<uint32_t>((len + sizeof(blob_attr)) & BLOB_ATTR_LEN_MASK);
    std::vector<uint8_t> out(sizeof(blob_attr) + len);
    out[0] = static_cast<uint8_t>(word >> 24);
    out[1] = static_cast<uint8_t>(word >> 16);
    out[2] = static_cast<uint8_t>(word >> 8);
    out[3] = static_cast<uint8_t>(word);
    // An empty payload may come with a null pointer, which memcpy must not be given even for a
    // length of 0.
    if (len != 0)
        std::memcpy(out.data() + sizeof(blob_attr), payload, len);
    return out;
}

// ---- codec ------------------------------------------------------------------------------

bool encode(const Document &doc, blob_buf *buf) {
    switch (doc.kind) {
        case Kind::Status:
            return help_RetStBlobMsg(buf, doc.status) >= 0;
        case Kind::Notify: {
            // doc is const while the encoder takes a pointer it could write through, so it gets a
            // shallow copy that shares the parameter list. The header copies further down serve
            // the same purpose.
            NotifyList notify = doc.notify;
            help_notifyListToBlob(buf, &notify);
            // The encoder's outcome is judged from the buffer: a null head means nothing was
            // built. The polling, wsd and message encoders are checked in the same way.
            return buf->head != nullptr;
        }
        case Kind::Flat:
            return help_constructBlobMessageFromParamList(buf, doc.notify.ParamListHead) == 0;
        case Kind::Polld: {
            // The polling encoder reads the value-flavour list only when
            // SubOper has a value-flavour bit, as the list always is.
            MsgHeader msg = doc.msg;
            // The encoder is handed the timer list itself, so a polling document without one is
            // refused before the call.
            if (doc.timers == nullptr)
                return false;
            help_objListToBlobPolld(buf, &msg, nullptr, nullptr, doc.timers);
            return buf->head != nullptr;
        }
        // These two kinds share the flavour check below. A decoded wsd document can fail it,
        // because decodeWsd labels its list as value flavour while SubOper is whatever the message
        // said.
        case Kind::Message:
        case Kind::Wsd:
            break;
    }
    // The encoder walks the list in the flavour SubOper selects: never let it
    // read a head of another flavour.
    if (doc.hasList() && help_msgFlavour(doc.msg.SubOper) != doc.listFlavour())
        return false;
    if (doc.kind == Kind::Wsd) {
        WsdData data = doc.wsd;
        // The Msg inside doc.wsd is kept empty, so the real header and its list have to be put in
        // here.
        data.Msg = doc.msg;
        blob_buf_free(buf);  // it takes a buffer without storage
        help_WsdDataToBlob(buf, &data);
        return buf->head != nullptr;
    }
    MsgHeader msg = doc.msg;
    help_objListToBlob(buf, &msg, nullptr, nullptr);
    return buf->head != nullptr;
}

bool carriesMsgSize(const blob_attr *attr) {
    const char *data = nullptr;
    size_t len = 0;
    bool found = false;
    if (!codec::valueArea(attr, data, len))
        return false;
    codec::forEachAttr(data, len, [&](const codec::AttrView &v) {
        // Name, type and length must all match. The callback returns false to end the walk at the
        // first hit, and true to go on.
        found = v.type == BLOBMSG_TYPE_INT32 && v.len >= 4 && v.named(kKeyMsgSize);
        return !found;
    });
    return found;
}

bool findReturnStatus(const blob_attr *attr, bool *success, bool *known) {
    const char *data = nullptr;
    size_t len = 0;
    bool found = false;
    if (!codec::valueArea(attr, data, len))
        return false;
    codec::forEachAttr(data, len, [&](const codec::AttrView &v) {
        // Returning true moves on to the next attribute, so a "ReturnStatus" of another type is
        // passed over and a later text of that name still counts.
        if (v.type != BLOBMSG_TYPE_STRING || !v.named(kReturnStatus))
            return true;
        found = true;
        // The text ends at its first NUL or at the end of the attribute. Comparing its length with
        // 7 first means that "Successful" is neither word and leaves *known false.
        const size_t n = boundedLen(v.data, v.len);
        const bool isSuccess = n == 7 && std::memcmp(v.data, "Success", 7) == 0;
        const bool isFailure = n == 7 && std::memcmp(v.data, "Failure", 7) == 0;
        *success = isSuccess;
        *known = isSuccess || isFailure;
        return false;
    });
    // When this is false *success and *known have not been written, so callers set them
    // beforehand.
    return found;
}

namespace {

// The "objflag" of a message (its first top-level INT32, as
// help_getMsgType reads it); false (err set) when attr is malformed.
bool readObjflag(const blob_attr *attr, uint32_t &objflag, std::string &err) {
    const char *data = nullptr;
    size_t len = 0;
    if (!codec::valueArea(attr, data, len)) {
        err = "malformed blob attribute";
        return false;
    }
    // The casts serve the library's signature: it is given the first attribute inside the value
    // area and the length of that area, not the enclosing attribute.
    objflag = help_getMsgType(reinterpret_cast<blob_attr *>(const_cast<char *>(data)),
                              static_cast<uint32_t>(len));
    return true;
}

}  // namespace

bool decodePart(const blob_attr *attr, Document &doc, std::string &err) {
    uint32_t objflag = 0;
    if (!readObjflag(attr, objflag, err))
        return false;
    auto *in = const_cast<blob_attr *>(attr);
    // The first part fixes the flavour of the list and later parts append to it. A caller starting
    // a new message must therefore pass a new or reset document, as decodeAs does.
    if (doc.parts == 0) {
        if (!doc.startMessage(objflag)) {
            err = "cannot allocate the object list";
            return false;
        }
    } else if (help_msgFlavour(objflag) != doc.listFlavour()) {
        err = "part " + std::to_string(doc.parts) + ": objflag " + std::to_string(objflag) +
              " selects another flavour than the first part's " + std::to_string(doc.listSubOper);
        return false;
    }
    // Counts the part before it is decoded; a part refused above leaves the count as it was.
    ++doc.parts;
    if (doc.hasList()) {
        doc.msg.SubOper = doc.listSubOper;  // the decoder reads the flavour from it
        help_blobToObjList(in, &doc.msg);
        return true;
    }
    // No flavour: the decoder would read nothing. The value-flavour decoder
    // reads the header words and "MsgSize" of any message; objects it might
    // find do not belong to a message of this flavour and are dropped.
    Document scratch;
    constexpr uint32_t kValueSubOper = HELP_SUBOPER_VALUE_MASK;
    if (!scratch.startMessage(kValueSubOper)) {
        err = "cannot allocate the object list";
        return false;
    }
    // The scratch header starts with the words gathered so far, so that a word this part does not
    // carry comes back unchanged in the copy below.
    scratch.msg.MainOper = doc.msg.MainOper;
    scratch.msg.Owner = doc.msg.Owner;
    scratch.msg.ReservdFlag = doc.msg.ReservdFlag;
    scratch.msg.MsgSize = doc.msg.MsgSize;
    const uint32_t before = doc.msg.SubOper;
    help_blobToObjList(in, &scratch.msg);
    for (const Field &f : kHeaderFields)
        setFieldNumber(&doc.msg, f, fieldNumber(&scratch.msg, f));
    doc.msg.MsgSize = scratch.msg.MsgSize;
    if (scratch.msg.SubOper == kValueSubOper)  // no "so" word came
        doc.msg.SubOper = before;
    return true;
}

bool decodeNotify(const blob_attr *attr, Document &doc, std::string &err) {
    doc.reset();
    doc.kind = Kind::Notify;
    help_blobToNotifyList(const_cast<blob_attr *>(attr), &doc.notify);
    // reset left this pointer null, so a null after the call means that the decoder could not make
    // its list.
    if (doc.notify.ParamListHead == nullptr) {
        err = "cannot allocate the parameter list";
        return false;
    }
    return true;
}

bool decodeFlat(const blob_attr *attr, Document &doc, std::string &err) {
    doc.reset();
    doc.kind = Kind::Flat;
    // Here the list is made by the caller and filled by the decoder, unlike in decodeNotify, where
    // the decoder makes it.
    if (!doc.startParams()) {
        err = "cannot allocate the parameter list";
        return false;
    }
    help_constructParamListFromBlob(const_cast<blob_attr *>(attr), doc.notify.ParamListHead);
    return true;
}

bool decodeWsd(const blob_attr *attr, Document &doc, std::string &err) {
    doc.reset();
    // Decoded into a local first, because its header and its four values end up in different
    // members of doc.
    WsdData data{};
    if (help_blobToWsdData(const_cast<blob_attr *>(attr), &data) != 0) {
        err = "cannot allocate the object list";
        return false;
    }
    doc.kind = Kind::Wsd;
    doc.msg = data.Msg;
    // The decoder's head is of the value flavour whatever the message said.
    doc.listSubOper = HELP_SUBOPER_VALUE_MASK;
    // The list head now belongs to doc.msg. Clearing it here keeps doc.wsd from holding a second
    // pointer to the same list.
    data.Msg = MsgHeader{};
    doc.wsd = data;
    doc.parts = 1;
    return true;
}

bool decodeAs(Kind kind, const blob_attr *attr, Document &doc, std::string &err) {
    // The two part decoders append when parts is not 0, so they are preceded by a reset to make
    // each call stand alone; the other decoders reset the document themselves.
    switch (kind) {
        case Kind::Message: doc.reset(); return decodePart(attr, doc, err);
        case Kind::Status: return decodeStatus(attr, doc, err);
        case Kind::Notify: return decodeNotify(attr, doc, err);
        case Kind::Flat: return decodeFlat(attr, doc, err);
        case Kind::Wsd: return decodeWsd(attr, doc, err);
        case Kind::Polld: doc.reset(); return decodePolldPart(attr, doc, err);
    }
    return false;
}

bool decodeStatus(const blob_attr *attr, Document &doc, std::string &err) {
    bool success = false;
    bool known = false;
    // Both checks come before the reset, so a blob without a usable status leaves doc as it was.
    if (!findReturnStatus(attr, &success, &known)) {
        err = "no \"ReturnStatus\" text in the blob";
        return false;
    }
    if (!known) {
        err = "\"ReturnStatus\" is neither \"Success\" nor \"Failure\"";
        return false;
    }
    doc.reset();
    doc.kind = Kind::Status;
    doc.status = success ? 1 : 0;
    return true;
}

// ---- polling messages ------------------------------------------------------------------

bool decodePolldPart(const blob_attr *attr, Document &doc, std::string &err) {
    uint32_t objflag = 0;
    if (!readObjflag(attr, objflag, err))
        return false;
    if (doc.parts == 0) {
        if (!doc.startMessage(HELP_SUBOPER_VALUE_MASK) ||
            (doc.timers = help_createTimerList()) == nullptr) {
            err = "cannot allocate the object or timer list";
            // The object list may already exist when the timer list fails; the reset releases it
            // and leaves parts at 0.
            doc.reset();
            return false;
        }
        // Set after startMessage, which resets the kind; later pieces are checked against it.
        doc.kind = Kind::Polld;
    } else if (doc.kind != Kind::Polld) {
        err = "not a polling message";
        return false;
    }
    ++doc.parts;
    // The decoder reads only records whose SubOper has a value-flavour bit,
    // and never stores a "so" word of another flavour. A piece whose
    // "objflag" has no such bit (8, say) still yields its header words; its
    // SubOper is then that "objflag", which travels beside "so".
    const uint32_t given = polld::carriesObjects(objflag) ? objflag : HELP_SUBOPER_VALUE_MASK;
    // doc.listSubOper is not touched, so the list is still walked and released in the value
    // flavour whichever word SubOper ends up with.
    doc.msg.SubOper = given;
    help_blobToObjListPolld(const_cast<blob_attr *>(attr), &doc.msg, doc.timers);
    if (!polld::carriesObjects(objflag) && doc.msg.SubOper == given)
        doc.msg.SubOper = objflag;
    return true;
}

size_t timerCount(const Document &doc) {
    size_t n = 0;
    if (doc.timers == nullptr)
        return 0;
    // Counts with the same cursor as writeTimers, so the result is the number of entries that
    // toText would write for this document.
    polld::TimerCursor cursor(*doc.timers);
    while (cursor.next() != nullptr)
        ++n;
    return n;
}

}  // namespace vyn::msgjson
