// The programs of examples/ and the README's C example (built as C and as
// C++), run as a user runs them: on the fixture's daemon on a private
// socket, which they reach through LIBVYNHELPER_SOCKET alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus_server.h"
#include "libhelper.h"
#include "libvynhelper.h"
#include "reference_encoder.h"
#include "test_support.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"

namespace {

// Starts the example programs as child processes and judges them by exit code, output and log, and
// partly by talking to the store daemon directly over ubus. spawn launches a program, run waits
// for it and collects an Outcome, and the Examples fixture owns the bus and the store daemon.
// Tests that need the store call startStore first, as SetUp does not start one. Part and Caller
// let a test send a request piece by piece and choose the moment of each piece.
constexpr const char *kStore = "example.store";
// Given to the daemon as its expiry. It has to outlast the gap between two parts that belong
// together, yet end well within the 5 s that daemonSaid waits.
constexpr int kExpiryMs = 300;

std::string program(const std::string &name) {
    const char *bin = std::getenv("VYN_BIN");
    return std::string(bin != nullptr ? bin : ".") + "/" + name;
}

// Starts argv with LIBVYNHELPER_SOCKET=socket; standard output to outPath,
// standard error to errPath. The child dies with the test process.
pid_t spawn(const std::vector<std::string> &argv, const std::string &socket, const std::string &outPath,
            const std::string &errPath) {
    // The parent returns at once with the child's pid, or -1 if fork failed; everything below the
    // check runs in the child.
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Output is truncated but errors are appended, so a caller that reuses the error file has to
    // remove it first, as run does.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0 || err < 0)
        _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    setenv(VYN_SOCKET_ENV, socket.c_str(), 1);
    vyn::test::execProgram(argv[0], {argv.begin() + 1, argv.end()});
    _exit(127);
}

// A file that does not exist yet yields an empty string, so daemonSaid can poll before the log is
// created.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end (killed after 30 s: a hang shows as -1).
Outcome run(const std::vector<std::string> &argv, const std::string &socket, const std::string &dir) {
    const std::string out = dir + "/run.out", err = dir + "/run.err";
    std::remove(err.c_str());
    const pid_t pid = spawn(argv, socket, out, err);
    int status = 0;
    // waitpid gives 0 while the child runs, so the loop polls every 10 ms, at most 3000 times.
    // Once it returns the pid, the child is reaped and status is filled.
    for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(10000);
    Outcome r;
    // Still 0 means the time is up. If the loop already reaped the child, this call fails and
    // leaves status as it was, ready for WIFEXITED below.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        r.exitCode = WEXITSTATUS(status);
    }
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text.substr(text.rfind('\n') + 1);  // npos + 1: the whole text
}

class Examples : public ::testing::Test {
  protected:
    void SetUp() override {
        unlibvynhelperLogType = 0;
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        socket_ = bus_.socket_path();
    }
    void TearDown() override {
        for (pid_t pid : daemons_) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // Starts store_daemon with args, its standard error and output (the
    // library's lines) into daemonLog(name).
    pid_t startStore(const std::vector<std::string> &args = {}, const char *name = kStore) {
        std::vector<std::string> argv{program("store_daemon"), "-e", std::to_string(kExpiryMs)};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(name);
        const pid_t pid = spawn(argv, socket_, daemonLog(name) + ".out", daemonLog(name));
        daemons_.push_back(pid);
        EXPECT_TRUE(vyn::test::waitForObject(socket_, name, [pid] {
            return waitpid(pid, nullptr, WNOHANG) == 0;
        })) << readFile(daemonLog(name));
        return pid;
    }
    std::string daemonLog(const std::string &name = kStore) const { return bus_.dir() + "/" + name + ".log"; }
    std::string daemonText(const std::string &name = kStore) const {
        return readFile(daemonLog(name)) + readFile(daemonLog(name) + ".out");
    }
    // Waits (bounded, up to 5 s) until the daemon's log holds text.
    bool daemonSaid(const std::string &text, const std::string &name = kStore) const {
        for (int i = 0; i < 500; ++i) {
            if (daemonText(name).find(text) != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }

    vyn::test::UbusdFixture bus_;
    std::string socket_;
    std::vector<pid_t> daemons_;
};

TEST_F(Examples, TheReadmeExampleRunsAgainstVynmsgServeInCAndCxx) {
    vyn::test::ToolProcess server({"serve", "my.server", "-s", socket_});
    ASSERT_TRUE(vyn::test::waitForObject(socket_, "my.server", [&] { return server.running(); }));
    for (const char *name : {"readme_example", "readme_example_cxx"}) {
        SCOPED_TRACE(name);
        const Outcome r = run({program(name)}, socket_, bus_.dir());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Device.A.\n  Enable = 1\n  Name = lan\n");
    }
}

TEST_F(Examples, TheStoreKeepsWhatItIsGivenAndAnswersInParts) {
    startStore();
    Outcome r = run({program("store_client"), kStore, "3"}, socket_, bus_.dir());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Device.Item.1. Enable=1 Name=Item.1. Value=0\n"
              "Device.Item.2. Enable=1 Name=Item.2. Value=10\n"
              "Device.Item.3. Enable=1 Name=Item.3. Value=20\n"
              "3 object(s) in 1 answer part(s)\n");

    // Large: request parts gathered, reply parts walked.
    r = run({program("store_client"), kStore, "2000", "Device.Item.19"}, socket_, bus_.dir());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lastLine(r.out), "111 object(s) in 2 answer part(s)");  // 19, 190-199, 1900-1999
    r = run({program("store_client"), kStore, "2000"}, socket_, bus_.dir());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lastLine(r.out), "2000 object(s) in 31 answer part(s)");
    EXPECT_TRUE(daemonSaid("kept 2000 object(s) from client")) << daemonText();
    EXPECT_NE(daemonText().find(", 31 part(s)"), std::string::npos);
}

