// Helpers of the web-facing and rendering tests.
#include "web_test_util.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "test_support.h"
#include "tool_runner.h"
#include "vector_support.h"

namespace vyn::test {

// Fills a libubox buffer and copies the result into an allocation of its own, so the blob does not
// carry the spare room that a blob_buf keeps behind its data.
Blob::Blob(const std::function<void(blob_buf *)> &fill, int rootId) {
    blob_buf b{};
    blob_buf_init(&b, rootId);
    fill(&b);
    const size_t len = blob_raw_len(b.head);
    // The size is rounded up to a multiple of 4, the alignment of blob attributes: 13 bytes get
    // 16. calloc makes the padding zero.
    attr_ = static_cast<blob_attr *>(std::calloc(1, (len + 3) & ~size_t{3}));
    std::memcpy(attr_, b.head, len);
    blob_buf_free(&b);
}

// Writes the header by hand and takes the payload unchecked, so malformed attributes can be built.
// The length counts the 4 header bytes and is stored in 24 bits, high byte first: a payload of 300
// gives 304 = 0x130, bytes 00 01 30. The total must stay below 2 to the 24th.
Blob Blob::raw(const std::string &payload) {
    Blob out;
    const size_t len = payload.size() + 4;
    out.attr_ = static_cast<blob_attr *>(std::calloc(1, (len + 3) & ~size_t{3}));
    auto *p = reinterpret_cast<uint8_t *>(out.attr_);
    p[0] = BLOBMSG_TYPE_TABLE;
    p[1] = static_cast<uint8_t>(len >> 16);
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    std::memcpy(p + 4, payload.data(), payload.size());
    return out;
}

Blob::~Blob() { std::free(attr_); }
// Clears the source pointer, so that only one of the two objects frees the block.
Blob::Blob(Blob &&other) noexcept : attr_(other.attr_) { other.attr_ = nullptr; }

// Header included, padding left out. The length is read from the attribute itself, so a moved-from
// Blob must not be asked.
std::string Blob::bytes() const {
    return std::string(reinterpret_cast<const char *>(attr_), blob_raw_len(attr_));
}

namespace {

// The grow callback receives only the buffer and the wanted length, so the budget has to be
// global: one limit is in force at a time, and a new limitGrowth() call changes it for buffers
// limited earlier too.
int g_budget = 0;

// Grows in steps of 256 bytes: minlen 10 asks for 256, minlen 256 already for 512. With a budget
// of 512 a buffer may reach 512, and the next request is refused with the buffer unchanged.
bool limitedGrow(blob_buf *buf, int minlen) {
    const int delta = (minlen / 256 + 1) * 256;
    if (buf->buflen + delta > g_budget)
        return false;
    return vyn::test::extendBuffer(buf, delta);
}

}  // namespace

void limitGrowth(blob_buf &buf, int budget) {
    g_budget = budget;
    buf.grow = limitedGrow;
}

// Adds one node per pair, all with the same id and flag. The head itself carries no pair;
// paramsOf() therefore walks from its link and never reports it.
ParamList *makeParams(const Pairs &pairs, int16_t id, uint32_t flag) {
    ParamList *head = HELP_CREATE_PARAM();
    for (const auto &p : pairs)
        help_paramListOnly(head, p.first.c_str(), id, p.second.c_str(), flag);
    return head;
}

std::vector<Param> paramsOf(ParamList *head) {
    std::vector<Param> out;
    if (head == nullptr)
        return out;
    ParamList *p;
    list_for_each_entry(p, &head->ParamLink, ParamLink) {
        // strnlen bounds the read to the field, so a name or value that fills it without a NUL is
        // not read past its end.
        out.push_back({std::string(p->ParamName, strnlen(p->ParamName, sizeof p->ParamName)),
                       std::string(p->ParamValue, strnlen(p->ParamValue, sizeof p->ParamValue)),
                       p->ParamId, p->ParamFlag});
    }
    return out;
}

void PrintTo(const Param &p, std::ostream *os) {
    *os << "{\"" << p.name << "\", \"" << p.value << "\", id " << p.id << ", flag " << p.flag << "}";
}

FdCapture::FdCapture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/vyn-capture-XXXXXX";
    const int file = mkstemp(tmpl);
    if (file < 0)
        return;
    path_ = tmpl;
    // Flushes text that is still buffered from before, which would otherwise end up in the
    // capture.
    std::fflush(nullptr);
    saved_ = dup(fd_);
    dup2(file, fd_);
    close(file);
}

