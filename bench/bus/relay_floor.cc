// Relay floor for the bus benchmark: relay and echo processes over unix
// socket pairs, speaking the bus's own framing (8-byte header, then a body
// whose first word holds its length).
#include "relay_floor.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <arpa/inet.h>

namespace vyn::bench {
namespace {

// Provides a client, a relay and an echo process joined by two socket pairs, so that a call
// crosses the same number of sockets as one through a bus daemon. call() builds an INVOKE frame
// and writes it; runRelay passes whole frames on; runEcho answers with DATA and STATUS, which come
// back through the relay to readFrame. Each side buffers its stream and uses frameSize to find
// where a frame ends. Only one request is under way at a time, which lets every process use plain
// blocking writes.
constexpr size_t kHeader = 8;        // type, seq, peer
constexpr size_t kMinBuffer = 65536;  // read step, as the bus client's
constexpr uint8_t kStatus = 1, kData = 2, kInvoke = 5;
constexpr unsigned kAttrStatus = 1, kAttrObjId = 3, kAttrMethod = 4, kAttrData = 7;

uint32_t getBe32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

void putBe32(uint8_t *p, uint32_t v) {
    v = htonl(v);
    memcpy(p, &v, 4);
}

// Attributes start on 4-byte boundaries, while their length fields leave the padding out: 9
// becomes 12, and 12 stays 12.
size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// Bytes of the whole frame at p (header + body), 0 while the 12 first
// bytes are not all there.
size_t frameSize(const uint8_t *p, size_t have) {
    if (have < kHeader + 4)
        return 0;
    // The low 24 bits are the length, which counts its own 4-byte word but not the header: a body
    // length of 20 makes a 28-byte frame.
    return kHeader + (getBe32(p + kHeader) & 0xffffffu);
}

// Resumes after short writes by editing the caller's iovec array. With pieces of 20 and 24 bytes
// and 30 written, the first is dropped and the second moves on by 10, leaving 14. Empty pieces are
// dropped too.
bool writeAll(int fd, iovec *iov, int n) {
    while (n > 0) {
        ssize_t w = writev(fd, iov, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        while (n > 0 && (size_t)w >= iov->iov_len) {
            w -= (ssize_t)iov->iov_len;
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = (uint8_t *)iov->iov_base + w;
            iov->iov_len -= (size_t)w;
        }
    }
    return true;
}

// Receive side of one socket: bytes accumulate until whole frames are there.
struct Input {
    std::vector<uint8_t> buf = std::vector<uint8_t>(kMinBuffer);
    size_t len = 0;

    // One read; false on end of stream or error.
    bool fill(int fd) {
        // Grows the buffer once the frame's length is known. Callers drain and consume between
        // reads, so what remains is less than a frame and there is always room to read; a
        // zero-byte read would look like end of stream.
        size_t need = frameSize(buf.data(), len);
        if (need > buf.size())
            buf.resize(need);
        ssize_t n;
        do {
            n = read(fd, buf.data() + len, buf.size() - len);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        len += (size_t)n;
        return true;
    }
    // Calls fn(frame, size) for each complete frame, then (when `consume`)
    // keeps only the rest.
    template <typename Fn> bool drain(Fn fn, bool consume_frames = true) {
        size_t pos = 0;
        for (;;) {
            size_t size = frameSize(buf.data() + pos, len - pos);
            if (!size || size > len - pos)
                break;
            // Stopping here consumes nothing. The frame pointer handed to fn is good only until
            // the next consume() or fill().
            if (!fn(buf.data() + pos, size))
                return false;
            pos += size;
        }
        if (consume_frames)
            consume(pos);
        return true;
    }
    void consume(size_t n) {
        if (n) {
            memmove(buf.data(), buf.data() + n, len - n);
            len -= n;
        }
    }
};

// Forwards the frames from each socket to the other, whole frames only.
[[noreturn]] void runRelay(int a, int b) {
    Input in[2];
    int fds[2] = {a, b};
    for (;;) {
        pollfd pfd[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        for (int i = 0; i < 2; i++) {
            // A hangup also leads to fill(), whose failed read ends the process. It leaves with
            // _exit, so the forked child runs none of the parent's exit handlers and flushes none
            // of its stdio buffers.
            if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (!in[i].fill(fds[i]))
                _exit(0);
            // every complete frame of this read goes out in one write
            size_t first = 0, total = 0;
            // The frames lie back to back, so one iovec covers them. Three 28-byte frames and a
            // 10-byte tail give a write of 84 bytes, after which the tail moves to the front.
            // Consuming waits until the write is done because the iovec points into the buffer.
            in[i].drain([&](const uint8_t *f, size_t n) {
                if (!total)
                    first = (size_t)(f - in[i].buf.data());
                total += n;
                return true;
            }, false);
            iovec iov{in[i].buf.data() + first, total};
            if (total && !writeAll(fds[1 - i], &iov, 1))
                _exit(1);
            in[i].consume(first + total);
        }
    }
}

// Attribute `id` among the body's top-level attributes, or null.
const uint8_t *findAttr(const uint8_t *body, size_t body_len, unsigned id, size_t *raw) {
    // Starts past the body's own length word.
    for (size_t pos = 4; pos + 4 <= body_len;) {
        uint32_t w = getBe32(body + pos);
        size_t len = w & 0xffffffu;
        // A length below 4 could keep the loop from advancing, and one beyond the body would lead
        // reads past its end.
        if (len < 4 || len > body_len - pos)
            return nullptr;
        // The mask drops the top bit, which is a flag and not part of the id. The length returned
        // through raw includes the 4-byte attribute header but no padding.
        if (((w >> 24) & 0x7fu) == id) {
            *raw = len;
            return body + pos;
        }
        pos += pad4(len);
    }
    return nullptr;
}

// Answers each INVOKE like the test object's "echo" / "size": one DATA
// frame and one STATUS frame, written together.
[[noreturn]] void runEcho(int fd) {
    Input in;
    // {"len": N} as a DATA attribute: blobmsg INT32 named "len"
    uint8_t size_data[4 + 16] = {};
    // 20 is this header plus the 16-byte field inside it. The field holds its own header (4), the
    // name with its length, terminator and padding (8), and the value (4), which therefore sits at
    // offset 16.
    putBe32(size_data, (kAttrData << 24) | 20);
    putBe32(size_data + 4, 0x80000000u | (5u << 24) | 16);
    memcpy(size_data + 8, "\0\3len", 5);
    for (;;) {
        if (!in.fill(fd))
            _exit(0);
        if (!in.drain([fd, &size_data](const uint8_t *f, size_t n) {
                const uint8_t *body = f + kHeader;
                size_t data_raw = 0, obj_raw = 0, method_raw = 0;
                const uint8_t *data = findAttr(body, n - kHeader, kAttrData, &data_raw);
                const uint8_t *obj = findAttr(body, n - kHeader, kAttrObjId, &obj_raw);
                const uint8_t *method = findAttr(body, n - kHeader, kAttrMethod, &method_raw);
                // A frame that does not fit ends the echo process. The object attribute must be
                // exactly 8 bytes, as that many are copied into both answers.
                if (f[1] != kInvoke || !data || !obj || obj_raw != 8 || !method)
                    return false;
                // 9 is the attribute header plus "echo" with its terminator; comparing the
                // terminator rules out longer names. Any other method gets the size report.
                bool echo = method_raw >= 9 && !memcmp(method + 4, "echo", 5);

                uint8_t head[kHeader + 4 + 8];
                // Copying the header keeps the request's sequence number, which call() checks.
                memcpy(head, f, kHeader);
                head[1] = kData;
                memcpy(head + kHeader + 4, obj, 8);
                iovec iov[3] = {{head, sizeof(head)}, {}, {}};
                if (echo) {
                    // Points into the receive buffer without a copy; drain() consumes the frame
                    // only after this callback has written it.
                    iov[1] = {(void *)data, pad4(data_raw)};
                } else {
                    putBe32(size_data + 16, (uint32_t)(data_raw - 4));
                    iov[1] = {size_data, sizeof(size_data)};
                }
                putBe32(head + kHeader, (uint32_t)(4 + 8 + iov[1].iov_len));

                // The zero fill supplies the status value, 0 for success. The body is 4 + 8 + 8 =
                // 20 bytes.
                uint8_t status[kHeader + 4 + 8 + 8] = {};
                memcpy(status, f, kHeader);
                status[1] = kStatus;
                putBe32(status + kHeader, 20);
                putBe32(status + kHeader + 4, (kAttrStatus << 24) | 8);
                memcpy(status + kHeader + 12, obj, 8);
                iov[2] = {status, sizeof(status)};
                return writeAll(fd, iov, 3);
            }))
            _exit(1);
    }
}

// The parent gets fork's result, -1 included; the child never returns. It closes the socket ends
// it does not use, since a stray copy would keep the others from seeing end of stream.
pid_t spawn(int keep1, int keep2, const int *close_fds, int n_close, bool relay) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Ends the child even when the parent dies without running the destructor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int i = 0; i < n_close; i++)
        close(close_fds[i]);
    if (relay)
        runRelay(keep1, keep2);
    runEcho(keep1);
}

}  // namespace

RelayFloor::~RelayFloor() {
    if (fd_ >= 0)
        close(fd_);
    for (pid_t pid : {relay_, echo_}) {
        // A failed fork leaves -1 here, and kill(-1) would signal every process it may reach.
        // waitpid reaps the child.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
}

bool RelayFloor::start() {
    int client[2], server[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client) < 0)
        return false;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server) < 0) {
        close(client[0]);
        close(client[1]);
        return false;
    }
    // The parent keeps client[0], the relay client[1] and server[0], the echo server[1].
    // Close-on-exec does nothing at a plain fork, so each child is told what to close.
    int for_relay[] = {client[0], server[1]};
    int for_echo[] = {client[0], client[1], server[0]};
    relay_ = spawn(client[1], server[0], for_relay, 2, true);
    echo_ = spawn(server[1], -1, for_echo, 3, false);
    close(client[1]);
    close(server[0]);
    close(server[1]);
    fd_ = client[0];
    in_.resize(kMinBuffer);
    // If one fork failed, the destructor still stops the other child and closes the socket.
    return relay_ > 0 && echo_ > 0;
}

