// Helpers of the hostile-input tests (hostile_support.h).
#include "hostile_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "libhelper.h"
#include "test_support.h"

namespace vyn::test {

// A name must be longer than the five-character suffix, so a bare ".blob" is left out while
// "a.blob" passes. The order is the one listDir gives.
std::vector<std::string> blobVectors() {
    std::vector<std::string> names;
    for (const std::string &n : listDir(vectorsDir()))
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".blob") == 0)
            names.push_back(n);
    return names;
}

// Copies the bytes into a heap block of exactly len bytes, so that under ASan a read past the end
// of the blob is reported instead of landing in spare vector capacity. An empty input still gets a
// one-byte block, whose content is not set.
ExactBlock::ExactBlock(const uint8_t *data, size_t len)
    : p_(static_cast<uint8_t *>(std::malloc(len ? len : 1))) {
    // data may be null for an empty vector, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (len)
        std::memcpy(p_, data, len);
}
ExactBlock::ExactBlock(const std::vector<uint8_t> &bytes) : ExactBlock(bytes.data(), bytes.size()) {}
ExactBlock::~ExactBlock() { std::free(p_); }

MsgHeader loadMessage(const std::string &vectorName) {
    std::vector<uint8_t> bytes = vectorBytes(vectorName);
    // Fewer than four bytes cannot hold a blob_attr header, so nothing is decoded and the caller
    // gets a fresh message.
    if (bytes.size() < 4)
        return newMessage(0x20);
    ExactBlock root(bytes);
    // The type is looked up in the root's payload, behind its header, and must be known before
    // newMessage can set up the message to decode into.
    const uint32_t subOper = help_getMsgType(static_cast<blob_attr *>(blob_data(root.attr())),
                                             static_cast<uint32_t>(blob_len(root.attr())));
    MsgHeader msg = newMessage(subOper);
    help_blobToObjList(root.attr(), &msg);
    // Set again after decoding so that walkRecords picks the record layout by the type found
    // above, whatever the decoder left in the message.
    msg.SubOper = subOper;
    msg.MsgSize = 0;
    return msg;
}

namespace {

// Calls v.object() at each object, then v.text(field, width) and
// v.number(value) for its fields and those of its parameters (v.param()
// before each parameter), in record order.
template <class V>
void walkRecords(const MsgHeader &msg, V &v) {
    if (msg.ObjListHead == nullptr)
        return;
    auto t = [&](const char *f, size_t w) { v.text(f, w); };
    // Every number is widened or wrapped to 32 bits, so a field holding -1 reaches the visitor as
    // 4294967295.
    auto n = [&](auto x) { v.number(static_cast<uint32_t>(x)); };
    // ObjListHead carries no type of its own; the flavour of SubOper decides which struct it is
    // cast to. The head is only an anchor: iteration begins at the entry after it, so its own
    // fields are never visited.
    switch (help_msgFlavour(msg.SubOper)) {
        case HELP_FLAVOUR_VALUE: {
            ObjList *o;
            ParamList *p;
            list_for_each_entry(o, &static_cast<ObjList *>(msg.ObjListHead)->ObjLink, ObjLink) {
                v.object();
                t(o->ObjName, sizeof o->ObjName);
                n(o->Sid), n(o->Oid), n(o->ObjOper), n(o->ObjFlag);
                list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
                    v.param();
                    t(p->ParamName, sizeof p->ParamName);
                    n(p->ParamId);
                    t(p->ParamValue, sizeof p->ParamValue);
                    n(p->ParamFlag);
                }
            }
            break;
        }
        case HELP_FLAVOUR_ATTR: {
            ObjAttrList *o;
            ParamAttrList *p;
            list_for_each_entry(o, &static_cast<ObjAttrList *>(msg.ObjListHead)->ObjLink, ObjLink) {
                v.object();
                t(o->ObjName, sizeof o->ObjName);
                t(o->ObjWn, sizeof o->ObjWn);
                n(o->ObjAttrFlag);
                list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
                    v.param();
                    t(p->ParamName, sizeof p->ParamName);
                    t(p->ParamPr, sizeof p->ParamPr);
                    t(p->ParamPw, sizeof p->ParamPw);
                    t(p->ParamPvv, sizeof p->ParamPvv);
                    t(p->ParamValue, sizeof p->ParamValue);
                    n(p->ParamMinVal), n(p->ParamMaxVal), n(p->ParamMinLen), n(p->ParamMaxLen);
                    n(p->ParamFlag);
                }
            }
            break;
        }
        case HELP_FLAVOUR_ACS: {
            ObjACSList *o;
            ParamACSList *p;
            list_for_each_entry(o, &static_cast<ObjACSList *>(msg.ObjListHead)->ObjLink, ObjLink) {
                v.object();
                t(o->ObjName, sizeof o->ObjName);
                n(o->ObjOper), n(o->ObjFlag);
                list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
                    v.param();
                    t(p->ParamName, sizeof p->ParamName);
                    t(p->ParamValue, sizeof p->ParamValue);
                    n(p->ParamFlag);
                }
            }
            break;
        }
        case HELP_FLAVOUR_NONE:
            break;
    }
}

