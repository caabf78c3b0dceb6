// The exported transport calls against a real bus daemon on a private socket,
// with a real server object in a child process. Large answers come back
// whole, or the send says they did not (VYN_STATUS_INCOMPLETE), never
// success with parts missing, whichever daemon the fixture runs. default_socket.h sends the
// library's default-socket connections to the fixture's daemon.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "layer.h"
#include "libhelper.h"
#include "libvynhelper.h"
#include "default_socket.h"
#include "test_support.h"
#include "test_util.h"
#include "ubusd_fixture.h"

namespace {

// A reference, so assigning it redirects the library itself. The fixture sets it to its private
// daemon's path, and TearDown and the no-daemon tests clear it so that no later connection goes to
// an earlier test's daemon.
std::string &g_socket = vyn::test::g_defaultSocket;  // where the library's connections go


using vyn::test::SyslogCapture;

constexpr const char *kObject = "test.server";

// ---- the server (child process) ---------------------------------------

std::string g_log;  // one line per request part received
// At file scope because a deferred request has to outlive the handler call that parks it.
ubus_request_data g_parked;

struct PartInfo {
    std::string names;  // top-level names, comma separated
    size_t objects = 0;
    // Set by the presence of "MsgSize", which the sender puts in the closing part of a request.
    bool last = false;
};

// Walks the top level of one request part. For an empty list that gives names
// "objflag,Mgh,MsgSize", no objects and last set, which is the log line
// EmptyListIsOneInvocationWithHeaderAndSize compares.
PartInfo inspect(blob_attr *msg) {
    PartInfo info;
    blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, msg, rem) {
        std::string name = blobmsg_name(a);
        // The header "Mgh" is a table too; without the name check each part would count one object
        // too many.
        if (blobmsg_type(a) == BLOBMSG_TYPE_TABLE && name != "Mgh")
            ++info.objects;
        else
            info.names += (info.names.empty() ? "" : ",") + name;
        if (name == "MsgSize")
            info.last = true;
    }
    return info;
}

void logPart(const char *method, const PartInfo &info) {
    // The temporary stream opens, appends and closes within this statement, so the line is in the
    // file before the handler replies and the test process can read it once its send returns.
    // Opening by name each time also lets a test remove the file between cases.
    std::ofstream(g_log, std::ios::app) << method << ' ' << info.names << ' ' << info.objects << '\n';
}

// Serves six methods that differ in how a part is answered: a reply, silence, or status 3 on a
// chosen part. The static counters suit one request at a time, which holds as the tests send one
// after another and each test forks a new server.
int onPart(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *method,
           blob_attr *msg) {
    static int partNo = 0;  // of the request, from 1
    static std::string requestMethod;  // a refused request ends before its last part
    PartInfo info = inspect(msg);
    logPart(method, info);
    const std::string m = method;
    if (m != requestMethod)
        partNo = 0;
    // A refused request never reaches its last part, so its count stays behind: "status3first"
    // ends with partNo at 1. The change of name restarts the count, and "status3second" then
    // refuses its own second part. Two requests in a row to the same refusing method would go on
    // counting from the first.
    requestMethod = m;
    ++partNo;
    // Copied before the reset below, so the checks still see this part's number: in a request of
    // one part, no is 1 while partNo is already back to 0.
    const int no = partNo;
    if (info.last)
        partNo = 0;
    if (m == "silent" || (m == "silent2nd" && no == 2)) {
        // Deferring keeps libubus from sending a status when the handler returns 0; without it the
        // caller would see a completed call instead of a time-out.
        ubus_defer_request(ctx, req, &g_parked);  // never completed
        return 0;
    }
    // A nonzero return becomes the status of this one invocation, and no reply data goes with it.
    // For a request of four parts the three methods refuse at part 4, 1 and 2.
    if ((m == "status3" && info.last) || (m == "status3first" && no == 1) ||
        (m == "status3second" && no == 2))
        return 3;
    blob_buf reply{};
    help_RetStBlobMsg(&reply, 1);
    ubus_send_reply(ctx, req, reply.head);
    blob_buf_free(&reply);
    return 0;
}

// Answers req with a fresh message of objects x params through the encoder
// in reply parts, the last part sent here.
int answerInParts(ubus_context *ctx, ubus_request_data *req, int objects, int params) {
    MsgHeader msg = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(msg, objects, params);
    blob_buf buf{};
    // Given ctx and req, the encoder sends each part it fills and leaves the remainder in buf.
    // Without the send that follows, the caller would miss the closing part.
    help_objListToBlob(&buf, &msg, ctx, req);
    ubus_send_reply(ctx, req, buf.head);
    blob_buf_free(&buf);
    help_delMsg(&msg, 1);
    return 0;
}