TEST_F(Examples, AStoreWithABackupPassesEachMessageOnBeforeItAnswers) {
    startStore({}, "example.backup");
    startStore({"-f", "example.backup"});
    Outcome r = run({program("store_client"), kStore, "2000", "Device.Item.19"}, socket_, bus_.dir());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lastLine(r.out), "111 object(s) in 2 answer part(s)");
    EXPECT_TRUE(daemonSaid("kept 2000 object(s) from client", "example.backup")) << daemonText("example.backup");
    EXPECT_TRUE(daemonSaid("example.backup answered 0")) << daemonText();
    EXPECT_TRUE(daemonSaid("kept 2000 object(s) from client")) << daemonText();

    // a backup that is not there: the caller is told, nothing is kept
    startStore({"-f", "no.such.backup"}, "example.lonely");
    r = run({program("store_client"), "example.lonely", "3"}, socket_, bus_.dir());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("store_client: set: status"), std::string::npos) << r.err;
    EXPECT_TRUE(daemonSaid("cannot reach no.such.backup", "example.lonely")) << daemonText("example.lonely");
}

TEST_F(Examples, TheClientNamesAFailedSend) {
    startStore();
    const Outcome r = run({program("store_client"), "no.such.object", "1"}, socket_, bus_.dir());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("store_client: set: status -1"), std::string::npos) << r.err;
}

// A request part as a sender makes it: objects named prefix<n>., and for
// the last part "MsgSize" with the allocations of the parts before it
// (before) added, so that the parts of a request add up as sent.
struct Part {
    blob_buf buf{};
    uint32_t allocation = 0;  // this part's share of "MsgSize"
    Part(const char *prefix, int objects, bool last, uint32_t before = 0) {
        MsgHeader msg = vyn::test::newMessage(4);
        for (int n = 0; n < objects; ++n) {
            const std::string name = prefix + std::to_string(n) + ".";
            help_addObjList(static_cast<ObjList *>(msg.ObjListHead), name.c_str(), 1, 1, 0, 0);
        }
        blob_buf whole{};
        vyn::test::referenceEncode(&whole, msg);
        blob_buf_init(&buf, 0);
        blob_attr *a;
        size_t rem;
        blob_for_each_attr(a, whole.head, rem) {
            if (std::string(blobmsg_name(a)) != "MsgSize")
                blob_put_raw(&buf, a, blob_pad_len(a));
            else
                allocation = blobmsg_get_u32(a);
        }
        if (last)
            blobmsg_add_u32(&buf, "MsgSize", allocation + before);
        blob_buf_free(&whole);
        help_delMsg(&msg, 1);
    }
    ~Part() { blob_buf_free(&buf); }
};

// Holds one connection, and so counts as one client for the daemon; two Callers can interleave
// their parts. id remains 0 without a connection or when the store is not found.
struct Caller {
    ubus_context *ctx;
    uint32_t id = 0;
    explicit Caller(const std::string &socket) : ctx(ubus_connect(socket.c_str())) {
        if (ctx != nullptr)
            ubus_lookup_id(ctx, kStore, &id);
    }
    ~Caller() {
        if (ctx != nullptr)
            ubus_free(ctx);
    }
    int set(const Part &part) { return ubus_invoke(ctx, id, "set", part.buf.head, nullptr, nullptr, 5000); }
};

