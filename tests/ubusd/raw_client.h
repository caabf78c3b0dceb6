// Raw bus client for the daemon tests: builds protocol messages byte by
// byte and reads whole messages back, with bounded waits.
#ifndef VYN_TESTS_UBUSD_RAW_CLIENT_H
#define VYN_TESTS_UBUSD_RAW_CLIENT_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace vyn {
namespace test {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text);         // "00 04 0a" -> bytes; spaces ignored
std::string to_hex(const Bytes& b);          // bytes -> "00 04 0a"
Bytes cat(std::initializer_list<Bytes> parts);
Bytes be32(uint32_t v);

// Plain attribute: header word + payload + zero padding.
Bytes attr(int id, const Bytes& payload);
Bytes attr_u32(int id, uint32_t v);
Bytes attr_str(int id, const std::string& s);
// Body: the id-0 attribute holding the given attributes.
Bytes body(const Bytes& attrs);
Bytes header(uint8_t type, uint16_t seq, uint32_t peer);
Bytes msg(uint8_t type, uint16_t seq, uint32_t peer, const Bytes& attrs);
// A blobmsg string attribute named "x" holding len bytes of text.
Bytes blobmsg_text(size_t len);
// INVOKE of obj's method, with a DATA attribute when data is not empty.
Bytes invoke_of(uint32_t obj, uint16_t seq, const char* method, const Bytes& data = {});

struct Message {
  uint8_t type = 0;
  uint16_t seq = 0;
  uint32_t peer = 0;
  Bytes raw;   // header + body as received
  Bytes body;  // body attribute, header word included
  // Payload of the first top-level attribute with this id; empty if absent.
  bool has(int id) const;
  Bytes get(int id) const;
  uint32_t get_u32(int id) const;
  // Ids of the top-level attributes in order.
  std::vector<int> ids() const;
};

class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects; with read_hello the HELLO is read and id() set.
  bool connect(const std::string& path, bool read_hello = true);
  void close();
  bool send(const Bytes& bytes);
  // Next whole message; false on EOF, error or after timeout_ms.
  bool read(Message* m, int timeout_ms = 5000);
  // True when the daemon closed the connection (EOF or reset) in time;
  // messages still queued before the close are skipped.
  bool wait_closed(int timeout_ms = 5000);
  // PING with a fresh seq; true when the next message is its DATA followed
  // by its STATUS 0, i.e. nothing else was queued for this client before.
  bool ping_barrier();
  uint32_t id() const { return id_; }
  int fd() const { return fd_; }

 private:
  bool read_exact(uint8_t* p, size_t n, int timeout_ms);
  int fd_ = -1;
  uint32_t id_ = 0;
  uint16_t ping_seq_ = 0xf000;
};

// Sends copies of unit on every fd for ms milliseconds, as fast as each
// socket takes them and never waiting past the end; tick runs about every
// 100 ms. Returns the number of whole copies sent.
size_t push_for(const std::vector<int>& fds, const Bytes& unit, int ms, const std::function<void()>& tick = {});

// Whole messages from a socket, many per read.
class MessageStream {
 public:
  explicit MessageStream(int fd) : fd_(fd) {}
  // Next message; false on EOF, error or after timeout_ms without one.
  bool next(Message* m, int timeout_ms = 5000);

 private:
  int fd_;
  Bytes buf_;
  size_t off_ = 0;
};

// ADD_OBJECT with the given attributes, seq as given; the new object's id
// (0 when no DATA came), the type id in *type when asked.
uint32_t add_object(RawClient& c, uint16_t seq, const Bytes& attrs, uint32_t* type = nullptr);
// Sends a request and returns the value of the next STATUS (-1: none came).
int status_of(RawClient& c, const Bytes& request);

}  // namespace test
}  // namespace vyn

#endif
