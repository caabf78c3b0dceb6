// The JSON form of framework messages and status replies, and the blob
// files that hold their encodings. Shared by vynmsg and the tests.
//
// The object and parameter members are the record member names of the
// flavour rows (codec/flavour.h), so a field added there is read and written
// here without further code. Encoding and decoding go through the library's
// exported codec calls: link libvynhelper (or vynhelper_internal) after this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "libvynhelper.h"

namespace vyn::msgjson {

enum class Kind { Message, Status, Notify, Flat, Wsd, Polld };

// The kind of the document name ("message", "notify", ...); false when
// there is none of that name.
bool kindByName(const char *name, Kind &kind);
const char *kindName(Kind kind);

// A message, a status reply, a notification, a flat parameter list, a web
// socket daemon message or a polling message. A message (also that of kinds
// wsd and polld) owns the object list under msg.ObjListHead; listSubOper is
// the SubOper the list head was
// made for, which the decoder may leave different from msg.SubOper (it
// stores the "so" word it reads), so teardown and writing use listSubOper's
// flavour. Kinds notify and flat own the bare parameter list under
// notify.ParamListHead. A polling message's list is always of the value
// flavour, whatever its SubOper, and it owns the timer list under timers.
class Document {
  public:
    Document() = default;
    ~Document() { reset(); }
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    // An empty message whose list head has the flavour subOper selects.
    // False when the head cannot be allocated.
    bool startMessage(uint32_t subOper);
    // Releases the list and returns to an empty message without a head.
    void reset();

    HelpMsgFlavour listFlavour() const { return help_msgFlavour(listSubOper); }
    bool hasList() const { return msg.ObjListHead != nullptr; }
    size_t objectCount() const;

    // A new, empty bare parameter list under notify.ParamListHead (any list
    // there before is released). False when it cannot be allocated.
    bool startParams();

    Kind kind = Kind::Message;
    MsgHeader msg{};
    uint32_t listSubOper = 0;
    int32_t status = 0;  // kind Status
    unsigned parts = 0;  // message parts decoded into it
    NotifyList notify{};  // kind Notify; kind Flat uses its ParamListHead only
    WsdData wsd{};        // kind Wsd: its four values (the message is msg)
    TimeInfo *timers = nullptr;  // kind Polld
};

// Texts are JSON strings when they are valid UTF-8, else {"hex": "<lower-case
// hex of the bytes>"}; both forms are read (hex digits of either case).

// ---- JSON -> records ------------------------------------------------------

// Reads a document from JSON text. On failure returns false and sets err to
// one line naming the problem (unknown member, out of range, wrong type...).
// The text is released once parsed (pass it with std::move to let a large
// document go before its records are built).
bool parseDocument(std::string text, Document &doc, std::string &err);
// The same from a parsed json-c value. Entries of root's "objects" array are
// released once their records are built (the array is left empty), so that
// the JSON and the records of a large document are not held at once.
bool fromJson(json_object *root, Document &doc, std::string &err);

// ---- records -> JSON ------------------------------------------------------

// The document as JSON text: header members on the first line, one line per
// object and one per parameter; ends with a newline. Messages always carry
// "MsgSize"; their objects are written in the list's flavour.
std::string toText(const Document &doc);

// ---- blob files -----------------------------------------------------------

// A root attribute in its own 4-byte aligned memory.
struct BlobDeleter {
    void operator()(blob_attr *p) const { std::free(p); }
};
using BlobPtr = std::unique_ptr<blob_attr, BlobDeleter>;

// The bytes of a blob file: the root attribute's header and payload, as many
// bytes as its length field says.
std::vector<uint8_t> rootBytes(const blob_attr *root);
// A root attribute from the bytes of a blob file; null (err set) when the
// length field does not match the size.
BlobPtr blobFromBytes(const uint8_t *data, size_t len, std::string &err);
// The blob file of one answer part as the bus delivers it: its payload under
// a table root header, equal to the sender's buffer.
std::vector<uint8_t> partBytes(const void *payload, size_t len);

// ---- encoding and decoding ------------------------------------------------

// Encodes doc into buf (initialised or zeroed): help_objListToBlob without a
// bus for messages, help_RetStBlobMsg for status replies,
// help_notifyListToBlob, help_constructBlobMessageFromParamList and
// help_WsdDataToBlob for the other kinds. True on success.
bool encode(const Document &doc, blob_buf *buf);

// True when the value area of attr has a top-level INT32 "MsgSize": the last
// part of a message.
bool carriesMsgSize(const blob_attr *attr);
// True when the value area of attr has a top-level STRING "ReturnStatus";
// *success tells whether it says "Success".
bool findReturnStatus(const blob_attr *attr, bool *success, bool *known);

// Decodes one message or message part (a root attribute, or the data
// attribute a handler receives) into doc with help_blobToObjList. The first
// part fixes the list flavour from its "objflag"; a later part whose objflag
// selects another flavour is refused (false, err set). A part whose flavour
// is none still yields its header words and "MsgSize".
bool decodePart(const blob_attr *attr, Document &doc, std::string &err);

// Decodes a status reply: "Success" gives status 1, "Failure" 0.
bool decodeStatus(const blob_attr *attr, Document &doc, std::string &err);

// Decodes a notify message (help_blobToNotifyList), a flat parameter-list
// message (help_constructParamListFromBlob) or a web socket daemon message
// (help_blobToWsdData, which prints the "action" byte on standard output).
bool decodeNotify(const blob_attr *attr, Document &doc, std::string &err);
bool decodeFlat(const blob_attr *attr, Document &doc, std::string &err);
bool decodeWsd(const blob_attr *attr, Document &doc, std::string &err);

// Decodes a whole blob as a document of the given kind (a message as one
// part).
bool decodeAs(Kind kind, const blob_attr *attr, Document &doc, std::string &err);
// ---- polling messages -----------------------------------------------------

// Timer entries one document may ask for (nReferenceCount included): a
// mistyped count must not make the tool allocate for minutes.
constexpr uint64_t kMaxTimerEntries = 1u << 20;

// Decodes one polling message or reply piece into doc with
// help_blobToObjListPolld: the first piece makes doc a polling message whose
// SubOper is the piece's "objflag"; later pieces append objects and timers.
bool decodePolldPart(const blob_attr *attr, Document &doc, std::string &err);

// The number of entries of doc's timer list.
size_t timerCount(const Document &doc);

}  // namespace vyn::msgjson
