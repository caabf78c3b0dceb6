// The ubus command on the bundled daemon: one script of command lines, and
// the long-running commands (listen, subscribe, monitor, wait_for), run with
// the bundled command and with upstream's, each checked against the output
// the upstream command is known to give, and the two compared line for line.
// The upstream half skips with one line when its command was not built (the
// upstream archives are absent).
#include <gtest/gtest.h>
#include <unistd.h>

#include <libubus.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bus_server.h"
#include "tool_runner.h"
#include "ubox.h"
#include "ubusd_fixture.h"

namespace vyn::test {
namespace {

std::string bundledCli() {
    if (const char *bin = std::getenv("VYN_BIN")) {
        const std::string p = std::string(bin) + "/ubus";
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return VYN_UBUS_CLI_PATH;
}

// Empty when upstream's command was not built.
std::string upstreamCli() {
    const char *p = VYN_UPSTREAM_UBUS_CLI;
    return access(p, X_OK) == 0 ? p : "";
}

// ---- the served object -------------------------------------------------------------

enum { ARG_NAME, ARG_COUNT, ARG_FLAG, ARG_LIST, ARG_TABLE, ARG_BIG, ARG_MAX };
const blobmsg_policy kHelloArgs[ARG_MAX] = {
    {"name", BLOBMSG_TYPE_STRING}, {"count", BLOBMSG_TYPE_INT32}, {"flag", BLOBMSG_TYPE_BOOL},
    {"list", BLOBMSG_TYPE_ARRAY},  {"table", BLOBMSG_TYPE_TABLE}, {"big", BLOBMSG_TYPE_INT64},
};

// Answers every kind of value, and the arguments it got under "args".
int onHello(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "text", "a \"quoted\"\tline");
    blobmsg_add_u32(&b, "negative", static_cast<uint32_t>(-5));
    blobmsg_add_u8(&b, "yes", 1);
    blobmsg_add_u64(&b, "big", 1ULL << 40);
    blobmsg_add_double(&b, "ratio", 0.25);
    void *list = blobmsg_open_array(&b, "list");
    blobmsg_add_u32(&b, nullptr, 1);
    blobmsg_add_string(&b, nullptr, "two");
    void *inner = blobmsg_open_table(&b, nullptr);
    blobmsg_add_u8(&b, "no", 0);
    blobmsg_close_table(&b, inner);
    blobmsg_close_array(&b, list);
    blobmsg_close_table(&b, blobmsg_open_table(&b, "empty"));
    blobmsg_add_field(&b, BLOBMSG_TYPE_TABLE, "args", blob_data(msg), blob_len(msg));
    const int ret = ubus_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return ret;
}

int onQuiet(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
    return UBUS_STATUS_OK;
}

int onFail(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
    return UBUS_STATUS_PERMISSION_DENIED;
}

ubus_request_data gParked;
int onNever(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
    ubus_defer_request(ctx, req, &gParked);
    return UBUS_STATUS_OK;
}

// Notifies "tick" {"n": 1} to the subscribers; status 5 (no data) while
// there are none, so that a test can wait for a subscriber.
int onTick(ubus_context *ctx, ubus_object *obj, ubus_request_data *, const char *, blob_attr *) {
    if (!obj->has_subscribers)
        return UBUS_STATUS_NO_DATA;
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "n", 1);
    const int ret = ubus_notify(ctx, obj, "tick", b.head, -1);
    blob_buf_free(&b);
    return ret;
}

const ubus_method kMethods[] = {
    UBUS_METHOD("hello", onHello, kHelloArgs), UBUS_METHOD_NOARG("quiet", onQuiet),
    UBUS_METHOD_NOARG("fail", onFail),         UBUS_METHOD_NOARG("never", onNever),
    UBUS_METHOD_NOARG("tick", onTick),
};
ubus_object_type gType = UBUS_OBJECT_TYPE("cli-test", kMethods);

// cli.test, with every method, and cli.late, which wait_for waits for.
bool addObject(ubus_context *ctx, ubus_object &object, const char *name, size_t methods) {
    object.name = name;
    object.type = &gType;
    object.methods = kMethods;
    object.n_methods = static_cast<int>(methods);
    return ubus_add_object(ctx, &object) == 0;
}

ubus_object gObject = {};
bool addCliObject(ubus_context *ctx) {
    return addObject(ctx, gObject, "cli.test", sizeof kMethods / sizeof kMethods[0]);
}

ubus_object gLate = {};
bool addLateObject(ubus_context *ctx) { return addObject(ctx, gLate, "cli.late", 1); }

// ---- the bus and the two commands --------------------------------------------------

std::unique_ptr<UbusdFixture> gBus;
std::unique_ptr<BusServerProcess> gServer;
uint32_t gObjectId = 0;

class UbusCli : public ::testing::TestWithParam<const char *> {
  public:
    static void SetUpTestSuite() {
        gBus = std::make_unique<UbusdFixture>();
        if (!gBus->ok())
            return;
        gServer = std::make_unique<BusServerProcess>(gBus->socket_path(), addCliObject);
        if (ubus_context *ctx = ubus_connect(gBus->socket_path().c_str())) {
            ubus_lookup_id(ctx, "cli.test", &gObjectId);
            ubus_free(ctx);
        }
    }
    static void TearDownTestSuite() {
        gServer.reset();
        gBus.reset();
    }

