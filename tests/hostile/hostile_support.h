// Helpers of the hostile-input tests: the golden vectors as bytes, messages
// loaded from them, a flavour-neutral summary of a decoded list, and the
// "valid shorter message" relation between two encodings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ubox.h"

#include "libvynhelper.h"

namespace vyn::test {

// Names of every *.blob file of the vectors folder, sorted.
std::vector<std::string> blobVectors();

// A heap block holding exactly bytes, so that any read past them traps under
// ASan; released by the destructor.
class ExactBlock {
  public:
    explicit ExactBlock(const std::vector<uint8_t> &bytes);
    ExactBlock(const uint8_t *data, size_t len);
    ~ExactBlock();
    ExactBlock(const ExactBlock &) = delete;
    ExactBlock &operator=(const ExactBlock &) = delete;
    blob_attr *attr() const { return reinterpret_cast<blob_attr *>(p_); }
    uint8_t *data() const { return p_; }

  private:
    uint8_t *p_;
};

// The message of an object-list vector: decoded with the flavour of its
// "objflag", MsgSize cleared. Release with help_delMsg(&msg, 1).
MsgHeader loadMessage(const std::string &vectorName);

// One object of a decoded list: its name and one text per parameter with
// every field of the flavour.
struct ObjSummary {
    std::string name;
    std::vector<std::string> params;
    bool operator==(const ObjSummary &o) const { return name == o.name && params == o.params; }
};
std::vector<ObjSummary> summarize(const MsgHeader &msg);
// The same, cheaper: one hash per object over all its fields and parameters;
// *textsOk (when given) tells whether every text is terminated in its field.
std::vector<uint64_t> digest(const MsgHeader &msg, bool *textsOk = nullptr);

// True when every text field of every record of msg is terminated inside
// its field.
bool textsTerminated(const MsgHeader &msg);

// True when got is a subsequence of full (in full's order).
bool isSubsequence(const std::vector<std::string> &got, const std::vector<std::string> &full);

// True when each object of got is an object of full with a subsequence of
// its parameters, in the order of full (records lost to a failed allocation
// leave the rest intact, and no parameter moves to another object).
bool isSubList(const std::vector<ObjSummary> &got, const std::vector<ObjSummary> &full);

// The root attribute's bytes of a buffer (empty when it has none).
std::vector<uint8_t> rootOf(const blob_buf &buf);

// True when got is a well-formed root attribute whose payload is the payload
// of full cut after one of its top-level attributes (or empty): a message
// that ends early but has no hole.
bool isAttrPrefix(const std::vector<uint8_t> &got, const std::vector<uint8_t> &full);

// Top-level attributes in a root attribute's payload (cut at the first that
// does not fit).
size_t topLevelCount(const std::vector<uint8_t> &root);

// A bare parameter list as one text per record, "name|value|id|flag";
// *textsOk (when given) tells whether every text is terminated in its field.
std::vector<std::string> paramRows(ParamList *head, bool *textsOk = nullptr);

// The records of the other kinds of vector, decoded from NAME.blob.
// A notification: release help_delParam(list.ParamListHead, HELP_DELPARAM_ALL).
NotifyList loadNotify(const std::string &vectorName);
// A flat parameter list: release help_delParam(head, HELP_DELPARAM_ALL).
ParamList *loadFlat(const std::string &vectorName);
// A web socket daemon record, MsgSize cleared: release help_delMsg(&d.Msg, 1).
WsdData loadWsd(const std::string &vectorName);

// File descriptor fd (1 or 2) goes to /dev/null while it lives: the decoders
// print integers they do not use, the printer prints the whole list.
class QuietFd {
  public:
    explicit QuietFd(int fd);
    ~QuietFd();
    QuietFd(const QuietFd &) = delete;
    QuietFd &operator=(const QuietFd &) = delete;

  private:
    int fd_;
    int saved_;
};

}  // namespace vyn::test
