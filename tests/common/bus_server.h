// Test helpers that serve bus objects on a daemon's socket: in a forked child
// process (one uloop each, can be killed or exit mid-call) or in a thread of
// the test process (one at a time, since uloop is per process).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <libubus.h>

namespace vyn::test {

// Polls the daemon at socket_path until object is listed, for up to 5 s and
// while alive() holds (a bounded wait for a server to register, not a
// timing check). True when it is listed.
bool waitForObject(const std::string &socket_path, const char *object,
                   const std::function<bool()> &alive);
// The same until object is no longer listed: a server that ended is removed
// when the daemon reads the end of its connection, which may come after the
// server's process is gone. True when it is not listed.
bool waitForObjectGone(const std::string &socket_path, const char *object);

// Value of the top-level INT32 field `name` in a reply payload (the blobmsg
// attributes of a DATA message), or -1 when there is none.
int64_t replyField(const std::vector<uint8_t> &payload, const char *name);

// Adds objects to a freshly connected server context; false = failure.
using BusSetup = std::function<bool(ubus_context *ctx)>;

// Publishes the shared test object at path. Its methods (arguments as blobmsg):
//   echo            one DATA reply with the arguments unchanged
//   parts {n}       n replies {"i": 0..n-1}, in order
//   defer {ms}      reply {"deferred": 1} and status 0 after ms, from a timer
//   never           defers and never answers
//   status {code}   no reply, returns code
//   size            one reply {"len": bytes of the arguments}
//   exit            ends the serving process at once (child processes only)
// The object stays valid for the rest of the process.
bool addTestObject(ubus_context *ctx, const char *path);

// Serves in a forked child connected to socket_path. The constructor returns
// once setup has run in the child (or failed; see ok()). The destructor
// stops the child (SIGTERM, SIGKILL after 2 s); the child also dies with the
// test process.
class BusServerProcess {
  public:
    BusServerProcess(std::string socket_path, BusSetup setup);
    ~BusServerProcess();
    BusServerProcess(const BusServerProcess &) = delete;
    BusServerProcess &operator=(const BusServerProcess &) = delete;

    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    // Stops the child and waits for it; safe to repeat.
    void stop();
    // Waits up to timeout_ms for the child to end by itself.
    bool waitExit(int timeout_ms);

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Serves in a thread of this process with its own context. Only one
// BusServerThread may exist at a time, and the test thread must not run
// uloop meanwhile. Its synchronous client calls are fine.
class BusServerThread {
  public:
    BusServerThread(std::string socket_path, BusSetup setup);
    ~BusServerThread();
    BusServerThread(const BusServerThread &) = delete;
    BusServerThread &operator=(const BusServerThread &) = delete;

    bool ok() const { return ok_; }
    void stop();

  private:
    void run(std::string socket_path, BusSetup setup);

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> state_{0};  // 0 starting, 1 serving, -1 failed
    bool ok_ = false;
};

}  // namespace vyn::test