// Answers with a message of its own, large enough for three reply parts.
int onReplyParts(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                 blob_attr *) {
    // AnswersInPartsFromAHandlerGatherIntoOneMessage expects exactly three parts and 50 objects
    // from these numbers, so change them together.
    return answerInParts(ctx, req, 50, 10);
}

// The fixture runs the bundled daemon, which never drops a part.
bool bundledDaemon() { return !vyn::test::kUpstream && getenv("VYN_UBUSD") == nullptr; }

// "big": answers MainOper objects of Owner parameters each, through the
// encoder in reply parts. The request's header carries the two numbers.
int onBig(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    MsgHeader in = vyn::test::newMessage(4);
    help_blobToObjList(msg, &in);
    // The two numbers are copied out before the decoded message is freed. askBig puts them there:
    // askBig(t, 100, 10) arrives as MainOper 100 and Owner 10.
    const int objects = static_cast<int>(in.MainOper);
    const int params = static_cast<int>(in.Owner);
    help_delMsg(&in, 1);
    return answerInParts(ctx, req, objects, params);
}

// The three parts of the vector message, as a sender's handler sends them;
// the methods leave out the ones their name says.
int onVectorParts(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *method,
            blob_attr *) {
    const std::string m = method;
    for (int i = 0; i < 3; ++i) {
        // Without part 2 the answer has no closing part; without part 1 it closes normally but its
        // size does not add up. The caller has to notice both, each by a different check.
        if ((m == "no_last" && i == 2) || (m == "no_middle" && i == 1))
            continue;
        char name[64];
        std::snprintf(name, sizeof name, "msg-three-parts.part-%03d.blob", i);
        std::vector<uint8_t> part = vyn::test::vectorBytes(name);
        // The file's bytes already form a complete blob with its own header, so they are sent as
        // they are, without the encoder. The vector only has to live until the call returns.
        ubus_send_reply(ctx, req, reinterpret_cast<blob_attr *>(part.data()));
    }
    return 0;
}

// The names are also what onPart and onVectorParts compare against, so a renamed entry changes its
// behaviour. No entry has a policy, so the handlers get messages unfiltered.
const ubus_method kMethods[] = {
    {"echo", onPart, 0, 0, nullptr, 0},         {"silent", onPart, 0, 0, nullptr, 0},
    {"silent2nd", onPart, 0, 0, nullptr, 0},    {"status3", onPart, 0, 0, nullptr, 0},
    {"status3first", onPart, 0, 0, nullptr, 0}, {"status3second", onPart, 0, 0, nullptr, 0},
    {"replyparts", onReplyParts, 0, 0, nullptr, 0},
    {"big", onBig, 0, 0, nullptr, 0},           {"whole", onVectorParts, 0, 0, nullptr, 0},
    {"no_last", onVectorParts, 0, 0, nullptr, 0}, {"no_middle", onVectorParts, 0, 0, nullptr, 0},
};
// Registering stores the daemon's id for the type in this struct. That happens in the forked
// child, so the test process keeps 0 and each new server starts unregistered on its own daemon.
ubus_object_type kType = {kObject, 0, kMethods, sizeof(kMethods) / sizeof(kMethods[0])};
ubus_object kServer = {};

// Body of the child process. It leaves through _exit on every path, so neither gtest's code nor
// the destructors of the fixture copied by fork run a second time here.
[[noreturn]] void serve(const std::string &socket, int readyFd) {
    // The kernel kills the server if the test process dies before TearDown can.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ubus_context *ctx = ubus_connect(socket.c_str());
    if (ctx == nullptr)
        _exit(10);
    ubus_add_uloop(ctx);
    kServer.name = kObject;
    kServer.type = &kType;
    kServer.methods = kMethods;
    kServer.n_methods = kType.n_methods;
    // The ready byte follows only a successful registration, so a test can look the object up as
    // soon as SetUp returns. On failure the process exits and the pipe closes without a byte.
    if (ubus_add_object(ctx, &kServer) != 0)
        _exit(11);
    (void)!write(readyFd, "r", 1);
    close(readyFd);
    uloop_run();
    ubus_free(ctx);
    _exit(0);
}

// ---- the fixture --------------------------------------------------------