bool terminated(const char *field, size_t width) { return std::memchr(field, '\0', width) != nullptr; }

}  // namespace

// Renders each object as one string of its fields plus one string per parameter. In the value
// flavour, name "A" with Sid 1, Oid 2, ObjOper 3 and ObjFlag 0 becomes "A|1|2|3|0|".
std::vector<ObjSummary> summarize(const MsgHeader &msg) {
    struct V {
        std::vector<ObjSummary> out;
        // Points at the string being filled, the object's or its latest parameter's. Growing a
        // vector can move the strings, so object() and param() set it anew right after adding an
        // element.
        std::string *cur = nullptr;
        void object() {
            out.emplace_back();
            cur = &out.back().name;
        }
        void param() {
            out.back().params.emplace_back();
            cur = &out.back().params.back();
        }
        void text(const char *f, size_t w) {
            // strlen runs only once a terminator is known to lie inside the field; otherwise the
            // full width is taken.
            cur->append(f, terminated(f, w) ? std::strlen(f) : w);
            cur->push_back('|');
        }
        void number(uint32_t x) { *cur += std::to_string(x) + '|'; }
    } v;
    walkRecords(msg, v);
    return std::move(v.out);
}

// Reduces each object to one 64-bit value, in list order, without building strings. The texts come
// from std::hash, so digests are comparable only within one run of the program.
std::vector<uint64_t> digest(const MsgHeader &msg, bool *textsOk) {
    struct V {
        std::vector<uint64_t> out;
        bool ok = true;
        // Multiplying after each xor makes the result depend on field order; the unsigned product
        // simply wraps. An object must have been opened first, because back() needs an element.
        void mix(uint64_t h) { out.back() = (out.back() ^ h) * 0x100000001b3ull; }
        void object() { out.push_back(0xcbf29ce484222325ull); }
        // Marks where a parameter starts, so parameter boundaries count towards the digest as well
        // as the values.
        void param() { mix(0x5a); }
        void text(const char *f, size_t w) {
            const void *end = std::memchr(f, '\0', w);
            ok = ok && end != nullptr;
            const size_t len = end ? static_cast<size_t>(static_cast<const char *>(end) - f) : w;
            mix(std::hash<std::string_view>{}(std::string_view(f, len)));
        }
        void number(uint32_t x) { mix(x); }
    } v;
    walkRecords(msg, v);
    if (textsOk != nullptr)
        *textsOk = v.ok;
    return std::move(v.out);
}

bool textsTerminated(const MsgHeader &msg) {
    struct V {
        bool ok = true;
        void object() {}
        void param() {}
        void text(const char *f, size_t w) { ok = ok && terminated(f, w); }
        void number(uint32_t) {}
    } v;
    walkRecords(msg, v);
    return v.ok;
}

// Taking the earliest match for each entry is enough, since it leaves the longest rest of full for
// later ones. {a, c} is found in {a, b, c}; {a, a} is not found in {a}, because a matched entry is
// used up.
bool isSubsequence(const std::vector<std::string> &got, const std::vector<std::string> &full) {
    size_t k = 0;
    for (const std::string &g : got) {
        while (k < full.size() && full[k] != g)
            ++k;
        if (k == full.size())
            return false;
        ++k;
    }
    return true;
}

bool isSubList(const std::vector<ObjSummary> &got, const std::vector<ObjSummary> &full) {
    size_t j = 0;
    for (const ObjSummary &g : got) {
        // The object's own fields must match exactly, but its parameters may have gaps.
        while (j < full.size() && !(full[j].name == g.name && isSubsequence(g.params, full[j].params)))
            ++j;
        if (j == full.size())
            return false;
        ++j;
    }
    return true;
}

