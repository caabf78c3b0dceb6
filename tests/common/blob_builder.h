// Builds blobs for tests with plain blobmsg calls, attribute by attribute,
// independent of the library's encoders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libvynhelper.h"

namespace vyn::test {

// Builds a blobmsg table in a buffer it owns, through calls that each append one attribute and
// return the object for chaining. Tables nest: open() pushes a cookie and close() pops the latest,
// so inner tables close first and later attributes land in the innermost open one.
class Blob {
  public:
    Blob() { blob_buf_init(&buf_, BLOBMSG_TYPE_TABLE); }
    ~Blob() { blob_buf_free(&buf_); }
    // A copy would hold the same heap pointer in buf_, and both destructors would free it.
    Blob(const Blob &) = delete;
    Blob &operator=(const Blob &) = delete;

    Blob &u32(const char *n, uint32_t v) { blobmsg_add_u32(&buf_, n, v); return *this; }
    Blob &u16(const char *n, uint16_t v) { blobmsg_add_u16(&buf_, n, v); return *this; }
    Blob &u8(const char *n, uint8_t v) { blobmsg_add_u8(&buf_, n, v); return *this; }
    Blob &u64(const char *n, uint64_t v) { blobmsg_add_u64(&buf_, n, v); return *this; }
    Blob &str(const char *n, const std::string &v) { blobmsg_add_string(&buf_, n, v.c_str()); return *this; }
    Blob &open(const char *n) { cookies_.push_back(blobmsg_open_table(&buf_, n)); return *this; }
    // Needs an unmatched open(); back() on an empty vector is undefined.
    Blob &close() { blobmsg_close_table(&buf_, cookies_.back()); cookies_.pop_back(); return *this; }
    // Writes so twice: as objflag beside the Mgh table and again inside it.
    Blob &header(uint32_t mo, uint32_t so, uint32_t ow, uint32_t rf) {
        return u32("objflag", so).open("Mgh").u32("mo", mo).u32("so", so).u32("ow", ow).u32("rf", rf).close();
    }
    // Leaves the table open for further attributes; the caller must close() it.
    Blob &valueObject(const char *name, uint16_t sid, uint16_t oid, uint32_t oo, uint32_t of) {
        return open(name).u16("sid", sid).u16("oid", oid).u32("oo", oo).u32("of", of);
    }
    // A negative id wraps to 16 bits: -1 is stored as 65535.
    Blob &valueParam(const std::string &n, int16_t id, const std::string &v, uint32_t f) {
        return str("pn", n).u16("pi", static_cast<uint16_t>(id)).str("pv", v).u32("pf", f);
    }
    // The timer attributes a polling message carries after an item.
    Blob &timer(uint32_t rt, uint32_t oc, uint32_t to) {
        return u32("rt", rt).u32("oc", oc).u32("to", to);
    }
    // Fetch again after adding attributes, since growth may move the buffer.
    blob_attr *root() { return buf_.head; }
    blob_buf &buf() { return buf_; }

  private:
    blob_buf buf_{};
    std::vector<void *> cookies_;
};

}  // namespace vyn::test
