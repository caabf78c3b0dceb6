// Raw bus client used by the daemon tests.
#include "raw_client.h"

#include "test_util.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace vyn {
namespace test {

// Builds big-endian bus messages from nested attributes, sends them and splits what comes back
// into Message objects. The builders stack: attr makes one padded attribute, body wraps a run of
// them, and msg puts the 8-byte header in front. RawClient reads exactly one message at a time and
// leaves later bytes in the socket, while MessageStream reads ahead into its own buffer. Once a
// stream has read from a descriptor, bytes it still holds are lost to RawClient's reads on it.
Bytes hex(const std::string& text) { return fromHex(text); }

std::string to_hex(const Bytes& b) { return toHex(b); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes be32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes attr(int id, const Bytes& payload) {
  // The length counts this 4-byte word and the payload but not the padding: attr_str(4, "echo")
  // has a 5-byte payload, so the word is 0x04000009 and the result takes 12 bytes.
  Bytes out = be32(static_cast<uint32_t>(id) << 24 | static_cast<uint32_t>(4 + payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}

Bytes attr_u32(int id, uint32_t v) { return attr(id, be32(v)); }

Bytes attr_str(int id, const std::string& s) {
  Bytes p(s.begin(), s.end());
  p.push_back(0);
  return attr(id, p);
}

Bytes body(const Bytes& attrs) { return attr(0, attrs); }

Bytes header(uint8_t type, uint16_t seq, uint32_t peer) {
  Bytes h = {0, type, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  Bytes p = be32(peer);
  h.insert(h.end(), p.begin(), p.end());
  return h;
}

Bytes msg(uint8_t type, uint16_t seq, uint32_t peer, const Bytes& attrs) {
  return cat({header(type, seq, peer), body(attrs)});
}

static uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

template <typename F>
static void walk(const Bytes& body, F f) {
  // Starts past the body's own header word. A body shorter than 8 bytes holds no attributes and
  // ends the loop at once.
  size_t pos = 4;
  while (pos + 4 <= body.size()) {
    uint32_t w = get32(&body[pos]);
    size_t len = w & 0xffffff;
    // A length under 4 can't cover its own word, and one past the end would put the iterators
    // below outside the body, so the walk stops there.
    if (len < 4 || pos + len > body.size()) break;
    if (!f(static_cast<int>((w >> 24) & 0x7f), Bytes(body.begin() + pos + 4, body.begin() + pos + len)))
      return;
    // Lengths leave out padding, so a length of 9 moves on by 12.
    pos += (len + 3) & ~size_t{3};
  }
}

bool Message::has(int id) const {
  bool found = false;
  // The assignment's value is negated, so the walk stops at the first match and found stays true.
  walk(body, [&](int i, const Bytes&) { return !(found = i == id); });
  return found;
}

Bytes Message::get(int id) const {
  Bytes out;
  walk(body, [&](int i, const Bytes& p) {
    if (i != id) return true;
    out = p;
    return false;
  });
  return out;
}

uint32_t Message::get_u32(int id) const {
  Bytes p = get(id);
  // Zero stands for absent, wrong-sized and a real zero alike; has() tells an absent attribute
  // apart.
  return p.size() == 4 ? get32(p.data()) : 0;
}

std::vector<int> Message::ids() const {
  std::vector<int> out;
  walk(body, [&](int i, const Bytes&) {
    out.push_back(i);
    return true;
  });
  return out;
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::connect(const std::string& path, bool read_hello) {
  close();
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  struct sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  // One byte less than the array, so the zero from the initializer still ends the path.
  strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
  if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)) < 0) {
    close();
    return false;
  }
  if (!read_hello) return true;
  Message m;
  if (!read(&m) || m.type != 0) return false;
  id_ = m.peer;
  return true;
}

bool RawClient::send(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The socket may take only part, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawClient::read_exact(uint8_t* p, size_t n, int timeout_ms) {
  while (n) {
    // The time-out starts again for each chunk, so a peer that trickles bytes can stretch the
    // whole read past timeout_ms.
    if (!readableWithin(fd_, timeout_ms)) return false;
    ssize_t got = ::read(fd_, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool RawClient::read(Message* m, int timeout_ms) {
  if (fd_ < 0) return false;
  uint8_t h[12];
  if (!read_exact(h, sizeof(h), timeout_ms)) return false;
  // The 12 bytes are the 8-byte header plus the body's header word. The length counts from offset
  // 8: 16 gives a 24-byte message with 12 bytes still to read, and 4 means an empty body.
  size_t len = get32(h + 8) & 0xffffff;
  if (len < 4) return false;
  m->raw.assign(h, h + 12);
  m->raw.resize(8 + len);
  if (len > 4 && !read_exact(m->raw.data() + 12, len - 4, timeout_ms)) return false;
  m->type = h[1];
  m->seq = static_cast<uint16_t>(h[2] << 8 | h[3]);
  m->peer = get32(h + 4);
  m->body.assign(m->raw.begin() + 8, m->raw.end());
  return true;
}

bool RawClient::wait_closed(int timeout_ms) {
  uint8_t buf[4096];
  for (;;) {
    if (!readableWithin(fd_, timeout_ms)) return false;
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

bool RawClient::ping_barrier() {
  // The first barrier uses 0xf001, well above the small numbers tests pick by hand.
  uint16_t seq = ++ping_seq_;
  Bytes b = attr_str(2, "barrier");
  if (!send(msg(3, seq, 0, b))) return false;
  Message data, status;
  if (!read(&data) || data.type != 2 || data.seq != seq || data.body != body(b)) return false;
  return read(&status) && status.type == 1 && status.seq == seq && status.get_u32(1) == 0;
}

Bytes blobmsg_text(size_t len) {
  // The length covers the word, the 4-byte name block, the text and its zero: 16 bytes of text
  // give 25, so the word is 0x83000019, and padding brings the result to 28 bytes.
  Bytes a = cat({be32(0x83000000u | uint32_t(4 + 4 + len + 1)), hex("00 01 78 00")});
  a.insert(a.end(), len, 'a');
  a.push_back(0);
  while (a.size() % 4) a.push_back(0);
  return a;
}

Bytes invoke_of(uint32_t obj, uint16_t seq, const char* method, const Bytes& data) {
  return msg(5, seq, obj,
             cat({attr_u32(3, obj), attr_str(4, method), data.empty() ? Bytes{} : attr(7, data)}));
}

size_t push_for(const std::vector<int>& fds, const Bytes& unit, int ms, const std::function<void()>& tick) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  auto next_tick = Clock::now();
  // Offset into the current copy for each descriptor, so a partial send resumes where it stopped
  // and the receiver sees unbroken messages.
  std::vector<size_t> at(fds.size(), 0);
  size_t whole = 0;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (tick && now >= next_tick) {
      tick();
      next_tick = now + std::chrono::milliseconds(100);
    }
    std::vector<struct pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLOUT, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    // Capped at 100 ms so that tick still runs while no socket has room.
    if (poll(pfds.data(), pfds.size(), static_cast<int>(left < 100 ? left : 100)) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!(pfds[i].revents & POLLOUT)) continue;
      // POLLOUT doesn't promise room for the whole rest, so a blocking send could wait past the
      // end time.
      ssize_t n = ::send(fds[i], unit.data() + at[i], unit.size() - at[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) continue;
      at[i] += static_cast<size_t>(n);
      if (at[i] == unit.size()) {
        at[i] = 0;
        whole++;
      }
    }
  }
  return whole;
}

bool MessageStream::next(Message* m, int timeout_ms) {
  for (;;) {
    const size_t avail = buf_.size() - off_;
    if (avail >= 12) {
      const size_t len = get32(buf_.data() + off_ + 8) & 0xffffff;
      if (len < 4) return false;
      if (avail >= 8 + len) {
        const uint8_t* h = buf_.data() + off_;
        m->raw.assign(h, h + 8 + len);
        m->type = h[1];
        m->seq = static_cast<uint16_t>(h[2] << 8 | h[3]);
        m->peer = get32(h + 4);
        m->body.assign(m->raw.begin() + 8, m->raw.end());
        off_ += 8 + len;
        return true;
      }
    }
    // Reached only when no whole message is left, so one erase serves all the messages of a read.
    if (off_) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(off_));
      off_ = 0;
    }
    if (!readableWithin(fd_, timeout_ms)) return false;
    const size_t have = buf_.size();
    // Makes room for a full read, then trims to what arrived. A partial message stays buffered
    // after a time-out, and a later call completes it.
    buf_.resize(have + 65536);
    ssize_t n = ::read(fd_, buf_.data() + have, 65536);
    buf_.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
}

uint32_t add_object(RawClient& c, uint16_t seq, const Bytes& attrs, uint32_t* type) {
  Message data, status;
  if (!c.send(msg(6, seq, 0, attrs)) || !c.read(&data) || data.type != 2 || data.seq != seq) return 0;
  // The STATUS after the DATA is read too, so it isn't left for the caller's next read.
  if (!c.read(&status) || status.type != 1 || status.get_u32(1) != 0) return 0;
  if (type) *type = data.get_u32(5);
  return data.get_u32(3);
}

int status_of(RawClient& c, const Bytes& request) {
  if (!c.send(request)) return -1;
  Message m;
  // Skips other messages, such as DATA, and takes the first STATUS whatever its seq, so no earlier
  // STATUS may still be pending.
  while (c.read(&m))
    if (m.type == 1) return static_cast<int>(m.get_u32(1));
  return -1;
}

}  // namespace test
}  // namespace vyn
