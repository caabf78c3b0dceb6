// Large answers against a real bus daemon: they come back whole, or the send
// says they did not (VYN_STATUS_INCOMPLETE), never success with parts
// missing. The server is a child process answering through the library's
// encoder; default_socket.h sends the library's connections to the
// fixture's daemon (the bundled one, or $VYN_UBUSD, e.g. upstream's).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "default_socket.h"
#include "libhelper.h"
#include "libvynhelper.h"
#include "test_support.h"
#include "ubusd_fixture.h"

namespace {

constexpr const char *kObject = "loss.server";

// The fixture runs the bundled daemon, which never drops a part.
bool bundledDaemon() {
#ifdef VYN_UBUS_SYSTEM_BUILD
    return false;
#else
    return getenv("VYN_UBUSD") == nullptr;
#endif
}

std::vector<uint8_t> vectorBytes(const std::string &name) {
    std::ifstream in(std::string(VYN_VECTORS_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- the server (child process) ---------------------------------------

// "big": answers MainOper objects of Owner parameters each, through the
// encoder in reply parts. The request's header carries the two numbers.
int onBig(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    MsgHeader in = vyn::test::newMessage(4);
    help_blobToObjList(msg, &in);
    MsgHeader out = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(out, static_cast<int>(in.MainOper), static_cast<int>(in.Owner));
    help_delMsg(&in, 1);
    blob_buf buf{};
    help_objListToBlob(&buf, &out, ctx, req);
    ubus_send_reply(ctx, req, buf.head);
    blob_buf_free(&buf);
    help_delMsg(&out, 1);
    return 0;
}

// The three parts of the vector message, as a sender's handler sends them;
// the methods leave out the ones their name says.
int onParts(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *method,
            blob_attr *) {
    const std::string m = method;
    for (int i = 0; i < 3; ++i) {
        if ((m == "no_last" && i == 2) || (m == "no_middle" && i == 1))
            continue;
        char name[64];
        std::snprintf(name, sizeof name, "msg-three-parts.part-%03d.blob", i);
        std::vector<uint8_t> part = vectorBytes(name);
        ubus_send_reply(ctx, req, reinterpret_cast<blob_attr *>(part.data()));
    }
    return 0;
}

const ubus_method kMethods[] = {
    {"big", onBig, 0, 0, nullptr, 0},
    {"whole", onParts, 0, 0, nullptr, 0},
    {"no_last", onParts, 0, 0, nullptr, 0},
    {"no_middle", onParts, 0, 0, nullptr, 0},
};
ubus_object_type kType = {kObject, 0, kMethods, sizeof(kMethods) / sizeof(kMethods[0])};
ubus_object kServer = {};

[[noreturn]] void serve(const std::string &socket, int readyFd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ubus_context *ctx = ubus_connect(socket.c_str());
    if (ctx == nullptr)
        _exit(10);
    ubus_add_uloop(ctx);
    kServer.name = kObject;
    kServer.type = &kType;
    kServer.methods = kMethods;
    kServer.n_methods = kType.n_methods;
    if (ubus_add_object(ctx, &kServer) != 0)
        _exit(11);
    (void)!write(readyFd, "r", 1);
    close(readyFd);
    uloop_run();
    _exit(0);
}

pid_t startServer(const std::string &socket) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        serve(socket, fds[1]);
    }
    close(fds[1]);
    char c = 0;
    const bool ready = read(fds[0], &c, 1) == 1;
    close(fds[0]);
    return ready ? pid : -1;
}

void stop(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// ---- the caller ---------------------------------------------------------

// Counts what the answer parts hold without keeping the records (a list of
// 10^5 objects is a gigabyte of them); decodes slowly when asked.
struct Tally {
    int parts = 0;
    long objects = 0;
    bool sawMsgSize = false;
    useconds_t pauseUs = 0;
};

void countParts(ubus_request *req, int, blob_attr *msg) {
    auto &t = *static_cast<Tally *>(req->priv);
    ++t.parts;
    blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, msg, rem) {
        const std::string name = blobmsg_name(a);
        if (blobmsg_type(a) == BLOBMSG_TYPE_TABLE && name != "Mgh")
            ++t.objects;
        if (name == "MsgSize")
            t.sawMsgSize = true;
    }
    if (t.pauseUs != 0)
        usleep(t.pauseUs);
}

int askBig(Tally &t, uint32_t objects, uint32_t params, int timeoutMs = 120000) {
    MsgHeader msg = vyn::test::newMessage(4, objects, params);
    const int status = help_sendMsgToServer(&msg, countParts, kObject, "big", timeoutMs, &t);
    help_delMsg(&msg, 1);
    return status;
}

class AnswerLoss : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        vyn::test::g_defaultSocket = bus_.socket_path();
        server_ = startServer(bus_.socket_path());
        ASSERT_GT(server_, 0) << "server did not start";
    }
    void TearDown() override {
        stop(server_);
        vyn::test::g_defaultSocket.clear();
    }