class Transport : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        // Both paths are set before the fork because the child works on its own copy of these
        // globals.
        g_socket = bus_.socket_path();
        g_log = bus_.dir() + "/parts.log";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        server_ = fork();
        if (server_ == 0) {
            close(fds[0]);
            serve(g_socket, fds[1]);
        }
        // The parent has to drop its write end: otherwise the read below would block forever if
        // the child died before writing. With it closed, that read returns 0 and the assertion
        // fails.
        close(fds[1]);
        char c = 0;
        ASSERT_EQ(read(fds[0], &c, 1), 1) << "server did not start";
        close(fds[0]);
    }
    void TearDown() override {
        // SetUp can fail before or at the fork and leave -1 here; kill with -1 would signal every
        // process this user may signal.
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        g_socket.clear();
    }
    // The lines the server logged, one per request part.
    std::vector<std::string> parts() const {
        // A log that does not exist yields an empty list, which is how a test sees that no request
        // reached the server.
        std::vector<std::string> out;
        std::ifstream in(g_log);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    vyn::test::UbusdFixture bus_;
    pid_t server_ = -1;
};

struct Answers {
    int count = 0;
    bool registered = false;
    // With a null ObjListHead, as here, collect only counts the answers. A test that wants them
    // decoded assigns a message from newMessage first.
    MsgHeader gathered{};
};

void collect(ubus_request *req, int, blob_attr *msg) {
    auto *a = static_cast<Answers *>(req->priv);
    ++a->count;
    // Read inside the callback because the flag belongs to the library's own connection, which the
    // test cannot reach after the send.
    a->registered = req->ctx->sock.registered;
    if (a->gathered.ObjListHead != nullptr) {
        a->gathered.SubOper = help_getMsgType(static_cast<blob_attr *>(blob_data(msg)),
                                              static_cast<uint32_t>(blob_len(msg)));
        help_blobToObjList(msg, &a->gathered);
    }
}

TEST_F(Transport, EmptyListIsOneInvocationWithHeaderAndSize) {
    for (uint32_t sub : {0x4u, 0x20u}) {
        SCOPED_TRACE(sub);
        std::remove(g_log.c_str());
        MsgHeader msg = vyn::test::newMessage(sub);
        Answers answers;
        EXPECT_EQ(help_sendMsgToServer(&msg, collect, kObject, "echo", 2000, &answers), 0);
        EXPECT_EQ(parts(), (std::vector<std::string>{"echo objflag,Mgh,MsgSize 0"}));
        EXPECT_EQ(answers.count, 1);
        help_delMsg(&msg, 1);
    }
}

TEST_F(Transport, LargeListGoesOutInPartsAndEveryAnswerReachesTheHandler) {
    MsgHeader msg = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(msg, 120, 10);
    Answers answers;
    EXPECT_EQ(help_sendMsgToServer(&msg, collect, kObject, "echo", 2000, &answers), 0);
    auto lines = parts();
    // Three parts at least, so that there is a first, a middle and a last one to check below.
    ASSERT_GE(lines.size(), 3u);
    size_t objects = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::istringstream in(lines[i]);
        std::string method, names;
        size_t n = 0;
        in >> method >> names >> n;
        objects += n;
        // The size may appear in the last part alone, since it is what tells the server that the
        // request is complete.
        EXPECT_EQ(names, i + 1 < lines.size() ? "objflag,Mgh" : "objflag,Mgh,MsgSize");
    }
    EXPECT_EQ(objects, 120u);
    // "echo" replies once per request part, so a handler called for only some parts would show up
    // here.
    EXPECT_EQ(answers.count, static_cast<int>(lines.size()));
    help_delMsg(&msg, 1);
}

TEST_F(Transport, ReservdFlagBitSetsTheRegisteredFlagDuringTheCalls) {
    struct Case {
        int32_t reservd;
        // The last two cases are complements: ~0x20 has every bit but 0x20 and gives false, -1 has
        // every bit and gives true. So the one bit decides, not a nonzero value.
        bool registered;
    } cases[] = {{0x20, true}, {0x1, false}, {~0x20, false}, {-1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reservd);
        MsgHeader msg = vyn::test::newMessage(4, 1, 4, c.reservd);
        Answers answers;
        EXPECT_EQ(help_sendMsgToServer(&msg, collect, kObject, "echo", 2000, &answers), 0);
        EXPECT_EQ(answers.count, 1);
        EXPECT_EQ(answers.registered, c.registered);
        help_delMsg(&msg, 1);
    }
}

