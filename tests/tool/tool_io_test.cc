// vynmsg at the ends of its input and output: every command that reads an
// input stops at its limit (on a device that never ends, an endless pipe and
// a file one byte past it) in bounded memory, and a command whose output
// cannot be written (a full disk, a reader that has gone) says so and fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <libubus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bus_server.h"
#include "test_util.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"

namespace vyn::test {
namespace {

constexpr size_t kBlobLimit = 16777215;      // one root attribute: 24 length bits
constexpr size_t kDocumentLimit = 256 << 20;

std::string quoted(const std::string &word) {
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs vynmsg args through the shell, its standard input from the shell
// command feed when one is given, with a ceiling on its memory: an address
// space of 800 MB (twice the document limit and the program), or under
// AddressSanitizer, whose shadow memory an address-space limit cannot hold,
// a resident size of 1.5 GB. Under an emulator the emulator's own reserve
// leaves no room for an address-space limit: the input limit is checked
// there without the ceiling.
ToolResult runWithCeiling(const std::vector<std::string> &args, const std::string &feed = "") {
    std::string command;
    for (const std::string &w : programCommand(toolPath()))
        command += quoted(w) + " ";
    for (const std::string &a : args)
        command += quoted(a) + " ";
    if (kAddressSanitizer)
        command = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}hard_rss_limit_mb=1500 exec " + command;
    else
        command = "exec " + command;
    if (!kAddressSanitizer && !underEmulator())
        command = "ulimit -v 800000 && " + command;
    if (!feed.empty())
        command = feed + " | { " + command + "; }";
    return runProgram("/bin/sh", {"-c", command}, "", 60000);
}

TEST(ToolInput, EveryReadingCommandStopsAtItsLimit) {
    TempDir tmp;
    // Sparse files one byte past each limit: refused from their size alone.
    const std::string pastBlob = tmp.file("past.blob"), pastDocument = tmp.file("past.json");
    for (const auto &[path, size] : {std::pair{pastBlob, kBlobLimit + 1}, {pastDocument, kDocumentLimit + 1}}) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
    }
    const std::string blobLine = "more than 16777215 bytes, the limit of a blob file (16 MiB)";
    const std::string documentLine = "more than 268435456 bytes, the limit of a document (256 MiB)";
    struct Command {
        std::vector<std::string> head;  // the input's name follows
        std::vector<std::string> tail;
        const std::string &limitLine;
        const std::string &pastFile;
    };
    // send and poll read their document before they look for the bus.
    const Command commands[] = {
        {{"decode"}, {}, blobLine, pastBlob},
        {{"encode"}, {}, documentLine, pastDocument},
        {{"render"}, {}, documentLine, pastDocument},
        {{"send", "my.server", "echo"}, {"-s", tmp.file("no.sock")}, documentLine, pastDocument},
        {{"poll", "MOPT_GET"}, {"-s", tmp.file("no.sock")}, documentLine, pastDocument},
    };
    for (const Command &c : commands) {
        struct Input {
            std::string name;  // as the command is given it
            std::string feed;  // shell command piped into its standard input
            std::string named; // as the message names it
        };
        for (const Input &in : {Input{"/dev/zero", "", "/dev/zero"}, Input{"-", "yes ' '", "standard input"},
                                Input{c.pastFile, "", c.pastFile}}) {
            std::vector<std::string> args = c.head;
            args.push_back(in.name);
            args.insert(args.end(), c.tail.begin(), c.tail.end());
            SCOPED_TRACE("vynmsg " + args[0] + " " + in.name);
            const ToolResult r = runWithCeiling(args, in.feed);
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_EQ(r.err, "vynmsg " + args[0] + ": " + in.named + ": " + c.limitLine + "\n");
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(ToolInput, AnInputAtTheLimitIsRead) {
    // A blob file of exactly the limit is read whole: what is refused is
    // what the file holds (its root length says 4 bytes), not its size.
    TempDir tmp;
    std::string blob(kBlobLimit, '\0');
    blob.replace(0, 4, std::string("\x00\x00\x00\x04", 4));
    ASSERT_TRUE(writeFileBytes(tmp.file("at.blob"), blob));
    const ToolResult r = runTool({"decode", tmp.file("at.blob")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("16777211 bytes after the root attribute"), std::string::npos) << r.err;
}

const char kDocument[] =
    "{ \"SubOper\": 4, \"objects\": [ { \"ObjName\": \"A.B.\", \"params\": ["
    " { \"ParamName\": \"Enable\", \"ParamValue\": \"1\" } ] } ] }";

// Descriptors no output reaches: /dev/full and a pipe whose reader has gone.
struct DeadOutputs {
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    int pipeEnds[2] = {-1, -1};
    DeadOutputs() {
        if (pipe2(pipeEnds, O_CLOEXEC) == 0)
            close(pipeEnds[0]);
    }
    ~DeadOutputs() {
        close(full);
        close(pipeEnds[1]);
    }
    struct Case {
        const char *name;
        int fd;
        const char *reason;
    };
    std::vector<Case> cases() const {
        return {{"/dev/full", full, "No space left on device"}, {"closed pipe", pipeEnds[1], "Broken pipe"}};
    }
};

class ToolOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        ASSERT_TRUE(writeFileBytes(tmp_.file("msg.json"), kDocument));
    }
    UbusdFixture bus_;
    TempDir tmp_;
};

TEST_F(ToolOutput, SendWhoseAnswerCannotBeWrittenFails) {
    ToolProcess server({"serve", "io.server", "-s", bus_.socket_path()});
    ASSERT_TRUE(waitForObject(bus_.socket_path(), "io.server", [&] { return server.running(); }));
    DeadOutputs dead;
    for (const auto &c : dead.cases()) {
        for (const char *method : {"echo", "status"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + method);
            const ToolResult r = runToolWithOutput({"send", "io.server", method, tmp_.file("msg.json"),
                                                    "-s", bus_.socket_path(), "-q"},
                                                   c.fd);
            EXPECT_EQ(r.exitCode, 2);
            EXPECT_EQ(r.err, std::string("vynmsg send: standard output: ") + c.reason + "\n");
        }
    }
}

TEST_F(ToolOutput, MonitorWhoseOutputCannotBeWrittenEnds) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may monitor the bus";
    DeadOutputs dead;
    for (const auto &c : dead.cases()) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        ToolResult r;
        std::thread monitor([&] {
            r = runToolWithOutput({"monitor", "-s", bus_.socket_path()}, c.fd, 20000);
            done = true;
        });
        // Traffic for the monitor to print, until it has ended.
        for (int i = 0; i < 400 && !done; ++i) {
            if (ubus_context *ctx = ubus_connect(bus_.socket_path().c_str())) {
                uint32_t id = 0;
                ubus_lookup_id(ctx, "nothing.here", &id);
                ubus_free(ctx);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        monitor.join();
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, std::string("vynmsg monitor: standard output: ") + c.reason + "\n");
    }
}

// The stand-ins print what they receive: with nobody to print to, the one
// request is not answered as taken, and serving ends with the reason.
TEST_F(ToolOutput, StandInsWhoseOutputCannotBeWrittenEnd) {
    ASSERT_TRUE(writeFileBytes(tmp_.file("polld.json"),
                               R"({ "kind": "polld", "SubOper": 4, "objects": [ { "ObjName": "A." } ],
                                    "timers": [ { "unRequest_type": 1 } ] })"));
    const std::string sock = bus_.socket_path();
    const struct {
        const char *object;
        std::vector<std::string> request;
    } standIns[] = {
        {"wsd", {"status", "1", "1", "x", "-s", sock}},
        {"polld", {"poll", "1", tmp_.file("polld.json"), "-s", sock}},
    };
    DeadOutputs dead;
    for (const auto &standIn : standIns) {
        for (const auto &c : dead.cases()) {
            SCOPED_TRACE(std::string(standIn.object) + ", " + c.name);
            ToolResult served;
            std::thread server([&] { served = runToolWithOutput({"serve", standIn.object, "-s", sock}, c.fd); });
            ASSERT_TRUE(waitForObject(sock, standIn.object, [] { return true; }));
            const ToolResult r = runTool(standIn.request);
            server.join();
            EXPECT_EQ(r.exitCode, 1) << "caller: " << r.err << "server: " << served.err;
            EXPECT_EQ(served.exitCode, 2);
            const std::string last = std::string("vynmsg serve: standard output: ") + c.reason + "\n";
            EXPECT_EQ(served.err.substr(served.err.size() - std::min(served.err.size(), last.size())), last)
                << served.err;
            ASSERT_TRUE(waitForObjectGone(sock, standIn.object));
        }
    }
}

}  // namespace
}  // namespace vyn::test