bool RelayFloor::readFrame() {
    // Drops the frame handed out last time, so a frame stays valid until the next call. A STATUS
    // that arrived together with its DATA is then found without another read.
    if (frame_) {
        memmove(in_.data(), in_.data() + frame_, in_len_ - frame_);
        in_len_ -= frame_;
        frame_ = 0;
    }
    for (;;) {
        size_t size = frameSize(in_.data(), in_len_);
        if (size && size <= in_len_) {
            frame_ = size;
            return true;
        }
        if (size > in_.size())
            in_.resize(size);
        ssize_t n = read(fd_, in_.data() + in_len_, in_.size() - in_len_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        in_len_ += (size_t)n;
    }
}

bool RelayFloor::call(uint32_t obj, const char *method, const void *payload, size_t len, bool echo) {
    static const uint8_t zero[4] = {};
    size_t mlen = strlen(method) + 1;
    // For "echo" and 20 payload bytes: 4 + 8 + 12 + 4 + 20 = 48. out_ holds the first 36 bytes of
    // the 56-byte frame, up to the DATA header, and the payload follows from the caller's memory.
    size_t body = 4 + 8 + pad4(4 + mlen) + 4 + pad4(len);
    out_.assign(kHeader + 4 + 8 + pad4(4 + mlen) + 4, 0);
    uint8_t *p = out_.data();
    uint16_t seq = ++seq_;
    p[1] = kInvoke;
    p[2] = (uint8_t)(seq >> 8);
    p[3] = (uint8_t)seq;
    putBe32(p + 4, obj);
    putBe32(p + kHeader, (uint32_t)body);
    putBe32(p + kHeader + 4, (kAttrObjId << 24) | 8);
    putBe32(p + kHeader + 8, obj);
    putBe32(p + kHeader + 12, (kAttrMethod << 24) | (uint32_t)(4 + mlen));
    memcpy(p + kHeader + 16, method, mlen);
    putBe32(p + out_.size() - 4, (kAttrData << 24) | (uint32_t)(4 + len));
    // The last piece pads the payload to 4 bytes, and is empty when its length is already a
    // multiple.
    iovec iov[3] = {{out_.data(), out_.size()}, {(void *)payload, len}, {(void *)zero, pad4(len) - len}};
    if (!writeAll(fd_, iov, 3))
        return false;

    int data_frames = 0;
    for (;;) {
        if (!readFrame())
            return false;
        const uint8_t *f = in_.data();
        if (((f[2] << 8) | f[3]) != seq)
            return false;
        if (f[1] == kStatus)
            break;
        if (f[1] != kData)
            return false;
        size_t data_raw = 0;
        const uint8_t *data = findAttr(f + kHeader, frame_ - kHeader, kAttrData, &data_raw);
        // An echo is checked by its length alone, header included; the bytes are not compared.
        if (!data || (echo && data_raw != 4 + len))
            return false;
        data_frames++;
    }
    return data_frames == 1;
}

}  // namespace vyn::bench