  protected:
    void SetUp() override {
        ASSERT_TRUE(gBus->ok()) << gBus->error();
        ASSERT_TRUE(gServer && gServer->ok());
        ASSERT_NE(gObjectId, 0u);
        cli_ = std::string(GetParam()) == "bundled" ? bundledCli() : upstreamCli();
        if (cli_.empty())
            GTEST_SKIP() << "upstream ubus command not built (no upstream archives): not compared";
    }

    std::vector<std::string> withSocket(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {"-s", gBus->socket_path()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    ToolResult run(const std::vector<std::string> &args) const {
        return runProgram(cli_, withSocket(args));
    }

    std::string cli_;
};

// Calls method of cli.test with the library until it returns 0, for up to
// 5 s (waiting for a listener or subscriber to be in place).
bool callUntilOk(const char *method) {
    ubus_context *ctx = ubus_connect(gBus->socket_path().c_str());
    if (ctx == nullptr)
        return false;
    int status = -1;
    for (int i = 0; i < 500 && status != 0; ++i) {
        status = ubus_invoke(ctx, gObjectId, method, nullptr, nullptr, nullptr, 2000);
        if (status != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ubus_free(ctx);
    return status == 0;
}

// Waits up to timeoutMs until the file holds `count` lines containing `part`.
bool waitForLines(const std::string &path, const std::string &part, size_t count,
                  int timeoutMs = 5000) {
    for (int i = 0; i < timeoutMs / 10; ++i) {
        const std::string text = readFileBytes(path);
        size_t seen = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++seen;
        if (seen >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> linesWith(const std::string &text, const std::string &part) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string hex8(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// ---- the script ----------------------------------------------------------------------

struct ScriptCase {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // "{id}": the object id of cli.test, as list -v prints it
    std::string err;  // "Usage:": the usage text (its wording is each command's own)
};

const char kHelloAnswer[] =
    "{\n"
    "\t\"text\": \"a \\\"quoted\\\"\\tline\",\n"
    "\t\"negative\": -5,\n"
    "\t\"yes\": true,\n"
    "\t\"big\": 1099511627776,\n"
    "\t\"ratio\": 0.250000,\n"
    "\t\"list\": [\n"
    "\t\t1,\n"
    "\t\t\"two\",\n"
    "\t\t{\n"
    "\t\t\t\"no\": false\n"
    "\t\t}\n"
    "\t],\n"
    "\t\"empty\": {\n"
    "\t\t\n"
    "\t},\n"
    "\t\"args\": {\n"
    "\t\t\"name\": \"x\"\n"
    "\t}\n"
    "}\n";

const std::vector<ScriptCase> &script() {
    static const std::vector<ScriptCase> cases = {
        {{"list"}, 0, "cli.test\n", ""},
        {{"list", "cli.*"}, 0, "cli.test\n", ""},
        {{"list", "no.such"}, 4, "", "Command failed: Not found\n"},
        {{"-v", "list", "cli.test"},
         0,
         "'cli.test' @{id}\n"
         "\t\"hello\":{\"name\":\"String\",\"count\":\"Integer\",\"flag\":\"Boolean\","
         "\"list\":\"Array\",\"table\":\"Table\",\"big\":\"(unknown)\"}\n"
         "\t\"quiet\":{}\n\t\"fail\":{}\n\t\"never\":{}\n\t\"tick\":{}\n",
         ""},
        {{"-S", "-v", "list"}, 0, "cli.test\n", ""},
        {{"list", "a", "b"}, 254, "", "Usage:"},
        {{"call", "cli.test", "hello", R"({"name": "x"})"}, 0, kHelloAnswer, ""},
        {{"-S", "call", "cli.test", "hello", R"({"name": "x"})"},
         0,
         R"({"text":"a \"quoted\"\tline","negative":-5,"yes":true,"big":1099511627776,)"
         R"("ratio":0.250000,"list":[1,"two",{"no":false}],"empty":{},"args":{"name":"x"}})"
         "\n",
         ""},
        {{"call", "cli.test", "quiet"}, 0, "", ""},
        {{"call", "cli.test", "fail"}, 250, "",
         "Command failed: ubus call cli.test fail (Permission denied)\n"},
        {{"-S", "call", "cli.test", "fail"}, 6, "", ""},
        {{"call", "cli.test", "nothing"}, 253, "",
         "Command failed: ubus call cli.test nothing (Method not found)\n"},
        {{"call", "no.such", "hello"}, 4, "", "Command failed: Not found\n"},
        {{"call", "cli.test", "hello", "{bad"}, 244, "",
         "Command failed: ubus call cli.test hello {bad (Parsing message data failed)\n"},
        {{"call", "cli.test", "hello", "[1]"}, 244, "",
         "Command failed: ubus call cli.test hello [1] (Parsing message data failed)\n"},
        {{"-t", "1", "call", "cli.test", "never"}, 249, "",
         "Command failed: ubus call cli.test never (Request timed out)\n"},
        {{"call", "cli.test"}, 254, "", "Usage:"},
        {{"send", "cli.event", R"({"a": 1})"}, 0, "", ""},
        {{"send", "cli.event"}, 0, "", ""},
        {{"send", "cli.event", "{bad"}, 12, "", "Command failed: Parsing message data failed\n"},
        {{"send"}, 254, "", "Usage:"},
        {{"wait_for", "cli.test"}, 0, "", ""},
        {{"-t", "1", "wait_for", "cli.test", "no.such"}, 7, "", "Command failed: Request timed out\n"},
        {{"wait_for"}, 254, "", "Usage:"},
        {{"-t", "1", "listen"}, 0, "", ""},
        {{"-t", "1", "subscribe", "cli.test"}, 0, "", ""},
        {{"subscribe"}, 255, "", "You need to specify an object to subscribe to\n"},
        {{"subscribe", "no.such"}, 255, "", "Error while registering for event 'no.such': Not found\n"},
        {{"frobnicate"}, 254, "", "Usage:"},
        {{}, 1, "", "Usage:"},
        {{"-m", "bogus", "monitor"}, 1, "", "Usage:"},
        {{"-M", "x", "monitor"}, 1, "", "Usage:"},
    };
    return cases;
}

std::string describe(const std::vector<std::string> &args) {
    std::string s = "ubus";
    for (const std::string &a : args)
        s += " " + a;
    return s;
}

void expectCase(const ScriptCase &c, const ToolResult &r) {
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, std::regex_replace(c.out, std::regex("\\{id\\}"), hex8(gObjectId)));
    if (c.err == "Usage:") {
        EXPECT_EQ(r.err.rfind("Usage: ", 0), 0u) << r.err;
    } else {
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_P(UbusCli, ScriptGivesUpstreamsOutputAndExitStatus) {
    for (const ScriptCase &c : script()) {
        SCOPED_TRACE(describe(c.args));
        expectCase(c, run(c.args));
    }
}

TEST_P(UbusCli, NoBusIsExitStatus255) {
    const ToolResult r = runProgram(cli_, {"-s", gBus->dir() + "/no.sock", "list"});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to connect to ubus\n");
    const ToolResult quiet = runProgram(cli_, {"-S", "-s", gBus->dir() + "/no.sock", "list"});
    EXPECT_EQ(quiet.exitCode, 255);
    EXPECT_EQ(quiet.err, "");
}

TEST_P(UbusCli, ListenPrintsEachMatchingEventOnce) {
    TempDir dir;
    const std::string out = dir.file("listen.out");
    ToolProcess listener(cli_, withSocket({"listen", "cli.ev", "cli.*"}), out);
    // The probe is sent until the listener shows it.
    for (int i = 0; i < 100 && !waitForLines(out, "probe", 1, 50); ++i)
        run({"send", "cli.ev", R"({"probe": true})"});
    ASSERT_TRUE(waitForLines(out, "probe", 1)) << "listener never ready";
    EXPECT_EQ(run({"send", "other.ev", R"({"n": 0})"}).exitCode, 0);
    EXPECT_EQ(run({"send", "cli.ev", R"({"n": 1, "s": "x"})"}).exitCode, 0);
    EXPECT_EQ(run({"send", "cli.other"}).exitCode, 0);
    ASSERT_TRUE(waitForLines(out, "cli.other", 1));
    EXPECT_EQ(listener.stop(), 0);
    const std::string text = readFileBytes(out);
    std::string rest = text.substr(text.rfind("{\"probe\":true} }\n") + 17);
    EXPECT_EQ(rest, "{ \"cli.ev\": {\"n\":1,\"s\":\"x\"} }\n{ \"cli.other\": {} }\n") << text;
}

TEST_P(UbusCli, SubscribePrintsNotifications) {
    TempDir dir;
    const std::string out = dir.file("subscribe.out");
    ToolProcess subscriber(cli_, withSocket({"subscribe", "cli.test"}), out);
    ASSERT_TRUE(callUntilOk("tick")) << "no subscriber";
    ASSERT_TRUE(waitForLines(out, "tick", 1));
    EXPECT_EQ(subscriber.stop(), 0);
    EXPECT_EQ(readFileBytes(out), "{ \"tick\": {\"n\":1} }\n");
}

TEST_P(UbusCli, WaitForEndsWhenTheObjectAppears) {
    // Both processes are started from this thread: under qemu-user a fork in
    // one thread while another forks can hang the child.
    // cli.late of an earlier run (the other command's, or a repetition's)
    // may still be listed: under emulation the daemon can read the end of
    // that server's connection after this test has begun, and the new
    // server could not add the object.
    ASSERT_TRUE(waitForObjectGone(gBus->socket_path(), "cli.late"));
    TempDir dir;
    const std::string out = dir.file("wait.out");
    ToolProcess waiting(cli_, withSocket({"-t", "20", "wait_for", "cli.late", "cli.test"}), out, true);
    BusServerProcess late(gBus->socket_path(), addLateObject);
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(waiting.wait(30000), 0);
    EXPECT_EQ(readFileBytes(out), "");
}

// Monitor lines of the call below, with the client ids (which differ per
// connection) written as C (the caller) and S (the server).
// `shown` is how many lines of the call the options let through.
std::vector<std::string> monitorLines(const std::string &cli, const std::vector<std::string> &options,
                                      size_t shown) {
    TempDir dir;
    const std::string out = dir.file("monitor.out");
    std::vector<std::string> args = {"-s", gBus->socket_path()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("monitor");
    ToolProcess monitor(cli, args, out);
    // Calls until the monitor shows one.
    for (int i = 0; i < 100 && !waitForLines(out, "quiet", 1, 50); ++i)
        callUntilOk("quiet");
    if (!waitForLines(out, "quiet", 1))
        return {"monitor never ready"};
    const ToolResult call = runProgram(cli, {"-s", gBus->socket_path(), "call", "cli.test", "hello",
                                             R"({"name": "mon"})"});
    if (call.exitCode != 0)
        return {"call failed: " + call.err};
    waitForLines(out, "\"mon\"", shown);
    // The daemon copies messages to the monitor in order: once a later call
    // shows, every line of this one has been written, including any that the
    // options should have kept out.
    const size_t quietLines = linesWith(readFileBytes(out), "quiet").size();
    callUntilOk("quiet");
    waitForLines(out, "quiet", quietLines + 1);
    monitor.stop();
    std::vector<std::string> lines = linesWith(readFileBytes(out), "\"mon\"");
    const std::regex ids("^(..) ([0-9a-f]{8}) #([0-9a-f]{8}) ");
    for (std::string &line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, ids))
            line = m[1].str() + (m[3].str() == hex8(gObjectId) ? " C #OBJ " : " S #C ") + m.suffix().str();
    }
    return lines;
}

TEST_P(UbusCli, MonitorShowsTheCallBothWaysAndFilters) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the daemon lets only root monitor";
    const std::string objid = std::to_string(static_cast<int32_t>(gObjectId));
    const std::string toServer = "-> S #C         invoke: {\"objid\":" + objid +
                                 ",\"method\":\"hello\",\"data\":{\"name\":\"mon\"}";
    const std::string fromCaller = "<- C #OBJ         invoke: {\"objid\":" + objid +
                                   ",\"method\":\"hello\",\"data\":{\"name\":\"mon\"}}";
    const std::vector<std::string> all = monitorLines(cli_, {"-m", "invoke"}, 2);
    ASSERT_EQ(all.size(), 2u) << ::testing::PrintToString(all);
    EXPECT_EQ(all[0], fromCaller);
    EXPECT_EQ(all[1].rfind(toServer, 0), 0u) << all[1];
    EXPECT_EQ(monitorLines(cli_, {"-m", "invoke", "-M", "r"}, 1), std::vector<std::string>{fromCaller});
    const std::vector<std::string> sent = monitorLines(cli_, {"-M", "t", "-m", "invoke"}, 1);
    ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent);
    EXPECT_EQ(sent[0], all[1]);
}

// vynmsg serve publishes the top-level members of what its methods take.
TEST_P(UbusCli, ListShowsTheSampleServersSignatures) {
    ToolProcess server({"serve", "cli.sample", "-s", gBus->socket_path()});
    ASSERT_TRUE(waitForObject(gBus->socket_path(), "cli.sample", [&] { return server.running(); }));
    const ToolResult r = run({"-v", "list", "cli.sample"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(
        "'cli\\.sample' @[0-9a-f]{8}\n"
        "\t\"echo\":\\{\"objflag\":\"Integer\",\"Mgh\":\"Table\",\"MsgSize\":\"Integer\"\\}\n"
        "\t\"status\":\\{\\}\n"
        "\t\"echo_polld\":\\{\"objflag\":\"Integer\",\"Mgh\":\"Table\"\\}\n")))
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, UbusCli, ::testing::Values("bundled", "upstream"),
                         [](const ::testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

// Both commands side by side: the same output, byte for byte, for every
// line of the script (usage texts aside, whose wording is each one's own).
TEST(UbusCliCompared, SameOutputForTheScript) {
    if (upstreamCli().empty())
        GTEST_SKIP() << "upstream ubus command not built (no upstream archives): not compared";
    UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    BusServerProcess server(bus.socket_path(), addCliObject);
    ASSERT_TRUE(server.ok());
    for (const ScriptCase &c : script()) {
        SCOPED_TRACE(describe(c.args));
        std::vector<std::string> args = {"-s", bus.socket_path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult ours = runProgram(bundledCli(), args);
        const ToolResult theirs = runProgram(upstreamCli(), args);
        EXPECT_EQ(ours.exitCode, theirs.exitCode);
        EXPECT_EQ(ours.out, theirs.out);
        if (c.err != "Usage:") {
            EXPECT_EQ(ours.err, theirs.err);
        }
    }
}

}  // namespace
}  // namespace vyn::test