// Leaving the scope ends the capture; if text() was called before, this second call changes
// nothing.
FdCapture::~FdCapture() { text(); }

std::string FdCapture::text() {
    if (saved_ < 0)
        return text_;
    // Has to come before the descriptor is restored, or output still in the stdio buffers would go
    // to the original target and be missing from the result.
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    // Marks the capture as ended: later calls return the stored text and do not touch the
    // descriptors again.
    saved_ = -1;
    text_ = readFileBytes(path_);
    unlink(path_.c_str());
    return text_;
}

bool wellFormedUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        int extra;
        uint32_t cp;
        uint32_t min;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if ((b0 & 0xe0) == 0xc0) {
            // extra is the number of continuation bytes, min the smallest code point that needs
            // this length. C3 A9 gives 3 << 6 | 0x29 = 0xE9.
            extra = 1, cp = b0 & 0x1f, min = 0x80;
        } else if ((b0 & 0xf0) == 0xe0) {
            extra = 2, cp = b0 & 0x0f, min = 0x800;
        } else if ((b0 & 0xf8) == 0xf0) {
            extra = 3, cp = b0 & 0x07, min = 0x10000;
        } else {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            if (i + static_cast<size_t>(k) >= s.size())
                return false;
            const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((b & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (b & 0x3f);
        }
        // Refuses overlong forms, values past the Unicode range and surrogates. C0 AF, for
        // example, decodes to 0x2F, which is below the 0x80 a two-byte form starts at.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

namespace {

bool endsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Text that does not parse, or has no "kind", counts as "message". The name is copied into a
// std::string before the tree that owns it is released.
std::string kindOf(const std::string &json) {
    json_object *root = json_tokener_parse(json.c_str());
    std::string kind = "message";
    json_object *k = nullptr;
    if (root != nullptr && json_object_object_get_ex(root, "kind", &k))
        kind = json_object_get_string(k);
    json_object_put(root);
    return kind;
}

}  // namespace

// The kind is read from the document, not from the file name. A document without a .blob beside it
// is left out without an error, which is why the tests check how many they got.
std::vector<KindVector> vectorsOfKind(const std::string &kind) {
    const std::string dir = vectorsDir();
    std::vector<KindVector> out;
    for (const std::string &file : listDir(dir)) {
        if (!endsWith(file, ".json"))
            continue;
        KindVector v;
        v.name = file.substr(0, file.size() - 5);
        v.json = readFileBytes(dir + "/" + file);
        if (kindOf(v.json) != kind)
            continue;
        bool ok = false;
        v.blob = readFileBytes(dir + "/" + v.name + ".blob", &ok);
        if (ok)
            out.push_back(std::move(v));
    }
    return out;
}

// Starts from the .txt files and keeps those for which both the .json and the .blob can be read.
std::vector<RenderVector> renderVectors() {
    const std::string dir = vectorsDir();
    std::vector<RenderVector> out;
    for (const std::string &file : listDir(dir)) {
        if (!endsWith(file, ".txt"))
            continue;
        RenderVector v;
        v.name = file.substr(0, file.size() - 4);
        bool okJson = false, okBlob = false;
        v.txt = readFileBytes(dir + "/" + file);
        v.json = readFileBytes(dir + "/" + v.name + ".json", &okJson);
        v.blob = readFileBytes(dir + "/" + v.name + ".blob", &okBlob);
        if (okJson && okBlob)
            out.push_back(std::move(v));
    }
    return out;
}

// gtest accepts only letters, digits and underscores in a parameter name: "msg-width-over" becomes
// "msg_width_over". Two vectors whose names differ only in punctuation would collide. The cast is
// needed because isalnum is undefined for negative char values.
std::string testNameOf(const std::string &name) {
    std::string n = name;
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

}  // namespace vyn::test
