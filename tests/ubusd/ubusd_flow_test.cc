// The bundled daemon's memory under clients that push for 10 s and never
// read (each test is a ctest entry of its own, run in parallel), and a
// bundled libubus client pipelining fire-and-forget calls through it.
// Upstream's ubusd drops what passes a client's 1 MiB queue instead. Last,
// the bound on the calls a bundled libubus server holds while it waits in a
// synchronous call of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bus_server.h"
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

// sync.srv: "start" waits 4 s in a synchronous call of sync.never's method
// "never" (which never answers); "m" answers at once.
int onStart(ubus_context* ctx, ubus_object*, ubus_request_data*, const char*, blob_attr*) {
  uint32_t id = 0;
  if (ubus_lookup_id(ctx, "sync.never", &id) != 0) return UBUS_STATUS_NOT_FOUND;
  blob_buf b{};
  blob_buf_init(&b, 0);
  ubus_invoke(ctx, id, "never", b.head, nullptr, nullptr, 4000);
  blob_buf_free(&b);
  return 0;
}

int onM(ubus_context*, ubus_object*, ubus_request_data*, const char*, blob_attr*) { return 0; }

bool addSyncServer(ubus_context* ctx) {
  static const ubus_method methods[] = {UBUS_METHOD_NOARG("start", onStart), UBUS_METHOD_NOARG("m", onM)};
  static ubus_object_type type = UBUS_OBJECT_TYPE("sync.srv", methods);
  static ubus_object obj{};
  obj.name = "sync.srv";
  obj.type = &type;
  obj.methods = methods;
  obj.n_methods = 2;
  return ubus_add_object(ctx, &obj) == 0;
}

// 24 MB of calls arrive while the server waits in a synchronous call: it
// holds 8 MiB of them, answers the rest at once with NO_MEMORY, and serves
// those it held when its call returns; every call gets one answer.
// Upstream's libubus holds every call, however many come.
TEST_F(UbusdFlow, CallsArrivingDuringASynchronousCallAreHeldUpToABound) {
  constexpr int kCalls = 400;  // of 60 KB each
  constexpr long kHeldBoundKiB = 8 * 1024;
  constexpr long kOverheadKiB = 4 * 1024;  // the receive buffer, the allocator's slack
  BusServerProcess never(bus_.socket_path(), [](ubus_context* c) { return addTestObject(c, "sync.never"); });
  BusServerProcess server(bus_.socket_path(), addSyncServer);
  ASSERT_TRUE(never.ok() && server.ok());
  ASSERT_TRUE(waitForObject(bus_.socket_path(), "sync.srv", [] { return true; }));
  ubus_context* ctx = ubus_connect(bus_.socket_path().c_str());
  ASSERT_NE(ctx, nullptr);
  uint32_t obj = 0;
  ASSERT_EQ(ubus_lookup_id(ctx, "sync.srv", &obj), 0);
  ubus_free(ctx);
  RawClient caller;
  ASSERT_TRUE(caller.connect(bus_.socket_path()));
  const Bytes table = blobmsg_text(0);
  std::vector<int> statuses;
  std::thread reader([&] {
    MessageStream in(caller.fd());
    Message m;
    while (statuses.size() < size_t{kCalls} && in.next(&m, 10000)) {
      if (m.type == UBUS_MSG_STATUS && m.seq >= 2) statuses.push_back(int(m.get_u32(UBUS_ATTR_STATUS)));
    }
  });
  const long before = residentKiB(server.pid());
  long peak = before;
  ASSERT_TRUE(caller.send(invoke_of(obj, 1, "start", table)));
  const Bytes text = blobmsg_text(60000);
  for (int i = 0; i < kCalls; i++) {
    ASSERT_TRUE(caller.send(invoke_of(obj, uint16_t(2 + i), "m", text)));
    if (i % 20 == 0) peak = std::max(peak, residentKiB(server.pid()));
  }
  peak = std::max(peak, residentKiB(server.pid()));
  reader.join();
  const auto refused = std::count(statuses.begin(), statuses.end(), int(UBUS_STATUS_NO_MEMORY));
  const auto served = std::count(statuses.begin(), statuses.end(), 0);
  std::printf("[ memory   ] server in a synchronous call: %ld KiB before, at most %ld KiB; %ld calls held "
              "and served, %ld refused\n",
              before, peak, long(served), long(refused));
  ASSERT_EQ(statuses.size(), size_t{kCalls});
  EXPECT_EQ(served + refused, kCalls);
  EXPECT_GT(refused, 0);
  EXPECT_GT(served, 0);
  if (residentSizeIsTheProgram()) {
    EXPECT_LT(peak - before, kHeldBoundKiB + kOverheadKiB);
  }
}

}  // namespace
}  // namespace test
}  // namespace vyn
