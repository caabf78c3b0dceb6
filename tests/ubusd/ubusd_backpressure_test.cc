// The bundled daemon loses nothing it accepted for a connected client: a
// queue past its limit holds back the client that fills it instead of
// dropping (upstream's ubusd drops what passes its 1 MiB queue), a client
// that never reads is dropped after the stall time-out, and open invokes
// past the pending cap are answered at once (upstream keeps no cap).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "raw_client.h"
#include "test_util.h"
#include "ubusd_fixture.h"
extern "C" {
#include "ubusmsg.h"
}

namespace vyn {
namespace test {
namespace {

constexpr int kStallSeconds = 3;

// Waits, reading nothing, until the daemon has closed c's connection.
bool hung_up_unread(const RawClient& c, int timeout_ms) {
  struct pollfd pfd = {c.fd(), POLLRDHUP, 0};
  return poll(&pfd, 1, timeout_ms) == 1 && (pfd.revents & (POLLHUP | POLLRDHUP));
}

// A blobmsg string attribute named "x" holding len bytes of text.
Bytes blobmsg_text(size_t len) {
  Bytes a = cat({be32(0x83000000u | uint32_t(4 + 4 + len + 1)), hex("00 01 78 00")});
  a.insert(a.end(), len, 'a');
  a.push_back(0);
  while (a.size() % 4) a.push_back(0);
  return a;
}

class UbusdBackpressure : public ::testing::Test {
 protected:
  UbusdBackpressure() : bus_({"-t", std::to_string(kStallSeconds)}) {}
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    ASSERT_TRUE(server_.connect(bus_.socket_path()));
    obj_ = add_object(server_, 1, attr_str(UBUS_ATTR_OBJPATH, "s"));
    ASSERT_NE(obj_, 0u);
  }
  Bytes invoke(uint16_t seq, const char* method) const {
    return msg(UBUS_MSG_INVOKE, seq, obj_, cat({attr_u32(UBUS_ATTR_OBJID, obj_), attr_str(UBUS_ATTR_METHOD, method)}));
  }
  Bytes reply_status(uint16_t seq, uint32_t caller, uint32_t status) const {
    return msg(UBUS_MSG_STATUS, seq, caller, cat({attr_u32(UBUS_ATTR_STATUS, status), attr_u32(UBUS_ATTR_OBJID, obj_)}));
  }

  UbusdFixture bus_;
  RawClient server_;
  uint32_t obj_ = 0;
};

TEST_F(UbusdBackpressure, ACallerThatNeverReadsHoldsBackOnlyItsServerUntilTheStallTimeOut) {
  RawClient sink, other, good;
  ASSERT_TRUE(sink.connect(bus_.socket_path()));
  ASSERT_TRUE(other.connect(bus_.socket_path()));
  ASSERT_TRUE(good.connect(bus_.socket_path()));
  const long before = residentKiB(bus_.pid());

  ASSERT_TRUE(sink.send(invoke(1, "big")));
  Message in;
  ASSERT_TRUE(server_.read(&in));
  ASSERT_EQ(in.peer, sink.id());
  // 6 MB of answer for a caller that reads none of it: far more than the
  // queue limit and the socket buffers hold, so the server's writes block
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    const Bytes part = msg(UBUS_MSG_DATA, 1, sink.id(),
                           cat({attr_u32(UBUS_ATTR_OBJID, obj_), attr(UBUS_ATTR_DATA, blobmsg_text(60000))}));
    for (int i = 0; i < 100; i++)
      if (!server_.send(part)) return;
    server_.send(reply_status(1, sink.id(), 0));
    written = true;
  });
  // meanwhile another call to the held-back server is deferred, not
  // refused, and the daemon serves everybody else
  ASSERT_TRUE(other.send(invoke(2, "small")));
  EXPECT_TRUE(good.ping_barrier());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long held = residentKiB(bus_.pid());
  if (std::chrono::steady_clock::now() - start < std::chrono::seconds(kStallSeconds - 1)) {
    EXPECT_FALSE(written) << "the server was not held back";
  }
  EXPECT_TRUE(good.ping_barrier());

  // the stall time-out drops the caller that never reads; the server goes on
  EXPECT_TRUE(hung_up_unread(sink, (kStallSeconds + 10) * 1000));
  writer.join();
  EXPECT_TRUE(written);
  ASSERT_TRUE(server_.read(&in));
  EXPECT_EQ(in.seq, 2);
  ASSERT_TRUE(server_.send(reply_status(2, other.id(), 0)));
  Message m;
  ASSERT_TRUE(other.read(&m));
  EXPECT_EQ(m.type, UBUS_MSG_STATUS);
  EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), 0u);
  const long after = residentKiB(bus_.pid());
  std::printf("[ memory   ] daemon %ld KiB before, %ld KiB holding 6 MB for a caller that never reads, "
              "%ld KiB after it was dropped\n", before, held, after);
  // one queue limit and one message past it, some slack for the allocator
  if (!kAddressSanitizer) {
    EXPECT_LT(held - before, 6 * 1024);
    EXPECT_LT(after - before, 6 * 1024);
  }
}

TEST_F(UbusdBackpressure, FiveThousandOpenInvokesOnOneConnectionEachGetAStatus) {
  RawClient caller;
  ASSERT_TRUE(caller.connect(bus_.socket_path()));
  // seq 2..5001, as a caller of "later" with {"ms": 1500} sends them
  const Bytes data = hex("85 00 00 10 00 02 6d 73 00 00 00 00 00 00 05 dc");
  Bytes batch;
  for (int seq = 2; seq <= 5001; seq++) {
    Bytes one = msg(UBUS_MSG_INVOKE, uint16_t(seq), obj_,
                    cat({attr_u32(UBUS_ATTR_OBJID, obj_), attr_str(UBUS_ATTR_METHOD, "later"),
                         attr(UBUS_ATTR_DATA, data)}));
    batch.insert(batch.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(caller.send(batch));
  // the server gets all of them, then answers every one
  Bytes answers;
  for (int seq = 2; seq <= 5001; seq++) {
    Message in;
    ASSERT_TRUE(server_.read(&in));
    ASSERT_EQ(in.seq, seq);
    Bytes one = reply_status(uint16_t(seq), caller.id(), 0);
    answers.insert(answers.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(server_.send(answers));
  std::map<int, uint32_t> status;  // seq -> status
  int duplicates = 0;
  while (status.size() < 5000) {
    Message m;
    ASSERT_TRUE(caller.read(&m)) << status.size() << " statuses came";
    ASSERT_EQ(m.type, UBUS_MSG_STATUS);
    duplicates += !status.emplace(m.seq, m.get_u32(UBUS_ATTR_STATUS)).second;
  }
  EXPECT_EQ(duplicates, 0);
  int answered = 0, refused = 0;
  for (const auto& s : status) {
    answered += s.second == 0;
    refused += s.second == UBUS_STATUS_NO_MEMORY;
  }
  // the 4096 most recent stay open and get their answers; the oldest, past
  // the cap, were told at once
  EXPECT_EQ(answered, 4096);
  EXPECT_EQ(refused, 5000 - 4096);
  EXPECT_EQ(status.begin()->first, 2);
  EXPECT_EQ(status[2], uint32_t(UBUS_STATUS_NO_MEMORY));
  EXPECT_EQ(status[5001], 0u);
  EXPECT_TRUE(caller.ping_barrier());
}

}  // namespace
}  // namespace test
}  // namespace vyn
