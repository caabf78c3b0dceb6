// The client examples as a user runs them, on the fixture's daemon, which
// they reach through LIBVYNHELPER_SOCKET alone: the polling daemon's and the
// web socket daemon's clients against vynmsg's stand-ins (which print what
// arrived), both ends of a notification, and the flat list round trip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bus_server.h"
#include "libvynhelper.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"

namespace vyn::test {
namespace {

// Without VYN_BIN the programs are looked for in the current directory.
std::string example(const std::string &name) {
    const char *bin = std::getenv("VYN_BIN");
    return std::string(bin != nullptr ? bin : ".") + "/" + name;
}

// Each test gets its own daemon and temporary directory, so objects and output files from one test
// cannot show up in another.
class ClientExamples : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        // Set in the test's own environment, from which the child programs inherit it; that is why
        // the examples are started without a socket argument.
        setenv(VYN_SOCKET_ENV, bus_.socket_path().c_str(), 1);
    }
    // The variable belongs to the whole process, so it is removed before a later test could
    // inherit a dead socket path.
    void TearDown() override { unsetenv(VYN_SOCKET_ENV); }
    // vynmsg serve WHICH, its standard output in a file; once it is listed.
    std::unique_ptr<ToolProcess> standIn(const char *which, const std::string &output) {
        auto p = std::make_unique<ToolProcess>(std::vector<std::string>{"serve", which, "-s", bus_.socket_path()},
                                               output);
        // EXPECT rather than ASSERT because ASSERT can only be used in a function returning void.
        // The predicate lets the wait see whether the child still runs.
        EXPECT_TRUE(waitForObject(bus_.socket_path(), which, [&] { return p->running(); }));
        return p;
    }

    UbusdFixture bus_;
    TempDir tmp_;
};

TEST_F(ClientExamples, PollingClientSendsItsItemsWithTheirTimers) {
    auto polld = standIn("polld", tmp_.file("polld.out"));
    const ToolResult r = runProgram(example("polld_client"), {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("polld_client: request sent, status 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("polld_client: timer 2: type 2, occurrence 1, time-out 60\n"
                         "polld_client: all checks passed\n"),
              std::string::npos)
        << r.out;
    // Stopped before its output is read, so that the file is complete.
    EXPECT_EQ(polld->stop(), 0);
    // What the daemon got: both objects and one timer per item, in order.
    const std::string got = readFileBytes(tmp_.file("polld.out"));
    EXPECT_NE(got.find("\"ObjName\": \"Device.WiFi.Radio.1.\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"ObjName\": \"Device.Hosts.\""), std::string::npos) << got;
    // Matched as one block, so a missing, extra or reordered timer fails. The third entry is the
    // one the client reported above as timer 2, counting from zero.
    EXPECT_NE(got.find("\"timers\": [\n"
                       "    { \"unRequest_type\": 1, \"unOccurrence\": 5, \"unTimeOut\": 30 },\n"
                       "    { \"unRequest_type\": 1, \"unOccurrence\": 5, \"unTimeOut\": 30 },\n"
                       "    { \"unRequest_type\": 2, \"unOccurrence\": 1, \"unTimeOut\": 60 }\n"
                       "  ]"),
              std::string::npos)
        << got;
}

TEST_F(ClientExamples, PollingClientWithoutTheDaemonFails) {
    const ToolResult r = runProgram(example("polld_client"), {});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("polld_client: request sent, status -1\n"), std::string::npos) << r.out;
}

TEST_F(ClientExamples, WebSocketDaemonClientNotifiesAndReadsAMessageBack) {
    auto wsd = standIn("wsd", tmp_.file("wsd.out"));
    const ToolResult r = runProgram(example("wsd_client"), {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("wsd_client: protocol 3 action 2 timer 30 instance 7\n"
                         "wsd_client: Device.Users.User.1.\n"
                         "wsd_client:   Username = admin\n"
                         "wsd_client:   Enable = 1\n"
                         "wsd_client: all checks passed\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(wsd->stop(), 0);
    // Compares the whole file, so a second notification or any stray output fails as well.
    EXPECT_EQ(readFileBytes(tmp_.file("wsd.out")),
              "{ \"kind\": \"notify\", \"NotifyId\": 5, \"NotifyType\": 1, \"params\": [ { \"ParamName\": "
              "\"message\", \"ParamValue\": \"firmware check done\" } ] }\n");
}

TEST_F(ClientExamples, ANotificationReachesItsSubscriber) {
    // The publisher runs in the background and has to be listed first, because the subscriber
    // needs an object to subscribe to. Both are given the same count, 3, so each can end by
    // itself.
    ToolProcess publisher(example("notify_example"), {"publish", "example.events", "3"},
                          tmp_.file("publisher.out"));
    ASSERT_TRUE(waitForObject(bus_.socket_path(), "example.events", [&] { return publisher.running(); }));
    const ToolResult r = runProgram(example("notify_example"), {"subscribe", "example.events", "3"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Exact equality proves order and count together: no notification is lost, repeated or
    // swapped.
    EXPECT_EQ(r.out,
              "status: nid 101 type 1 Sequence=1 State=up\n"
              "status: nid 102 type 1 Sequence=2 State=down\n"
              "status: nid 103 type 1 Sequence=3 State=up\n");
    // Waits for the publisher to finish by itself instead of stopping it, so its exit code and
    // closing line are its own.
    EXPECT_EQ(publisher.wait(10000), 0);
    EXPECT_EQ(readFileBytes(tmp_.file("publisher.out")), "notify_example: 3 notification(s) sent\n");
}

TEST_F(ClientExamples, ASubscriberOfAMissingObjectFails) {
    const ToolResult r = runProgram(example("notify_example"), {"subscribe", "no.such.events", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("notify_example: cannot subscribe to no.such.events: status 4"), std::string::npos)
        << r.err;
}

// A plain TEST without the fixture, as this example is run with no daemon started.
TEST(FlatListExample, RoundTripChecksOut) {
    const ToolResult r = runProgram(example("flat_list"), {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The types in brackets matter: "00042" keeps its leading zeros only because it comes back as
    // a string, while Leading comes back as the integer 7.
    EXPECT_NE(r.out.find("flat_list: received\n"
                         "  Uptime = 3600 (integer)\n"
                         "  Offset = -5 (integer)\n"
                         "  Leading = 7 (integer)\n"
                         "  Model = RT-1 (string)\n"
                         "  Serial = 00042 (string)\n"
                         "flat_list: all checks passed\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace vyn::test
