// The floor the bus is measured against: the same frames moved by the
// plainest possible relay. A client writes a frame to a relay process, which
// forwards it to an echo process and carries the echo's answer back, over
// unix sockets. The relay runs one poll loop: a read per readable socket,
// then the complete frames of what it holds go out in one write; the echo
// answers each request with its DATA and STATUS frames in one write.
// Neither adds anything of its own to the frames.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyn::bench {

class RelayFloor {
  public:
    RelayFloor() = default;
    ~RelayFloor();
    RelayFloor(const RelayFloor &) = delete;
    RelayFloor &operator=(const RelayFloor &) = delete;

    // Forks the relay and the echo process. False on failure.
    bool start();
    // One request/answer exchange: an INVOKE frame to object `obj` carrying
    // `payload` (blobmsg attributes) as DATA, answered by one DATA frame
    // (the payload back when `echo`, else a 4-byte size report) and one
    // STATUS frame. False when the answer did not come back as expected.
    bool call(uint32_t obj, const char *method, const void *payload, size_t len, bool echo);

  private:
    bool readFrame();

    int fd_ = -1;
    pid_t relay_ = -1, echo_ = -1;
    uint16_t seq_ = 0;
    std::vector<uint8_t> out_;  // the request frame being sent
    std::vector<uint8_t> in_;   // received bytes
    size_t in_len_ = 0;         // bytes valid in in_
    size_t frame_ = 0;          // size of the frame at the front of in_
};

}  // namespace vyn::bench