TEST_F(Transport, SilentServerTimesOut) {
    MsgHeader msg = vyn::test::newMessage(4);
    EXPECT_EQ(help_sendMsgToServer(&msg, nullptr, kObject, "silent", 300, nullptr), VYN_STATUS_TIMEOUT);
    // The server did get the request, so the time-out comes from the missing answer and not from a
    // failed look-up.
    EXPECT_EQ(parts().size(), 1u);
    help_delMsg(&msg, 1);
}

TEST_F(Transport, TimeOutOnAMiddlePartSendsNoFurtherPart) {
    MsgHeader msg = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(msg, 120, 10);
    EXPECT_EQ(help_sendMsgToServer(&msg, nullptr, kObject, "silent2nd", 300, nullptr),
              VYN_STATUS_TIMEOUT);
    auto lines = parts();
    // Part 1 was answered and part 2 parked; the rest of the 120 objects must not follow. The next
    // check shows that part 2 was not simply the last one.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].find("MsgSize"), std::string::npos);
    help_delMsg(&msg, 1);
}

TEST_F(Transport, ARefusedPartEndsTheSendWithItsStatus) {
    MsgHeader msg = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(msg, 60, 10);  // four request parts
    struct Case {
        const char *method;
        size_t sent;  // request parts the server saw
    } cases[] = {{"status3", 4}, {"status3first", 1}, {"status3second", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        std::remove(g_log.c_str());
        // 3 is also the number of UBUS_STATUS_METHOD_NOT_FOUND, so the status alone would not
        // prove that the handler refused. The count of logged parts does.
        EXPECT_EQ(help_sendMsgToServer(&msg, nullptr, kObject, c.method, 2000, nullptr), 3);
        EXPECT_EQ(parts().size(), c.sent);
    }
    MsgHeader empty = vyn::test::newMessage(4);
    EXPECT_EQ(help_sendMsgToServer(&empty, nullptr, kObject, "no.such.method", 2000, nullptr),
              UBUS_STATUS_METHOD_NOT_FOUND);
    help_delMsg(&msg, 1);
    help_delMsg(&empty, 1);
}

TEST_F(Transport, UnknownObjectIsOneCriticalLineAndNoInvocation) {
    MsgHeader msg = vyn::test::newMessage(4);
    SyslogCapture sys;
    EXPECT_EQ(help_sendMsgToServer(&msg, nullptr, "no.such.object", "echo", 2000, nullptr), -1);
    ASSERT_EQ(sys.entries().size(), 1u);
    EXPECT_EQ(sys.entries()[0].priority, LOG_CRIT);
    EXPECT_TRUE(std::regex_match(sys.entries()[0].text,
                                 std::regex("libvynhelper\\{help_sendMsgToServer, [0-9]+\\}:ubus look-up failed")));
    EXPECT_TRUE(parts().empty());
    help_delMsg(&msg, 1);
}

TEST_F(Transport, AnswersInPartsFromAHandlerGatherIntoOneMessage) {
    MsgHeader msg = vyn::test::newMessage(4);
    Answers answers;
    // Supplies the list head that makes collect decode; the parts' objects then add up in this one
    // message.
    answers.gathered = vyn::test::newMessage(4, 0, 0, 0);
    EXPECT_EQ(help_sendMsgToServer(&msg, collect, kObject, "replyparts", 2000, &answers), 0);
    // 50 objects of 10 parameters: two parts sent from inside the handler,
    // the third left in the buffer and sent by it.
    EXPECT_EQ(answers.count, 3);
    EXPECT_EQ(vyn::test::countObjects(answers.gathered), 50u);
    EXPECT_GT(answers.gathered.MsgSize, 40000u);
    EXPECT_EQ(answers.gathered.MsgSize % 256, 0u);
    help_delMsg(&answers.gathered, 1);
    help_delMsg(&msg, 1);
}

TEST_F(Transport, SendUbusMessageReturnsTheBusStatus) {
    blob_buf buf{};
    help_RetStBlobMsg(&buf, 1);
    const std::vector<uint8_t> before = vyn::test::rootBytes(buf);
    {
        SyslogCapture sys;
        EXPECT_EQ(help_sendUbusMessage(&buf, kObject, "echo"), 0);
        EXPECT_EQ(help_sendUbusMessage(&buf, kObject, "echo"), 0);  // not consumed
        EXPECT_TRUE(sys.entries().empty());
    }
    EXPECT_EQ(vyn::test::rootBytes(buf), before);
    {
        SyslogCapture sys;
        // Here a failed look-up returns the bus status, whereas help_sendMsgToServer returns -1
        // for an unknown object.
        EXPECT_EQ(help_sendUbusMessage(&buf, "no.such.object", "echo"), UBUS_STATUS_NOT_FOUND);
        ASSERT_EQ(sys.entries().size(), 1u);
        EXPECT_TRUE(std::regex_match(sys.entries()[0].text,
                                     std::regex("libvynhelper\\{help_sendUbusMessage, [0-9]+\\}:UBUS_LOOPUP_ID Failed")));
    }
    {
        SyslogCapture sys;
        EXPECT_EQ(help_sendUbusMessage(&buf, kObject, "no.such.method"), UBUS_STATUS_METHOD_NOT_FOUND);
        ASSERT_EQ(sys.entries().size(), 2u);
        EXPECT_EQ(sys.entries()[0].priority, LOG_ERR);
        EXPECT_TRUE(std::regex_match(
            sys.entries()[0].text,
            std::regex("libvynhelper\\{help_sendUbusMessage, [0-9]+\\}:Error : ubus_invoke failed with "
                       "RespCode: sName =  RespCode = 0 for ID:-?[0-9]+ and Method:no.such.method..\n")));
        EXPECT_TRUE(std::regex_match(sys.entries()[1].text,
                                     std::regex("libvynhelper\\{help_sendUbusMessage, [0-9]+\\}:Error : "
                                                "ubus_invoke failed with error code 3\n")));
    }
    blob_buf_free(&buf);
}

TEST(TransportNoDaemon, SendUbusMessageFailsAtOnce) {
    g_socket.clear();
    blob_buf buf{};
    help_RetStBlobMsg(&buf, 1);
    SyslogCapture sys;
    // The steady clock is not moved by changes to the system time, so the bound of one second
    // holds. Together with the single log line it shows that this call does not go on retrying.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(help_sendUbusMessage(&buf, kObject, "echo"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_EQ(sys.entries().size(), 1u);
    EXPECT_EQ(sys.entries()[0].priority, LOG_CRIT);
    EXPECT_NE(sys.entries()[0].text.find("Failed to create UBUS context for Devm\n"), std::string::npos);
    blob_buf_free(&buf);
}

TEST(TransportNoDaemon, NullArgumentsAreRefusedWithoutConnecting) {
    g_socket.clear();
    SyslogCapture sys;
    blob_buf empty{};
    MsgHeader msg{};
    EXPECT_EQ(help_sendUbusMessage(nullptr, kObject, "echo"), -1);
    EXPECT_EQ(help_sendUbusMessage(&empty, kObject, "echo"), -1);  // nothing built in it
    EXPECT_EQ(help_sendMsgToServer(&msg, nullptr, nullptr, "echo", 1000, nullptr), -1);
    EXPECT_EQ(help_sendMsgToServer(nullptr, nullptr, kObject, "echo", 1000, nullptr), -1);
    // One line per refused call, each about the argument. A connection attempt would have failed
    // here and logged a different text.
    ASSERT_EQ(sys.entries().size(), 4u);
    for (const auto &e : sys.entries())
        EXPECT_NE(e.text.find(":NULL argument\n"), std::string::npos) << e.text;
}

TEST(TransportNoDaemon, SendMsgToServerTriesSixTimes) {
    g_socket.clear();
    MsgHeader msg = vyn::test::newMessage(4);
    SyslogCapture sys;
    EXPECT_EQ(help_sendMsgToServer(&msg, nullptr, kObject, "echo", 1000, nullptr), -1);
    // One line is logged per failed attempt, so the count of lines is the count of tries.
    ASSERT_EQ(sys.entries().size(), 6u);
    for (const auto &e : sys.entries()) {
        EXPECT_EQ(e.priority, LOG_CRIT);
        EXPECT_TRUE(std::regex_match(e.text, std::regex("libvynhelper\\{help_sendMsgToServer, [0-9]+\\}: ubus connect failed \n")));
    }
    help_delMsg(&msg, 1);
}

TEST(TransportNoDaemon, ConnectAndDisconnect) {
    g_socket.clear();
    // First without a daemon, where the result is null and disconnecting null is accepted, then
    // with one started midway in the same test.
    EXPECT_EQ(help_ubusConnect(), nullptr);
    help_ubusDisconnect(nullptr);
    vyn::test::UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    g_socket = bus.socket_path();
    ubus_context *ctx = help_ubusConnect();
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(ctx->sock.registered);
    help_ubusDisconnect(ctx);
    g_socket.clear();
}

// ---- large answers: whole, or reported ------------------------------------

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
    // Sleeping in the handler delays reading of the next part, so the answer piles up between
    // server and caller as it would for a slow program.
    if (t.pauseUs != 0)
        usleep(t.pauseUs);
}