std::vector<uint8_t> rootOf(const blob_buf &buf) {
    if (buf.head == nullptr)
        return {};
    const auto *p = reinterpret_cast<const uint8_t *>(buf.head);
    return std::vector<uint8_t>(p, p + blob_raw_len(buf.head));
}

bool isAttrPrefix(const std::vector<uint8_t> &got, const std::vector<uint8_t> &full) {
    if (got.size() < 4 || full.size() < 4 || got[0] != full[0])
        return false;
    // The first byte was compared above; the other three header bytes hold the length, which
    // differs after a cut, so it is checked against the vector size instead. That equality also
    // keeps gotLen - 4 from wrapping.
    const size_t gotLen = blob_raw_len(reinterpret_cast<const blob_attr *>(got.data()));
    if (gotLen != got.size() || gotLen > full.size())
        return false;
    if (std::memcmp(got.data() + 4, full.data() + 4, gotLen - 4) != 0)
        return false;
    // The cut must fall after a whole top-level attribute of full.
    size_t off = 4;
    const size_t fullLen = blob_raw_len(reinterpret_cast<const blob_attr *>(full.data()));
    // With top-level attributes of 8 and 12 padded bytes, off goes 4, 12, 24. A gotLen of 12 is
    // accepted, while 16 ends with off at 24 and is refused.
    while (off < gotLen && off < fullLen) {
        const auto *a = reinterpret_cast<const blob_attr *>(full.data() + off);
        off += blob_pad_len(a);
    }
    return off == gotLen;
}

size_t topLevelCount(const std::vector<uint8_t> &root) {
    if (root.size() < 4)
        return 0;
    // The declared length may exceed the bytes present, so the smaller of the two bounds the walk.
    const size_t end = std::min(root.size(), blob_raw_len(reinterpret_cast<const blob_attr *>(root.data())));
    size_t count = 0;
    for (size_t off = 4; off + 4 <= end; ++count) {
        const auto *a = reinterpret_cast<const blob_attr *>(root.data() + off);
        // A raw length includes the four-byte header, so a smaller one is malformed, and zero
        // would never advance off. An attribute whose padded end passes the limit is not counted.
        if (blob_raw_len(a) < 4 || off + blob_pad_len(a) > end)
            break;
        off += blob_pad_len(a);
    }
    return count;
}

// Each row reads name, value, ParamId, ParamFlag, for example "A|1|7|0". A null head gives no rows
// and reports the texts as fine.
std::vector<std::string> paramRows(ParamList *head, bool *textsOk) {
    std::vector<std::string> rows;
    bool ok = true;
    if (head != nullptr) {
        ParamList *p;
        list_for_each_entry(p, &head->ParamLink, ParamLink) {
            std::string row;
            for (auto [f, w] : {std::pair<const char *, size_t>{p->ParamName, sizeof p->ParamName},
                                {p->ParamValue, sizeof p->ParamValue}}) {
                ok = ok && terminated(f, w);
                row.append(f, terminated(f, w) ? std::strlen(f) : w);
                row.push_back('|');
            }
            rows.push_back(row + std::to_string(p->ParamId) + '|' + std::to_string(p->ParamFlag));
        }
    }
    if (textsOk != nullptr)
        *textsOk = ok;
    return rows;
}

NotifyList loadNotify(const std::string &vectorName) {
    ExactBlock root(vectorBytes(vectorName));
    NotifyList list{};
    help_blobToNotifyList(root.attr(), &list);
    return list;
}

// The caller receives the list head created here and has to release it.
ParamList *loadFlat(const std::string &vectorName) {
    ExactBlock root(vectorBytes(vectorName));
    ParamList *head = HELP_CREATE_PARAM();
    help_constructParamListFromBlob(root.attr(), head);
    return head;
}

WsdData loadWsd(const std::string &vectorName) {
    ExactBlock root(vectorBytes(vectorName));
    WsdData d{};
    QuietFd quiet(STDOUT_FILENO);  // the decoder prints the "action" byte
    help_blobToWsdData(root.attr(), &d);
    d.Msg.MsgSize = 0;
    return d;
}

QuietFd::QuietFd(int fd) : fd_(fd), saved_(dup(fd)) {
    // Flushed before the switch, or text buffered earlier would end up in /dev/null.
    std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, fd);
    close(null);
}

QuietFd::~QuietFd() {
    // Text still buffered from the quiet period must go out while fd_ points at /dev/null; flushed
    // after dup2 it would appear on the restored descriptor.
    std::fflush(fd_ == STDOUT_FILENO ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
}

}  // namespace vyn::test
