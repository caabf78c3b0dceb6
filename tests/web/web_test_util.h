// Helpers of the web-facing and rendering tests: blobs built with plain
// blobmsg calls, bare parameter lists, standard output captured at the file
// descriptor, and the vectors of the kinds without a message.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "libhelper.h"
#include "libvynhelper.h"

namespace vyn::test {

// A table message built with blobmsg calls; root id as given.
class Blob {
  public:
    explicit Blob(const std::function<void(blob_buf *)> &fill, int rootId = BLOBMSG_TYPE_TABLE);
    // A root attribute holding exactly these payload bytes (a table root).
    static Blob raw(const std::string &payload);
    ~Blob();
    Blob(Blob &&other) noexcept;
    Blob(const Blob &) = delete;
    Blob &operator=(const Blob &) = delete;

    blob_attr *attr() const { return attr_; }
    std::string bytes() const;

  private:
    Blob() = default;
    blob_attr *attr_ = nullptr;
};

// Lets buf grow as libubox grows it, but only up to budget bytes in all
// (0: not at all), for the failures of a buffer without memory.
void limitGrowth(blob_buf &buf, int budget);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A bare parameter list of the pairs (ParamId and ParamFlag as given for
// all); release with help_delParam(head, HELP_DELPARAM_ALL).
ParamList *makeParams(const Pairs &pairs, int16_t id = 0, uint32_t flag = 0);

struct Param {
    std::string name;
    std::string value;
    int16_t id;
    uint32_t flag;
    bool operator==(const Param &o) const {
        return name == o.name && value == o.value && id == o.id && flag == o.flag;
    }
};
std::vector<Param> paramsOf(ParamList *head);
void PrintTo(const Param &p, std::ostream *os);

// Captures what is written to file descriptor 1 (or 2) while it lives.
class FdCapture {
  public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;
    // Stops capturing (once) and returns what was written.
    std::string text();

  private:
    int fd_;
    int saved_ = -1;
    std::string path_;
    std::string text_;
};

// True when the bytes are well-formed UTF-8 (checked code point by code
// point: no surrogates, nothing overlong, nothing above U+10FFFF).
bool wellFormedUtf8(const std::string &s);

// The vectors of one kind: NAME.json of that "kind" with its NAME.blob.
struct KindVector {
    std::string name;
    std::string json;
    std::string blob;
};
std::vector<KindVector> vectorsOfKind(const std::string &kind);

// Every NAME.txt with its NAME.json and NAME.blob.
struct RenderVector {
    std::string name;
    std::string json;
    std::string blob;
    std::string txt;
};
std::vector<RenderVector> renderVectors();
inline void PrintTo(const RenderVector &v, std::ostream *os) { *os << v.name; }

// A test name from a vector name.
std::string testNameOf(const std::string &name);

}  // namespace vyn::test