int askBig(Tally &t, uint32_t objects, uint32_t params, int timeoutMs = 120000) {
    // The message has no objects of its own, just the two numbers in its header, so the request is
    // a single part however large the answer.
    MsgHeader msg = vyn::test::newMessage(4, objects, params);
    const int status = help_sendMsgToServer(&msg, countParts, kObject, "big", timeoutMs, &t);
    help_delMsg(&msg, 1);
    return status;
}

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

TEST_F(Transport, HundredThousandObjectsToASlowCallerComeBackWholeOrReported) {
    // 10^5 objects of one parameter: some 400 parts, 8 MB, far past a
    // daemon's 1 MiB per-client queue; each part takes the caller 1 ms more.
    Tally t;
    // Over some 400 parts this adds about 0.4 s, enough to fall behind the server and well inside
    // askBig's limit of 120 s.
    t.pauseUs = 1000;
    const int status = askBig(t, 100000, 1);
    expectWholeOrReported(status, t, 100000);
}

TEST_F(Transport, TenThousandObjectsOfTenParametersComeBackWholeOrReported) {
    // As many parameters in total as the test above, but in a tenth of the objects and without a
    // pause.
    Tally t;
    const int status = askBig(t, 10000, 10);
    expectWholeOrReported(status, t, 10000);
}

