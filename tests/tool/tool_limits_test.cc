// vynmsg at the limits: a message past the one-blob limit, a polling
// message past the bus's message limit, and the sample server's partial
// requests, which expire instead of staying for ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <libubus.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"

namespace vyn::test {
namespace {

// A document of `objects` objects of ten parameters with values of
// valueLen characters.
std::string bigDocument(const char *kind, int objects, size_t valueLen) {
    const std::string value(valueLen, 'v');
    std::string doc = std::string("{ \"kind\": \"") + kind + "\", \"SubOper\": 4, \"objects\": [";
    for (int o = 0; o < objects; ++o) {
        doc += o ? ",\n" : "\n";
        doc += "{ \"ObjName\": \"Device.Big." + std::to_string(o) + ".\", \"params\": [";
        for (int p = 0; p < 10; ++p)
            doc += std::string(p ? ", " : "") + "{ \"ParamName\": \"P" + std::to_string(p) +
                   "\", \"ParamValue\": \"" + value + "\" }";
        doc += "] }";
    }
    return doc + "] }";
}

TEST(ToolLimits, EncodePastTheOneBlobLimitSaysSoAndThatSendSplits) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "16 MiB grown in 256-byte steps, each copied whole under ASan";
    // some 17 MB of encoding: past the 16 MiB a blob attribute can hold
    const ToolResult r = runTool({"encode", "-o", "/dev/null"}, bigDocument("message", 1700, 1000), 60000);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("passes the limit of one blob (16777215 bytes, 16 MiB)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'vynmsg send' splits it"), std::string::npos) << r.err;
}

class ToolLimitsOnBus : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }
    // Starts vynmsg serve with args and waits until the daemon lists name.
    std::unique_ptr<ToolProcess> serve(const std::string &name, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"serve", name, "-s", bus_.socket_path()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<ToolProcess>(args);
        bool found = false;
        for (int i = 0; i < 500 && !found && p->running(); ++i) {
            ubus_context *ctx = ubus_connect(bus_.socket_path().c_str());
            uint32_t id = 0;
            found = ctx != nullptr && ubus_lookup_id(ctx, name.c_str(), &id) == 0;
            if (ctx != nullptr)
                ubus_free(ctx);
            if (!found)
                usleep(10000);
        }
        EXPECT_TRUE(found) << name << " not registered";
        return p;
    }

    UbusdFixture bus_;
    TempDir tmp_;
};

TEST_F(ToolLimitsOnBus, PollingMessagePastTheBusLimitSaysSo) {
    auto daemon = serve("polld");
    // some 1.1 MB in one request, which a polling message always is
    ASSERT_TRUE(writeFileBytes(tmp_.file("big.json"), bigDocument("polld", 110, 1000)));
    const ToolResult r = runTool({"poll", "MOPT_GET", tmp_.file("big.json"), "-s", bus_.socket_path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is over the bus's limit of 1048576 bytes (1 MiB) for one message"),
              std::string::npos) << r.err;
}

// The request parts of the vector message, invoked one by one on a fresh
// connection; the status of each invocation.
std::vector<int> sendParts(const std::string &socket, const std::string &object, unsigned pauseMs) {
    std::vector<int> statuses;
    ubus_context *ctx = ubus_connect(socket.c_str());
    uint32_t id = 0;
    if (ctx == nullptr || ubus_lookup_id(ctx, object.c_str(), &id) != 0)
        return statuses;
    for (int i = 0; i < 3; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/msg-three-parts.part-%03d.blob", i);
        std::string bytes = readFileBytes(std::string(getenv("VYN_VECTORS")) + name);
        statuses.push_back(ubus_invoke(ctx, id, "echo", reinterpret_cast<blob_attr *>(&bytes[0]),
                                       nullptr, nullptr, 5000));
        if (i == 0)
            usleep(pauseMs * 1000);
    }
    ubus_free(ctx);
    return statuses;
}

TEST_F(ToolLimitsOnBus, ServeExpiresAPartialRequestAndRefusesWhatLostParts) {
    auto server = serve("tool.gather", {"--expire", "1"});
    // parts in a row: the request is whole and echoed
    EXPECT_EQ(sendParts(bus_.socket_path(), "tool.gather", 0), (std::vector<int>{0, 0, 0}));
    // a pause past the expiry after the first part: what the server had
    // gathered is gone, so the last part's "MsgSize" is more than arrived
    EXPECT_EQ(sendParts(bus_.socket_path(), "tool.gather", 3000),
              (std::vector<int>{0, 0, UBUS_STATUS_INVALID_ARGUMENT}));
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
}  // namespace vyn::test
