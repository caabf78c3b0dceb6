// The bundled daemon's memory under clients that push for 10 s and never
// read (each test is a ctest entry of its own, run in parallel), and a
// bundled libubus client pipelining fire-and-forget calls through it.
// Upstream's ubusd drops what passes a client's 1 MiB queue instead.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "test_util.h"
#include "ubusd_fixture.h"
extern "C" {
#include <libubus.h>
}

namespace vyn {
namespace test {
namespace {

constexpr int kPushMs = 10000;
constexpr long kDaemonBoundKiB = 64 * 1024;



class UbusdFlow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }
  // Pushes unit on fds for kPushMs; how much the daemon's resident size
  // grew at the most (under emulation it includes the emulator's own).
  long push_and_watch(const std::vector<int>& fds, const Bytes& unit, const char* what) {
    const long before = residentKiB(bus_.pid());
    long peak = before;
    const size_t sent = push_for(fds, unit, kPushMs, [&] { peak = std::max(peak, residentKiB(bus_.pid())); });
    peak = std::max(peak, residentKiB(bus_.pid()));
    std::printf("[ memory   ] %s: %zu messages of %zu bytes in %d s, daemon %ld KiB before, at most %ld KiB\n",
                what, sent, unit.size(), kPushMs / 1000, before, peak);
    return peak - before;
  }
  uint32_t publish(RawClient& c, const char* path) {
    const uint32_t id =
        add_object(c, 1, cat({attr_str(UBUS_ATTR_OBJPATH, path), attr(UBUS_ATTR_SIGNATURE, hex("82 00 00 08 00 01 6d 00"))}));
    EXPECT_NE(id, 0u);
    return id;
  }

  UbusdFixture bus_;
};

// Each calls the other's object with 60 KB and reads nothing: each is held
// back on the other, which the hard bound breaks.
TEST_F(UbusdFlow, TwoClientsFloodingEachOtherWithoutReading) {
  RawClient a, b;
  ASSERT_TRUE(a.connect(bus_.socket_path()));
  ASSERT_TRUE(b.connect(bus_.socket_path()));
  const uint32_t a_obj = publish(a, "cyc.a"), b_obj = publish(b, "cyc.b");
  const Bytes data = blobmsg_text(60000);
  std::thread other([&] { push_for({b.fd()}, invoke_of(a_obj, 1, "m", data), kPushMs); });
  const long growth = push_and_watch({a.fd()}, invoke_of(b_obj, 1, "m", data), "two clients in a cycle");
  other.join();
  if (!kAddressSanitizer) {
    EXPECT_LT(growth, kDaemonBoundKiB);
  }
}

// X holds itself back on its own answers (PINGs it never reads); then a
// caller sends it 900 KB calls, which are refused with NO_MEMORY.
TEST_F(UbusdFlow, CallsOfADestinationHeldOnItsOwnAnswers) {
  RawClient x, caller;
  ASSERT_TRUE(x.connect(bus_.socket_path()));
  ASSERT_TRUE(caller.connect(bus_.socket_path()));
  const uint32_t x_obj = publish(x, "self.held");
  push_for({x.fd()}, msg(UBUS_MSG_PING, 1, 0, {}), 500);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread reader([&] {
    MessageStream in(caller.fd());
    Message m;
    while (!stop)
      if (in.next(&m, 100) && m.type == UBUS_MSG_STATUS && m.get_u32(UBUS_ATTR_STATUS) == UBUS_STATUS_NO_MEMORY)
        refused++;
  });
  const long growth =
      push_and_watch({caller.fd()}, invoke_of(x_obj, 1, "m", blobmsg_text(900000)), "calls of a self-held client");
  stop = true;
  reader.join();
  EXPECT_GT(refused, 0);
  if (!kAddressSanitizer) {
    EXPECT_LT(growth, kDaemonBoundKiB);
  }
}

TEST_F(UbusdFlow, SixteenClientsOfNeverReadPings) {
  std::vector<RawClient> clients(16);
  std::vector<int> fds;
  for (auto& c : clients) {
    ASSERT_TRUE(c.connect(bus_.socket_path()));
    fds.push_back(c.fd());
  }
  Bytes pings;
  for (int i = 0; i < 1000; i++) {
    const Bytes one = msg(UBUS_MSG_PING, uint16_t(i), 0, {});
    pings.insert(pings.end(), one.begin(), one.end());
  }
  const long growth = push_and_watch(fds, pings, "16 clients of PINGs never read");
  if (!kAddressSanitizer) {
    EXPECT_LT(growth, kDaemonBoundKiB);
  }
}

// Fire-and-forget calls (sent, then aborted) through the bundled libubus:
// it reads and drops their answers while its writes wait, so the daemon,
// which holds a client back on its own queue, never waits for it forever.
TEST_F(UbusdFlow, ALibubusClientPipeliningFireAndForgetCalls) {
  constexpr int kCalls = 400000;
  RawClient server;
  ASSERT_TRUE(server.connect(bus_.socket_path()));
  const uint32_t obj = publish(server, "pipe");
  std::atomic<int> served{0};
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    MessageStream in(server.fd());
    Message m;
    Bytes out;
    while (!stop) {
      if (!in.next(&m, 20)) {
        if (!out.empty() && !server.send(out)) return;
        out.clear();
        continue;
      }
      if (m.type != UBUS_MSG_INVOKE) continue;
      served++;
      const Bytes status =
          msg(UBUS_MSG_STATUS, m.seq, m.peer, cat({attr_u32(UBUS_ATTR_STATUS, 0), attr_u32(UBUS_ATTR_OBJID, obj)}));
      out.insert(out.end(), status.begin(), status.end());
      if (out.size() > 32768) {
        if (!server.send(out)) return;
        out.clear();
      }
    }
  });
  ubus_context* ctx = ubus_connect(bus_.socket_path().c_str());
  ASSERT_NE(ctx, nullptr);
  const long before = residentKiB(bus_.pid());
  long peak = before;
  const auto t0 = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < kCalls; sent++) {
    ubus_request req;
    if (ubus_invoke_async(ctx, obj, "m", nullptr, &req) != 0) break;
    ubus_abort_request(ctx, &req);
    if (sent % 20000 == 0) peak = std::max(peak, residentKiB(bus_.pid()));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(sent, kCalls);
  EXPECT_FALSE(ctx->sock.eof);
  for (int i = 0; i < 3000 && served < sent; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(served, sent) << "calls lost";
  peak = std::max(peak, residentKiB(bus_.pid()));
  std::printf("[ flow     ] %d fire-and-forget calls in %.2f s (%.0f/s); daemon %ld KiB before, at most %ld KiB\n",
              sent, secs, sent / secs, before, peak);
  if (!kAddressSanitizer) {
    EXPECT_LT(peak - before, kDaemonBoundKiB);
  }
  // the connection still serves synchronous calls
  uint32_t id = 0;
  EXPECT_EQ(ubus_lookup_id(ctx, "pipe", &id), 0);
  EXPECT_EQ(id, obj);
  ubus_free(ctx);
  stop = true;
  shutdown(server.fd(), SHUT_RDWR);
  serving.join();
}

}  // namespace
}  // namespace test
}  // namespace vyn
