// The bundled daemon's flow control: a client that does not keep up loses
// its own traffic, with a status it can see; it holds nobody else back for
// long, and its queue stays within its limit. Upstream's ubusd drops what
// passes its 1 MiB queue without a word, keeps no cap on open invokes, and
// allocates a body at the size its header announces.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "test_util.h"
#include "ubusd_fixture.h"
extern "C" {
#include "ubusmsg.h"
}

namespace vyn {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStallSeconds = 3;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}



// Reads c's messages until the answer of a PING sent now: true when the
// connection still works.
bool reachable(RawClient& c) {
  const uint16_t seq = 0xfeed;
  if (!c.send(msg(UBUS_MSG_PING, seq, 0, {}))) return false;
  MessageStream in(c.fd());
  Message m;
  while (in.next(&m))
    if (m.type == UBUS_MSG_STATUS && m.seq == seq) return true;
  return false;
}

// What the process has allocated (heap and anonymous maps), in KiB: unlike
// its resident size, this counts memory allocated but not yet touched.
long allocatedKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmData:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

// The value of percentile q of the samples (sorted in place).
double percentile(std::vector<double>* v, double q) {
  if (v->empty()) return 0;
  std::sort(v->begin(), v->end());
  return (*v)[std::min(v->size() - 1, static_cast<size_t>(q * static_cast<double>(v->size())))];
}