    vyn::test::UbusdFixture bus_;
    pid_t server_ = -1;
};

// Whole with status 0, or reported; never 0 with objects missing.
void expectWholeOrReported(int status, const Tally &t, long objects) {
    if (status == 0) {
        EXPECT_EQ(t.objects, objects) << "success with objects missing";
        EXPECT_TRUE(t.sawMsgSize);
    } else {
        EXPECT_EQ(status, VYN_STATUS_INCOMPLETE);
        EXPECT_LT(t.objects, objects);
    }
    // bundled only: upstream's daemon drops past its queue limit, which the
    // pacing and draining make rare and the library then reports
    if (bundledDaemon()) {
        EXPECT_EQ(status, 0) << "the bundled daemon lost parts";
    }
}

TEST_F(AnswerLoss, HundredThousandObjectsToASlowCallerComeBackWholeOrReported) {
    // 10^5 objects of one parameter: some 400 parts, 8 MB, far past a
    // daemon's 1 MiB per-client queue; each part takes the caller 1 ms more.
    Tally t;
    t.pauseUs = 1000;
    const int status = askBig(t, 100000, 1);
    expectWholeOrReported(status, t, 100000);
}

TEST_F(AnswerLoss, TenThousandObjectsOfTenParametersComeBackWholeOrReported) {
    Tally t;
    const int status = askBig(t, 10000, 10);
    expectWholeOrReported(status, t, 10000);
}

TEST_F(AnswerLoss, MissingPartsAreReportedAndWhatArrivedIsHandedOver) {
    struct Case {
        const char *method;
        int status;
        int parts;
        const char *line;  // in the ERROR line
    } cases[] = {
        {"whole", 0, 3, nullptr},
        {"no_last", VYN_STATUS_INCOMPLETE, 2, "2 part(s), "},
        {"no_middle", VYN_STATUS_INCOMPLETE, 2, "against "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        vyn::test::SyslogCapture log;
        MsgHeader msg = vyn::test::newMessage(4);
        Tally t;
        EXPECT_EQ(help_sendMsgToServer(&msg, countParts, kObject, c.method, 5000, &t), c.status);
        help_delMsg(&msg, 1);
        EXPECT_EQ(t.parts, c.parts);
        int errors = 0;
        for (const auto &e : log.entries()) {
            if (e.text.find("Incomplete answer from loss.server ") == std::string::npos)
                continue;
            ++errors;
            EXPECT_EQ(e.priority, LOG_ERR);
            EXPECT_NE(e.text.find(c.line != nullptr ? c.line : "?"), std::string::npos) << e.text;
        }
        EXPECT_EQ(errors, c.status == 0 ? 0 : 1);
    }
}

TEST_F(AnswerLoss, ACallerKilledMidAnswerLeavesDaemonAndServerBoundedAndServing) {
    const long daemonBefore = vyn::test::residentKiB(bus_.pid());
    for (int round = 0; round < 4; ++round) {
        const pid_t caller = fork();
        if (caller == 0) {
            Tally t;
            t.pauseUs = 100000;  // far slower than the answer comes
            askBig(t, 3000, 10);
            _exit(0);
        }
        usleep(300000);  // well into the answer
        stop(caller);
    }
    // the server goes on serving, the daemon has let go of what it held
    Tally t;
    EXPECT_EQ(askBig(t, 100, 10), 0);
    EXPECT_EQ(t.objects, 100);
    const long daemonAfter = vyn::test::residentKiB(bus_.pid());
    std::printf("[ memory   ] daemon %ld KiB before, %ld KiB after 4 callers killed mid-answer; "
                "server %ld KiB\n", daemonBefore, daemonAfter, vyn::test::residentKiB(server_));
    // bundled only (upstream's drops what passes its limit): what the
    // daemon held for the killed callers, a queue limit each, is released
    if (bundledDaemon()) {
        EXPECT_LT(daemonAfter - daemonBefore, 16 * 1024);
    }
}

}  // namespace
