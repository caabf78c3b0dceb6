// `vynmsg serve` under callers that stop mid-request: what it holds stays
// within its 128 MiB bound on the decoded records (plus the process's own
// overhead), the bound is said when it acts, and after the expiry the
// memory is back where it started; so it is after a large request it
// answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <libubus.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "bus_server.h"
#include "libhelper.h"
#include "libvynhelper.h"
#include "stalled_senders.h"
#include "test_support.h"
#include "test_util.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"

namespace vyn::test {
namespace {

constexpr long kBoundKiB = 64 * 1024;  // --max-held 64
// The process's own: libubus's receive buffer, the blob of the part being
// decoded, the allocator's slack around the records.
constexpr long kOverheadKiB = 16 * 1024;

std::string readText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Memory given back: the size is at most this much above the start.
constexpr long kBackKiB = 4 * 1024;

// Polls the server's size for up to 5 s until it is back near before
// (under a sanitizer or an emulator the sizes say nothing: 3 s are waited).
long sizeOnceBack(pid_t pid, long before) {
    long after = -1;
    for (int i = 0; i < 100; ++i) {
        usleep(50000);
        after = residentKiB(pid);
        if (residentSizeIsTheProgram() ? after - before < kBackKiB : i >= 60)
            break;
    }
    return after;
}

TEST(ToolServe, FortySendersKilledMidRequestStayWithinTheBoundAndGoAway) {
    UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    TempDir tmp;
    ToolProcess server(toolPath(), {"serve", "tool.held", "-s", bus.socket_path(), "--expire", "1", "--max-held", "64"},
                       tmp.file("serve.out"), true);
    ASSERT_TRUE(waitForObject(bus.socket_path(), "tool.held", [&] { return server.running(); }));
    const long before = residentKiB(server.pid());
    {
        // 40 callers of twelve parts of 200 parameters each: some 140 MiB
        // of records if all were kept
        StalledSenders senders(bus.socket_path(), "tool.held", "echo", 40, 12, 20, 10);
        ASSERT_TRUE(senders.collect(60000));
        const long peak = residentKiB(server.pid());
        const auto &st = senders.statuses();
        ASSERT_EQ(st.size(), 480u);
        const auto refused = std::count(st.begin(), st.end(), static_cast<int>(UBUS_STATUS_NO_MEMORY));
        std::printf("[ memory   ] vynmsg serve %ld KiB before, %ld KiB holding 40 partial requests "
                    "(%ld parts refused; bound %ld KiB)\n",
                    before, peak, static_cast<long>(refused), kBoundKiB);
        EXPECT_GT(refused, 0);
        EXPECT_EQ(std::count(st.begin(), st.end(), 0) + refused, 480);
        if (residentSizeIsTheProgram()) {
            EXPECT_LT(peak - before, kBoundKiB + kOverheadKiB);
        }
    }  // the senders are killed here
    // the expiry (1 s, checked every second) lets go of every partial request
    const long after = sizeOnceBack(server.pid(), before);
    const std::string out = readText(tmp.file("serve.out"));
    std::printf("[ memory   ] vynmsg serve %ld KiB after the expiry\n", after);
    EXPECT_NE(out.find("dropped after"), std::string::npos) << out;
    EXPECT_NE(out.find("the limit is 67108864"), std::string::npos) << out;
    if (residentSizeIsTheProgram()) {
        EXPECT_LT(after - before, kBackKiB);
    }
    EXPECT_EQ(server.stop(), 0);
}

TEST(ToolServe, TheMemoryOfALargeAnsweredRequestGoesBack) {
    UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    ToolProcess server(toolPath(), {"serve", "tool.big", "-s", bus.socket_path(), "--max-held", "64"});
    ASSERT_TRUE(waitForObject(bus.socket_path(), "tool.big", [&] { return server.running(); }));
    const long before = residentKiB(server.pid());
    // 25,000 parameters: some 33 MB of records, answered whole
    MsgHeader msg = newMessage(4);
    fillValueMessage(msg, 2500, 10);
    ASSERT_EQ(help_setSocketPath(bus.socket_path().c_str()), 0);
    EXPECT_EQ(help_sendMsgToServer(&msg, nullptr, "tool.big", "echo", 30000, nullptr), 0);
    help_delMsg(&msg, 1);
    help_setSocketPath(nullptr);
    const long after = sizeOnceBack(server.pid(), before);
    std::printf("[ memory   ] vynmsg serve %ld KiB before a request of 25,000 parameters, %ld KiB after it\n",
                before, after);
    if (residentSizeIsTheProgram()) {
        EXPECT_LT(after - before, kBackKiB);
    }
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace vyn::test