class UbusdBackpressure : public ::testing::Test {
 protected:
  explicit UbusdBackpressure(std::vector<std::string> args = {"-t", std::to_string(kStallSeconds)},
                             bool start_now = true)
      : bus_(std::move(args), start_now) {}
  void SetUp() override {
    ASSERT_TRUE(bus_.start()) << bus_.error();
    ASSERT_TRUE(server_.connect(bus_.socket_path()));
    obj_ = add_object(server_, 1, attr_str(UBUS_ATTR_OBJPATH, "s"));
    ASSERT_NE(obj_, 0u);
  }
  Bytes invoke(uint16_t seq, const char* method) const { return invoke_of(obj_, seq, method); }
  Bytes reply_status(uint16_t seq, uint32_t caller, uint32_t status, uint32_t obj = 0) const {
    return msg(UBUS_MSG_STATUS, seq, caller,
               cat({attr_u32(UBUS_ATTR_STATUS, status), attr_u32(UBUS_ATTR_OBJID, obj ? obj : obj_)}));
  }
  Bytes reply_data(uint16_t seq, uint32_t caller, const Bytes& data, uint32_t obj = 0) const {
    return msg(UBUS_MSG_DATA, seq, caller, cat({attr_u32(UBUS_ATTR_OBJID, obj ? obj : obj_), attr(UBUS_ATTR_DATA, data)}));
  }
  // Serves server_ in a thread until stop_: "echo" gets one small DATA and
  // STATUS 0, "big" gets big_parts_ DATA of big_size_ bytes, then STATUS 0;
  // anything else stays unanswered.
  void serve() {
    server_thread_ = std::thread([this] {
      MessageStream in(server_.fd());
      const Bytes small = blobmsg_text(16), part = blobmsg_text(big_size_);
      while (!stop_) {
        Message m;
        if (!in.next(&m, 100)) continue;
        if (m.type != UBUS_MSG_INVOKE) continue;
        const Bytes method = m.get(UBUS_ATTR_METHOD);
        const std::string name(method.begin(), std::find(method.begin(), method.end(), 0));
        const uint32_t to = m.get_u32(UBUS_ATTR_OBJID);
        if (name == "echo") {
          if (!server_.send(cat({reply_data(m.seq, m.peer, small, to), reply_status(m.seq, m.peer, 0, to)}))) return;
        } else if (name == "big") {
          const Bytes one = reply_data(m.seq, m.peer, part, to);
          for (int i = 0; i < big_parts_ && !stop_; i++)
            if (!server_.send(one)) return;
          if (!server_.send(reply_status(m.seq, m.peer, 0, to))) return;
          big_answered_ = true;
        }
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (server_thread_.joinable()) {
      shutdown(server_.fd(), SHUT_RDWR);
      server_thread_.join();
    }
  }
  struct Latency {
    int timeouts = 0;
    double p50 = 0, p99 = 0, max = 0;
  };
  // n calls of obj's "echo" (0: obj_) one after the other, each given timeout_ms.
  Latency echo_calls(RawClient& c, int n, int timeout_ms, uint32_t obj = 0) {
    Latency out;
    std::vector<double> ms;
    MessageStream in(c.fd());
    for (int i = 0; i < n; i++) {
      const uint16_t seq = static_cast<uint16_t>(100 + i);
      const auto t0 = Clock::now();
      EXPECT_TRUE(c.send(invoke_of(obj ? obj : obj_, seq, "echo")));
      Message m;
      bool done = false;
      while (!done && in.next(&m, timeout_ms))
        done = m.type == UBUS_MSG_STATUS && m.seq == seq;
      if (!done) {
        out.timeouts++;
        continue;
      }
      ms.push_back(ms_since(t0));
    }
    out.p50 = percentile(&ms, 0.50);
    out.p99 = percentile(&ms, 0.99);
    out.max = ms.empty() ? 0 : ms.back();
    return out;
  }

  UbusdFixture bus_;
  RawClient server_;
  uint32_t obj_ = 0;
  int big_parts_ = 100;
  size_t big_size_ = 60000;
  std::atomic<bool> stop_{false}, big_answered_{false};
  std::thread server_thread_;
};

// Its answer is refused past the queue's limit: the call ends with
// NO_MEMORY after the parts that fit, never with 0, and the server is held
// back only briefly, so its other callers are served meanwhile.
TEST_F(UbusdBackpressure, ACallerThatNeverReadsLosesItsAnswerAndTheServerGoesOn) {
  RawClient sink, other;
  ASSERT_TRUE(sink.connect(bus_.socket_path()));
  ASSERT_TRUE(other.connect(bus_.socket_path()));
  const long before = residentKiB(bus_.pid());
  serve();
  const auto start = Clock::now();
  ASSERT_TRUE(sink.send(invoke(1, "big")));  // 6 MB of answer
  ASSERT_TRUE(other.send(invoke(2, "echo")));
  Message m;
  do {
    ASSERT_TRUE(other.read(&m));
  } while (m.type != UBUS_MSG_STATUS);
  EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), 0u);
  const double other_ms = ms_since(start);
  // generous: the hold is UBUSD_HOLD_MS (50 ms); the stall time-out is 3 s
  for (int i = 0; i < 200 && !big_answered_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(big_answered_) << "the server was held back";
  const long held = residentKiB(bus_.pid());

  // the caller is kept; what it finds: parts, then NO_MEMORY for the call
  MessageStream in(sink.fd());
  int parts = 0;
  for (;;) {
    ASSERT_TRUE(in.next(&m));
    if (m.type == UBUS_MSG_DATA) {
      parts++;
      continue;
    }
    ASSERT_EQ(m.type, UBUS_MSG_STATUS);
    EXPECT_EQ(m.seq, 1);
    EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), uint32_t(UBUS_STATUS_NO_MEMORY));
    break;
  }
  EXPECT_LT(parts, 100);
  EXPECT_TRUE(reachable(sink));
  std::printf("[ flow     ] other caller answered after %.1f ms; the sink got %d of 100 parts, then "
              "NO_MEMORY; daemon %ld KiB before, %ld KiB holding its queue\n",
              other_ms, parts, before, held);
  if (!kAddressSanitizer) {
    EXPECT_LT(held - before, 6 * 1024);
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

// The limit counts what a queued message costs, not its bytes: 70,000 calls
// nobody answers, from a caller that reads nothing, leave the daemon with
// a bounded queue of NO_MEMORY answers (20 bytes each on the wire).
TEST_F(UbusdBackpressure, AbandonedInvokesOfACallerThatNeverReadsCostBoundedMemory) {
  RawClient caller;
  ASSERT_TRUE(caller.connect(bus_.socket_path()));
  serve();  // reads the calls, answers none of them
  const long before = residentKiB(bus_.pid());
  Bytes batch;
  for (int i = 0; i < 70000; i++) {
    const Bytes one = invoke(static_cast<uint16_t>(i), "never");
    batch.insert(batch.end(), one.begin(), one.end());
  }
  long peak = 0;
  push_for({caller.fd()}, batch, 1500, [&] { peak = std::max(peak, residentKiB(bus_.pid())); });
  peak = std::max(peak, residentKiB(bus_.pid()));
  std::printf("[ memory   ] daemon %ld KiB before, at most %ld KiB while a caller that never reads "
              "sent calls nobody answers\n", before, peak);
  if (!kAddressSanitizer) {
    EXPECT_LT(peak - before, 8 * 1024);
  }
  // what it finds when it reads: its oldest calls, past the cap, refused
  MessageStream in(caller.fd());
  for (int i = 0; i < 1000; i++) {
    Message m;
    ASSERT_TRUE(in.next(&m));
    ASSERT_EQ(m.type, UBUS_MSG_STATUS);
    ASSERT_EQ(m.seq, i);
    ASSERT_EQ(m.get_u32(UBUS_ATTR_STATUS), uint32_t(UBUS_STATUS_NO_MEMORY));
  }
}

// B is held back on A, which reads nothing, and leaves: A kept nobody
// waiting and stays connected past the stall time-out.
TEST_F(UbusdBackpressure, ADestinationIsNotDroppedWhenItsHeldSenderLeaves) {
  RawClient a;
  ASSERT_TRUE(a.connect(bus_.socket_path()));
  const uint32_t a_obj = add_object(a, 1, attr_str(UBUS_ATTR_OBJPATH, "a"));
  ASSERT_NE(a_obj, 0u);
  {
    RawClient b;
    ASSERT_TRUE(b.connect(bus_.socket_path()));
    push_for({b.fd()}, invoke_of(a_obj, 1, "m", blobmsg_text(60000)), 300);
  }
  std::this_thread::sleep_for(std::chrono::seconds(kStallSeconds + 1));
  EXPECT_TRUE(reachable(a));
}

// A reads 64 KiB a second; C sends it 4 MB and is held back on it while B
// sends C as much and waits for C. The
// hold ends within its bound, C's write goes through (C then reads, as a
// client blocked in a write does once it returns), and nobody is dropped.
TEST_F(UbusdBackpressure, AClientHeldBackOnASlowReaderIsNeverDropped) {
  RawClient a, b, c;
  ASSERT_TRUE(a.connect(bus_.socket_path()));
  ASSERT_TRUE(b.connect(bus_.socket_path()));
  ASSERT_TRUE(c.connect(bus_.socket_path()));
  const uint32_t a_obj = add_object(a, 1, attr_str(UBUS_ATTR_OBJPATH, "a"));
  const uint32_t c_obj = add_object(c, 1, attr_str(UBUS_ATTR_OBJPATH, "c"));
  ASSERT_NE(a_obj, 0u);
  ASSERT_NE(c_obj, 0u);
  std::atomic<bool> stop{false}, a_closed{false}, c_closed{false};
  std::thread slow([&] {
    uint8_t buf[65536];
    while (!stop) {
      if (readableWithin(a.fd(), 100)) {
        if (::read(a.fd(), buf, sizeof(buf)) <= 0) {
          a_closed = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
  });
  // more than the queue's limit and the socket buffers hold
  Bytes to_a, to_c;
  for (int i = 0; i < 66; i++) {
    const Bytes one_a = invoke_of(a_obj, static_cast<uint16_t>(i), "m", blobmsg_text(60000));
    const Bytes one_c = invoke_of(c_obj, static_cast<uint16_t>(i), "m", blobmsg_text(60000));
    to_a.insert(to_a.end(), one_a.begin(), one_a.end());
    to_c.insert(to_c.end(), one_c.begin(), one_c.end());
  }
  double c_write_ms = -1;
  std::thread c_side([&] {
    const auto t0 = Clock::now();
    if (!c.send(to_a)) return;
    c_write_ms = ms_since(t0);
    uint8_t buf[65536];
    while (!stop) {
      if (readableWithin(c.fd(), 100) && ::read(c.fd(), buf, sizeof(buf)) <= 0) {
        c_closed = true;
        return;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread b_side([&] { b.send(to_c); });
  std::this_thread::sleep_for(std::chrono::milliseconds(kStallSeconds * 1000 + 1500));
  EXPECT_FALSE(c_closed) << "the client held back was dropped";
  EXPECT_FALSE(a_closed);
  stop = true;
  slow.join();
  c_side.join();
  shutdown(b.fd(), SHUT_RDWR);
  b_side.join();
  std::printf("[ flow     ] C's 4 MB to the slow reader were taken in %.1f ms\n", c_write_ms);
  EXPECT_GE(c_write_ms, 0) << "C's write never went through";
}

// A connection that announces a large body and sends little of it costs
// what it sent; stalled for the time-out, it is dropped.
TEST_F(UbusdBackpressure, PartialMessagesCostWhatArrivedAndAreDroppedWhenStalled) {
  constexpr int kConnections = 200;
  const long before = allocatedKiB(bus_.pid());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; i++) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->connect(bus_.socket_path()));
    // a LOOKUP announcing a body of 1 MiB - 16, and its first 16 bytes
    ASSERT_TRUE(clients.back()->send(cat({header(UBUS_MSG_LOOKUP, 1, 0), be32(0x000ffff0), Bytes(12, 0)})));
  }
  RawClient good;
  ASSERT_TRUE(good.connect(bus_.socket_path()));
  EXPECT_TRUE(good.ping_barrier());
  const long held = allocatedKiB(bus_.pid());
  std::printf("[ memory   ] daemon allocated %ld KiB before, %ld KiB with %d partial 1 MiB messages\n", before,
              held, kConnections);
  if (!kAddressSanitizer) {
    EXPECT_LT(held - before, 8 * 1024);
  }
  const auto t0 = Clock::now();
  for (auto& c : clients) EXPECT_TRUE(c->wait_closed((kStallSeconds + 5) * 1000));
  EXPECT_GE(ms_since(t0), (kStallSeconds - 1) * 1000.0);
  EXPECT_TRUE(good.ping_barrier());
}

// An innocent client's calls while another caller of the same server
// never reads its 20 MB answer, or reads it at 64 KiB a second: none times
// out; the latency figures are reported.
TEST_F(UbusdBackpressure, AnotherCallersSlownessDoesNotStallASharedServer) {
  big_parts_ = 5000;
  big_size_ = 4000;
  serve();
  RawClient innocent;
  ASSERT_TRUE(innocent.connect(bus_.socket_path()));
  const Latency idle = echo_calls(innocent, 1000, 5000);
  EXPECT_EQ(idle.timeouts, 0);
  for (bool reads_slowly : {false, true}) {
    SCOPED_TRACE(reads_slowly ? "slow reader" : "never reads");
    RawClient hostile;
    ASSERT_TRUE(hostile.connect(bus_.socket_path()));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      uint8_t buf[65536];
      while (reads_slowly && !stop) {
        if (readableWithin(hostile.fd(), 100)) {
          if (::read(hostile.fd(), buf, sizeof(buf)) <= 0) return;
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      }
    });
    big_answered_ = false;
    ASSERT_TRUE(hostile.send(invoke(1, "big")));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Latency busy = echo_calls(innocent, 1000, 5000);
    EXPECT_EQ(busy.timeouts, 0);
    std::printf("[ latency  ] %s: echo p50 %.2f ms, p99 %.2f ms, max %.1f ms (idle p50 %.2f, p99 %.2f, "
                "max %.1f ms); %d time-outs of 1000\n",
                reads_slowly ? "beside a caller reading at 64 KiB/s" : "beside a caller that never reads",
                busy.p50, busy.p99, busy.max, idle.p50, idle.p99, idle.max, busy.timeouts);
    stop = true;
    reader.join();
  }
}

// The same across the ACL: nobody, granted only "acl.obj" "big", sends
// 30,000 calls of it and reads nothing; root's calls of another object of
// the same server connection go on.
constexpr char kAclRules[] = R"({ "user": "nobody", "access": { "acl.obj": { "methods": [ "big" ] } } })";

class UbusdBackpressureAcl : public UbusdBackpressure {
 protected:
  UbusdBackpressureAcl() : UbusdBackpressure({"-A", acl_dir(), "-m", "0666"}, false) {}
  static std::string acl_dir() {
    static std::string dir = [] {
      char templ[] = "/tmp/vyn-flow-acl-XXXXXX";
      std::string d = mkdtemp(templ) ? templ : "";
      if (!d.empty()) {
        chmod(d.c_str(), 0755);
        std::ofstream(d + "/10-nobody.json") << kAclRules;
        chmod((d + "/10-nobody.json").c_str(), 0644);
      }
      return d;
    }();
    return dir;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs a client as user nobody: run as root";
    struct passwd* pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody on this system";
    nobody_ = *pw;
    chmod(bus_.dir().c_str(), 0755);
    UbusdBackpressure::SetUp();
  }
  void TearDown() override {
    UbusdBackpressure::TearDown();
    unlink((acl_dir() + "/10-nobody.json").c_str());
    rmdir(acl_dir().c_str());
  }
  struct passwd nobody_ = {};
};

TEST_F(UbusdBackpressureAcl, ACallerAllowedOneMethodCannotStallTheServersOtherObjects) {
  big_parts_ = 1;
  big_size_ = 4000;
  const uint32_t acl_obj = add_object(server_, 2, attr_str(UBUS_ATTR_OBJPATH, "acl.obj"));
  const uint32_t other_obj = add_object(server_, 3, attr_str(UBUS_ATTR_OBJPATH, "other"));
  ASSERT_NE(acl_obj, 0u);
  ASSERT_NE(other_obj, 0u);
  serve();
  RawClient root;
  ASSERT_TRUE(root.connect(bus_.socket_path()));
  const Latency idle = echo_calls(root, 1000, 3000, other_obj);
  Bytes calls;
  for (int i = 0; i < 30000; i++) {
    const Bytes one = invoke_of(acl_obj, static_cast<uint16_t>(i), "big");
    calls.insert(calls.end(), one.begin(), one.end());
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    RawClient c;
    if (setgid(nobody_.pw_gid) < 0 || setuid(nobody_.pw_uid) < 0 || !c.connect(bus_.socket_path())) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    c.send(calls);  // and never reads
    pause();
    _exit(0);
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  close(ready[0]);
  close(ready[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Latency busy = echo_calls(root, 1000, 3000, other_obj);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(busy.timeouts, 0);
  std::printf("[ latency  ] beside nobody's 30,000 calls never read: echo p50 %.2f ms, p99 %.2f ms, max %.1f ms "
              "(idle p50 %.2f, p99 %.2f, max %.1f ms); %d time-outs of 1000\n",
              busy.p50, busy.p99, busy.max, idle.p50, idle.p99, idle.max, busy.timeouts);
}

// A subscriber that reads nothing loses its own notifications; the
// notifier and the other subscribers go on.
class UbusdLazySubscriber : public UbusdBackpressure {
 protected:
  UbusdLazySubscriber() : UbusdBackpressure(std::vector<std::string>{}) {}  // the default 30 s stall time-out
};

TEST_F(UbusdLazySubscriber, OthersGetEveryNotificationWithoutAGap) {
  constexpr int kNotes = 400;
  RawClient lazy, good;
  ASSERT_TRUE(lazy.connect(bus_.socket_path()));
  ASSERT_TRUE(good.connect(bus_.socket_path()));
  for (RawClient* c : {&lazy, &good}) {
    const uint32_t sub = add_object(*c, 1, {});
    ASSERT_NE(sub, 0u);
    ASSERT_EQ(status_of(*c, msg(UBUS_MSG_SUBSCRIBE, 2, 0,
                                cat({attr_u32(UBUS_ATTR_OBJID, sub), attr_u32(UBUS_ATTR_TARGET, obj_)}))),
              0);
  }
  Message active;
  ASSERT_TRUE(server_.read(&active));  // ACTIVE 1 for the first subscriber
  const Bytes note = msg(UBUS_MSG_NOTIFY, 3, obj_,
                         cat({attr_u32(UBUS_ATTR_OBJID, obj_), attr_str(UBUS_ATTR_METHOD, "n"),
                              attr(UBUS_ATTR_DATA, blobmsg_text(8000)), attr(UBUS_ATTR_NO_REPLY, Bytes{1})}));
  int got = 0;
  double gap = 0;
  std::thread reader([&] {
    MessageStream in(good.fd());
    Message m;
    auto last = Clock::now();
    while (got < kNotes && in.next(&m, 10000)) {
      if (m.type != UBUS_MSG_INVOKE) continue;
      got++;
      gap = std::max(gap, ms_since(last));
      last = Clock::now();
    }
  });
  const auto t0 = Clock::now();
  for (int i = 0; i < kNotes; i++) ASSERT_TRUE(server_.send(note));
  const double sent_ms = ms_since(t0);
  reader.join();
  EXPECT_EQ(got, kNotes);
  EXPECT_TRUE(server_.ping_barrier());
  std::printf("[ flow     ] %d notifications of 8 KB sent in %.1f ms beside a subscriber that reads "
              "nothing; the other got all %d, longest gap %.1f ms\n", kNotes, sent_ms, got, gap);
  // well below the 30 s that holding the notifier back would take
  EXPECT_LT(gap, 5000);
}

// Held on its own answers: a client that sends PINGs of 60 KB and reads
// none of their echoes, waiting to write as upstream's libubus does (it
// polls for POLLOUT only), is dropped once it took no byte of its queue
// for the stall time-out, with its object; one that reads them slowly is
// held longer than that and kept; a third client's calls go on meanwhile.
// Upstream's ubusd drops the answers past its 1 MiB queue instead, and
// never drops the client for it.
constexpr int kSelfHeldStallSeconds = 2;

class UbusdSelfHeld : public UbusdBackpressure {
 protected:
  UbusdSelfHeld() : UbusdBackpressure({"-t", std::to_string(kSelfHeldStallSeconds)}, false) {}
  void SetUp() override {
    bus_.set_stderr_path(bus_.dir() + "/stderr");
    UbusdBackpressure::SetUp();
  }
  std::string daemon_log() const {
    std::ifstream in(bus_.dir() + "/stderr");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Writes copies of unit to fd, waiting for POLLOUT only, until the peer
// closes (true) or max_ms pass; *idle_ms: how long the socket had then
// taken no byte.
bool write_until_closed(int fd, const Bytes& unit, int max_ms, double* idle_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(max_ms);
  auto last_taken = Clock::now();
  size_t at = 0;
  while (Clock::now() < end) {
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
    const bool hung_up = p.revents & (POLLHUP | POLLERR);
    ssize_t n = 0;
    if ((p.revents & POLLOUT) && !hung_up) n = ::send(fd, unit.data() + at, unit.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (hung_up || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      *idle_ms = ms_since(last_taken);
      return true;
    }
    if (n > 0) {
      last_taken = Clock::now();
      at = (at + static_cast<size_t>(n)) % unit.size();
    }
  }
  *idle_ms = ms_since(last_taken);
  return false;
}

TEST_F(UbusdSelfHeld, AClientThatTakesNoneOfItsOwnAnswersIsDroppedOneReadingSlowlyIsKept) {
  constexpr int kStallMs = kSelfHeldStallSeconds * 1000;
  serve();
  RawClient blocker, slow, other;
  ASSERT_TRUE(blocker.connect(bus_.socket_path()));
  ASSERT_TRUE(slow.connect(bus_.socket_path()));
  ASSERT_TRUE(other.connect(bus_.socket_path()));
  ASSERT_NE(add_object(blocker, 1, attr_str(UBUS_ATTR_OBJPATH, "held")), 0u);
  const Bytes ping = msg(UBUS_MSG_PING, 1, 0, attr(UBUS_ATTR_DATA, blobmsg_text(60000)));

  // slow reads an echo a second: its queue passes the hard bound at once
  // and is not read again before slow read 1.5 MB of it. At that pace its
  // socket takes bytes but does not report room within the stall time.
  // Once stopped, slow reads what is left and a PING's answer after it.
  std::atomic<bool> stop{false}, writer_done{false}, slow_closed{false}, slow_reachable{false};
  std::atomic<bool> blocker_done{false};
  std::atomic<size_t> slow_read{0};
  const auto t0 = Clock::now();
  std::thread slow_writer([&] {
    while (!stop && slow.send(ping)) {
    }
    writer_done = true;
  });
  std::thread slow_reader([&] {
    MessageStream in(slow.fd());
    Message m;
    while (!writer_done) {
      if (in.next(&m, 100)) {
        if (stop) continue;
        slow_read += m.raw.size();
        if (m.type == UBUS_MSG_DATA) std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      uint8_t c;
      if (recv(slow.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        slow_closed = true;
        return;
      }
    }
    if (!slow.send(msg(UBUS_MSG_PING, 0xfeed, 0, {}))) return;
    while (in.next(&m))
      if (m.type == UBUS_MSG_STATUS && m.seq == 0xfeed) {
        slow_reachable = true;
        return;
      }
  });
  int calls = 0, timeouts = 0;
  double longest_ms = 0;
  std::thread other_side([&] {
    while (!blocker_done) {
      const Latency l = echo_calls(other, 20, 1000);
      calls += 20;
      timeouts += l.timeouts;
      longest_ms = std::max(longest_ms, l.max);
    }
  });

  double idle_ms = 0;
  const bool dropped = write_until_closed(blocker.fd(), ping, kStallMs + 5000, &idle_ms);
  const double drop_ms = ms_since(t0);
  blocker_done = true;
  other_side.join();
  EXPECT_TRUE(dropped);
  EXPECT_GE(idle_ms, kStallMs - 1000.0) << "dropped before the stall time-out";
  EXPECT_TRUE(blocker.wait_closed(1000));
  EXPECT_EQ(timeouts, 0);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(status_of(other, msg(UBUS_MSG_LOOKUP, 7, 0, attr_str(UBUS_ATTR_OBJPATH, "held"))),
            UBUS_STATUS_NOT_FOUND);

  // slow: still connected after twice the stall time-out, and too far
  // from its low mark to have been read again meanwhile
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(2 * kStallMs + 500));
  const size_t slow_read_then = slow_read;
  const double slow_ms = ms_since(t0);
  EXPECT_FALSE(slow_closed);
  EXPECT_LT(slow_read_then, 1000000u) << "the slow reader may have been read again: the test shows nothing";
  stop = true;
  slow_writer.join();
  slow_reader.join();
  EXPECT_FALSE(slow_closed);
  EXPECT_TRUE(slow_reachable);

  const std::string log = daemon_log();
  char blocker_id[16], slow_id[16];
  snprintf(blocker_id, sizeof(blocker_id), "%08x", blocker.id());
  snprintf(slow_id, sizeof(slow_id), "%08x", slow.id());
  const std::string line = std::string("ubusd: client ") + blocker_id + " took none of its own answers";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_EQ(log.find(std::string("client ") + slow_id + " took none"), std::string::npos) << log;
  std::printf("[ flow     ] a client taking none of its own answers dropped %.0f ms after its socket "
              "took its last byte (%.0f ms after its start, -t %d); another's %d calls meanwhile: longest "
              "%.1f ms, %d time-outs; a client reading %zu bytes of its answers in %.0f ms kept\n",
              idle_ms, drop_ms, kSelfHeldStallSeconds, calls, longest_ms, timeouts, slow_read_then, slow_ms);
}

}  // namespace
}  // namespace test
}  // namespace vyn