TEST_F(Transport, MissingPartsAreReportedAndWhatArrivedIsHandedOver) {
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
    // "no_last" never delivers a total, so the error line reports the parts received; "no_middle"
    // delivers one that does not match, so the line compares sizes. In both, the handler must
    // still have been given the two parts that came.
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
            if (e.text.find("Incomplete answer from test.server ") == std::string::npos)
                continue;
            ++errors;
            EXPECT_EQ(e.priority, LOG_ERR);
            // The "?" stands in for the null of the "whole" case, since searching for a null
            // string is undefined. That case expects no such line, and the count below fails if
            // one appears.
            EXPECT_NE(e.text.find(c.line != nullptr ? c.line : "?"), std::string::npos) << e.text;
        }
        EXPECT_EQ(errors, c.status == 0 ? 0 : 1);
    }
}

TEST_F(Transport, ACallerKilledMidAnswerLeavesDaemonAndServerBoundedAndServing) {
    const long daemonBefore = vyn::test::residentKiB(bus_.pid());
    for (int round = 0; round < 4; ++round) {
        const pid_t caller = fork();
        if (caller == 0) {
            Tally t;
            t.pauseUs = 100000;  // far slower than the answer comes
            // 50 objects of this size fill three parts, so a part holds fewer than 25 and 3000
            // need more than 120. At 100 ms each that is over 12 s, so the kill after 300 ms falls
            // early in the answer.
            askBig(t, 3000, 10);
            _exit(0);
        }
        usleep(300000);  // well into the answer
        kill(caller, SIGKILL);
        // Once the caller is reaped its socket is closed, so the daemon can see the loss before
        // the next round starts.
        waitpid(caller, nullptr, 0);
    }
    // the server goes on serving, the daemon has let go of what it held
    Tally t;
    // Asked of the same server process that was writing to the killed callers. It also gives the
    // daemon time to release their queues before its memory is measured.
    EXPECT_EQ(askBig(t, 100, 10), 0);
    EXPECT_EQ(t.objects, 100);
    const long daemonAfter = vyn::test::residentKiB(bus_.pid());
    std::printf("[ memory   ] daemon %ld KiB before, %ld KiB after 4 callers killed mid-answer; "
                "server %ld KiB\n", daemonBefore, daemonAfter, vyn::test::residentKiB(server_));
    // bundled only (upstream's drops what passes its limit): what the
    // daemon held for the killed callers, a queue limit each, is released
    if (bundledDaemon() && !vyn::test::kAddressSanitizer) {
        // Both figures are in KiB, so the bound is 16 MiB of growth over all four rounds.
        EXPECT_LT(daemonAfter - daemonBefore, 16 * 1024);
    }
}

}  // namespace