TEST_F(Examples, PartsAreGatheredPerCallerAndAStalledRequestExpires) {
    startStore();
    Caller a(socket_), b(socket_);
    ASSERT_TRUE(a.ctx != nullptr && b.ctx != nullptr && a.id != 0);
    // a's first part, then b's whole message, then a's last part: two
    // requests, neither mixed into the other.
    const Part first("A.", 300, false);  // past the part threshold, as a sender's are
    EXPECT_EQ(a.set(first), 0);
    EXPECT_EQ(b.set(Part("B.", 1, true)), 0);
    EXPECT_EQ(a.set(Part("A.last.", 1, true, first.allocation)), 0);
    EXPECT_TRUE(daemonSaid("kept 1 object(s)")) << daemonText();    // b's, then
    EXPECT_TRUE(daemonSaid("kept 301 object(s)")) << daemonText();  // a's two parts
    const std::string log = daemonText();
    EXPECT_LT(log.find("kept 1 object(s)"), log.find("kept 301 object(s)"));

    // A first part whose next one never comes is dropped after the expiry;
    // the caller's next request starts afresh.
    EXPECT_EQ(a.set(Part("Stale.", 300, false)), 0);
    EXPECT_TRUE(daemonSaid("partial request of client")) << daemonText();
    EXPECT_EQ(a.set(Part("Fresh.", 1, true)), 0);
    ubus_context *check = ubus_connect(socket_.c_str());
    ASSERT_NE(check, nullptr);
    MsgHeader got = vyn::test::newMessage(4);
    blob_buf none{};
    blob_buf_init(&none, 0);
    uint32_t id = 0;
    ASSERT_EQ(ubus_lookup_id(check, kStore, &id), 0);
    auto gather = [](ubus_request *req, int, blob_attr *msg) {
        help_blobToObjList(msg, static_cast<MsgHeader *>(req->priv));
    };
    EXPECT_EQ(ubus_invoke(check, id, "get", none.head, gather, &got, 5000), 0);
    std::vector<std::string> names;
    ObjList *obj;
    list_for_each_entry(obj, &static_cast<ObjList *>(got.ObjListHead)->ObjLink, ObjLink)
        names.push_back(obj->ObjName);
    EXPECT_EQ(names, std::vector<std::string>{"Fresh.0."});
    help_delMsg(&got, 1);
    blob_buf_free(&none);
    ubus_free(check);
}

TEST_F(Examples, TheMethodsCheckTheirArgumentsAndShowTheirPolicies) {
    startStore();
    Caller a(socket_);
    ASSERT_NE(a.ctx, nullptr);
    // A message of another flavour than the kept list's.
    MsgHeader attr = vyn::test::newMessage(8);
    blob_buf buf{};
    help_objListToBlob(&buf, &attr, nullptr, nullptr);
    EXPECT_EQ(ubus_invoke(a.ctx, a.id, "set", buf.head, nullptr, nullptr, 5000), UBUS_STATUS_INVALID_ARGUMENT);
    blob_buf_free(&buf);
    help_delMsg(&attr, 1);

    // The signatures callers (and `ubus -v list`) see: each method's policy.
    struct Seen {
        std::string text;
    } seen;
    auto onObject = [](ubus_context *, ubus_object_data *obj, void *priv) {
        std::string &text = static_cast<Seen *>(priv)->text;
        blob_attr *method, *arg;
        size_t rem, rem2;
        // A signature holds a table per method, with an entry per argument whose integer value is
        // the argument's type number: get with its string argument prefix becomes "get:
        // prefix=3;".
        blob_for_each_attr(method, obj->signature, rem) {
            text += std::string(blobmsg_name(method)) + ":";
            blobmsg_for_each_attr(arg, method, rem2)
                text += " " + std::string(blobmsg_name(arg)) + "=" + std::to_string(blobmsg_get_u32(arg));
            text += ";";
        }
    };
    ASSERT_EQ(ubus_lookup(a.ctx, kStore, onObject, &seen), 0);
    EXPECT_EQ(seen.text, "set: objflag=5 MsgSize=5;get: prefix=3;");  // INT32 5, STRING 3
}

}  // namespace
