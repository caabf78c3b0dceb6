// The polling client over a real bus daemon: ubusMsgToPolld against the
// stand-in polling daemon of `vynmsg serve polld` (what arrives, operation
// codes, a missing daemon, a silent one), and the reply pieces of the
// polling encoder in a method handler through `vynmsg serve` and
// `vynmsg send ... echo_polld --dump-parts`. The test binary's own
// ubus_connect() sends the library's default-socket connections to the
// fixture's daemon.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "bus_server.h"
#include "default_socket.h"
#include "msg_json.h"
#include "polld_test_support.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"

namespace {

// Where the library's default-socket connections go; "" = nowhere.
std::string &g_socket = vyn::test::g_defaultSocket;

}  // namespace

namespace vyn::test {
namespace {

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor opendir() itself
// holds. The number is therefore only good for comparing two calls: equal results mean that no
// descriptor was left open in between.
size_t openFds() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

// The documents the stand-in printed so far, one per request: each starts
// a line with its "kind".
std::vector<std::string> printedDocuments(const std::string &path) {
    const std::string text = readFileBytes(path);
    const std::string mark = "{ \"kind\": ";
    std::vector<std::string> docs;
    // The first document may start anywhere in the text, later ones only after a newline. The
    // newline stays with the document it ends: if the first starts at 0 and its newline is at 99,
    // next is 99, the piece is 100 bytes long and the search goes on at 100. The last document
    // takes the rest of the text.
    for (size_t at = text.find(mark); at != std::string::npos;) {
        const size_t next = text.find("\n" + mark, at);
        docs.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
        at = next == std::string::npos ? next : next + 1;
    }
    return docs;
}

// One bus daemon serves the whole suite, while each test starts the `vynmsg serve` processes it
// needs. Tests that expect a missing polling daemon depend on no "polld" object being left on that
// shared bus by an earlier test.
class PolldBus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { bus_ = new UbusdFixture(); }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure here keeps the test body from running against a bus that did not start.
        ASSERT_TRUE(bus_->ok()) << bus_->error();
        g_socket = bus_->socket_path();
    }
    void TearDown() override {
        g_socket.clear();
        // Set back here as well as in the test that raises it, because a failed ASSERT leaves the
        // test body early and TearDown still runs.
        unlibvynhelperLogLevel = 5;
    }

    // Starts `vynmsg serve NAME` (extra arguments appended) and waits until
    // its object is on the bus.
    std::unique_ptr<ToolProcess> serve(const std::string &name, const std::string &output,
                                       std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"serve", name, "-s", bus_->socket_path()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<ToolProcess>(args, output);
        // The lambda gets a plain pointer because p keeps ownership and is returned afterwards.
        // Asking whether the process still runs lets the wait notice a server that has died.
        ToolProcess *server = p.get();
        // EXPECT and not ASSERT: a fatal assertion needs a function returning void. A test goes on
        // after this failure, with it already recorded.
        EXPECT_TRUE(waitForObject(bus_->socket_path(), name.c_str(), [server] { return server->running(); }))
            << "vynmsg serve did not register " << name;
        return p;
    }

    static UbusdFixture *bus_;
    TempDir tmp_;
};

// Static because SetUpTestSuite() and TearDownTestSuite() run without a fixture object.
UbusdFixture *PolldBus::bus_ = nullptr;

TEST_F(PolldBus, RequestReachesThePollingDaemonWithHeaderObjectsAndTimers) {
    const std::string out = tmp_.file("polld.out");
    auto daemon = serve("polld", out);
    ValueMessage m(4, 1, 7, 3);
    fillMix(m);
    TimerList timers;
    // The fourth argument repeats a timer: (2, 6, 31, 2) gives two equal entries after the first
    // one, so the printed list below has three.
    timers.add(1, 5, 30).add(2, 6, 31, 2);
    // Raised so that the library's debug lines, counted at the end of the test, reach the capture.
    unlibvynhelperLogLevel = 7;
    SyslogCapture sys;
    EXPECT_EQ(ubusMsgToPolld(MOPT_GET, &m.msg, nullptr, timers.head()), 0);
    // Changed between the calls so that the two printed documents can be told apart by their
    // header.
    m.msg.MainOper = 4096;
    // The third argument is a non-null pointer to nothing readable. The call has to succeed just
    // as with nullptr, so the pointer must not be followed.
    EXPECT_EQ(ubusMsgToPolld(MOPT_TIMERACTION, &m.msg, reinterpret_cast<void *>(0x1), timers.head()), 0);
    unlibvynhelperLogLevel = 5;

    const auto docs = printedDocuments(out);
    ASSERT_EQ(docs.size(), 2u) << readFileBytes(out);
    for (size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(i);
        msgjson::Document got;
        std::string err;
        ASSERT_TRUE(msgjson::parseDocument(docs[i], got, err)) << err << "\n" << docs[i];
        EXPECT_EQ(got.msg.MainOper, i == 0 ? 1u : 4096u);  // the record's own header, not the code
        EXPECT_EQ(got.msg.SubOper, 4u);
        EXPECT_EQ(got.msg.Owner, 7u);
        EXPECT_EQ(got.msg.ReservdFlag, 3);
        // An object without parameters must still arrive, with an empty list.
        EXPECT_NE(docs[i].find("{ \"ObjName\": \"B.\", \"Sid\": 2, \"Oid\": 2, \"ObjOper\": 0, \"ObjFlag\": 0,\n"
                               "      \"params\": [] }"), std::string::npos) << docs[i];
        EXPECT_NE(docs[i].find("{ \"ParamName\": \"c1\", \"ParamId\": 3, \"ParamValue\": \"z\", \"ParamFlag\": 0 }"),
                  std::string::npos);
        EXPECT_NE(docs[i].find("\"timers\": [\n"
                               "    { \"unRequest_type\": 1, \"unOccurrence\": 5, \"unTimeOut\": 30 },\n"
                               "    { \"unRequest_type\": 2, \"unOccurrence\": 6, \"unTimeOut\": 31 },\n"
                               "    { \"unRequest_type\": 2, \"unOccurrence\": 6, \"unTimeOut\": 31 }\n  ]"),
                  std::string::npos) << docs[i];
    }
    const auto debug = logTexts(sys, LOG_DEBUG);
    size_t sending = 0, answered = 0;
    for (const std::string &line : debug) {
        // regex_match compares the whole line, and its bool result adds 1 or 0. The number in
        // braces is left open, so any value there matches.
        sending += std::regex_match(line, std::regex("libvynhelper\\{ubusMsgToPolld, [0-9]+\\}:Sending Message to Polld...\n"));
        answered += std::regex_match(line, std::regex("libvynhelper\\{polld_getValueCb, [0-9]+\\}:GET Response Received from Polld\n"));
    }
    EXPECT_EQ(sending, 2u);
    EXPECT_EQ(answered, 2u);
}

TEST_F(PolldBus, LargeRequestGoesInOnePiece) {
    const std::string out = tmp_.file("polld.out");
    auto daemon = serve("polld", out);
    ValueMessage m;
    fillValueMessage(m.msg, 100, 10);
    TimerList timers;
    timers.add(1, 2, 3, 1000);
    ::testing::internal::CaptureStderr();
    // 100 objects with 10 parameters each and 1000 timers are enough to bring out the overload
    // notice on stderr. The notice is no failure: the call still returns 0, and the single
    // document below holds all objects and timers.
    EXPECT_EQ(ubusMsgToPolld(MOPT_GET, &m.msg, nullptr, timers.head()), 0);
    const std::string notices = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(notices.find("Your Msg May Not Be Sent Due To Overload \n"), std::string::npos);
    const auto docs = printedDocuments(out);
    ASSERT_EQ(docs.size(), 1u);
    msgjson::Document got;
    std::string err;
    ASSERT_TRUE(msgjson::parseDocument(docs[0], got, err)) << err;
    EXPECT_EQ(got.objectCount(), 100u);
    EXPECT_EQ(msgjson::timerCount(got), 1000u);
}

TEST_F(PolldBus, UnsupportedOperationSendsNothingAndSucceeds) {
    const std::string out = tmp_.file("polld.out");
    auto daemon = serve("polld", out);
    ValueMessage m;
    fillMix(m);
    TimerList timers;
    SyslogCapture sys;
    // The return value is 0 although nothing is sent, so the error line is the only sign of the
    // refusal to the caller.
    EXPECT_EQ(ubusMsgToPolld(2, &m.msg, nullptr, timers.head()), 0);
    const auto err = logTexts(sys, LOG_ERR);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_TRUE(std::regex_match(err[0], std::regex(
        "libvynhelper\\{ubusMsgToPolld, [0-9]+\\}:Only MOPT_GET/MOPT_TIMERACTION supported 2 not supported\n")));
    // The next request is the first the daemon sees.
    m.msg.MainOper = 77;
    // A supported request with its own MainOper shows that the first one stayed away: had it
    // arrived, there would be two documents and the first would not carry 77.
    EXPECT_EQ(ubusMsgToPolld(MOPT_GET, &m.msg, nullptr, timers.head()), 0);
    const auto docs = printedDocuments(out);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].find("\"MainOper\": 77,"), std::string::npos);
}

TEST_F(PolldBus, WithoutThePollingDaemonNoConnectionIsLeftOpen) {
    ValueMessage m;
    fillMix(m);
    TimerList timers;
    // Taken before the first call, so both failures are held against the same count.
    const size_t fds = openFds();
    SyslogCapture sys;
    // The bus is there but no "polld" object is, so the call connects, fails at the look-up and
    // must close the connection on that way out.
    EXPECT_EQ(ubusMsgToPolld(MOPT_GET, &m.msg, nullptr, timers.head()), -1);
    EXPECT_EQ(openFds(), fds);
    auto crit = logTexts(sys, LOG_CRIT);
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_TRUE(std::regex_match(crit[0], std::regex("libvynhelper\\{ubusMsgToPolld, [0-9]+\\}:UBUS_LOOPUP_ID Failed")));

    g_socket.clear();  // no bus at all
    // This time connecting itself fails, which is a different exit with its own message but the
    // same -1.
    EXPECT_EQ(ubusMsgToPolld(MOPT_GET, &m.msg, nullptr, timers.head()), -1);
    EXPECT_EQ(openFds(), fds);
    // The capture keeps earlier lines, so the second failure is entry 1 of two.
    crit = logTexts(sys, LOG_CRIT);
    ASSERT_EQ(crit.size(), 2u);
    EXPECT_TRUE(std::regex_match(crit[1], std::regex(
        "libvynhelper\\{ubusMsgToPolld, [0-9]+\\}:Failed to create UBUS context for Polld -221 \n")));
}

TEST_F(PolldBus, NullArgumentsSendNothing) {
    ValueMessage m;
    TimerList timers;
    const size_t fds = openFds();
    SyslogCapture sys;
    // The bus is reachable but no polling daemon is served. A call that went past the argument
    // check would fail at the look-up and log a critical line, as in the test before; the empty
    // critical log below rules that out.
    EXPECT_EQ(ubusMsgToPolld(MOPT_GET, nullptr, nullptr, timers.head()), -1);
    EXPECT_EQ(ubusMsgToPolld(MOPT_GET, &m.msg, nullptr, nullptr), -1);
    EXPECT_EQ(logTexts(sys, LOG_ERR).size(), 2u);
    EXPECT_TRUE(logTexts(sys, LOG_CRIT).empty());  // no connection was tried
    EXPECT_EQ(openFds(), fds);
}

TEST_F(PolldBus, SilentDaemonGivesTheInvokeTimeOutAfterThreeSeconds) {
    const std::string out = tmp_.file("polld.out");
    auto daemon = serve("polld", out, {"--silent"});
    ValueMessage m;
    fillMix(m);
    TimerList timers;
    timers.add(1, 2, 3);
    SyslogCapture sys;
    // A steady clock, so that setting the system time during the wait cannot change the result.
    const auto start = std::chrono::steady_clock::now();
    // The bus status is handed back as it is, not turned into -1; the 7 in the log line below is
    // the same status.
    EXPECT_EQ(ubusMsgToPolld(MOPT_GET, &m.msg, nullptr, timers.head()), UBUS_STATUS_TIMEOUT);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start).count();
    // The time-out is the call's own 3000 ms; the upper bound only catches a hang.
    EXPECT_GE(ms, 2900);
    EXPECT_LT(ms, 15000);
    const auto err = logTexts(sys, LOG_ERR);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_TRUE(std::regex_match(err[0], std::regex(
        "libvynhelper\\{ubusMsgToPolld, [0-9]+\\}:Failed to send blob message ubus_invoke return value :7 \n")));
    EXPECT_EQ(printedDocuments(out).size(), 1u);  // it did arrive
}

TEST_F(PolldBus, CommandLinePollReportsTheCallsStatus) {
    TempDir tmp;
    ASSERT_TRUE(writeFileBytes(tmp.file("doc.json"), R"({ "kind": "polld", "SubOper": 4, "objects": [ { "ObjName": "A." } ],
      "timers": [ { "unRequest_type": 1 } ] })"));
    const std::string sock = bus_->socket_path();
    // Run before any server is started, so the object look-up fails. Exit code 1 stands for a
    // failure on the bus, 2 further down for a refused operation code.
    ToolResult none = runTool({"poll", "MOPT_GET", tmp.file("doc.json"), "-s", sock});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "vynmsg poll: polld: no such object on the bus at " + sock + "\n");

    const std::string out = tmp_.file("polld.out");
    auto daemon = serve("polld", out);
    // Also covers -s in front of the command and the operation given as a hexadecimal number.
    ToolResult ok = runTool({"-s", sock, "poll", "0x1000", tmp.file("doc.json")});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    // ubusMsgToPolld would send nothing and return 0: refused.
    ToolResult unsupported = runTool({"poll", "2", tmp.file("doc.json"), "-s", sock});
    EXPECT_EQ(unsupported.exitCode, 2);
    EXPECT_EQ(unsupported.err,
              "vynmsg poll: operation code 2 is not supported: ubusMsgToPolld would send nothing\n");
    // Still only the document of the successful run, so the refused code 2 sent nothing.
    EXPECT_EQ(printedDocuments(out).size(), 1u);
    // A word that is neither a number nor a MOPT_ name is refused as well, even though "get" is
    // the method name on the bus.
    ToolResult bad = runTool({"poll", "get", tmp.file("doc.json"), "-s", sock});
    EXPECT_EQ(bad.exitCode, 2);
}

// poll (the library's 3 s) and send (its -t) say a time-out in the same words.
TEST_F(PolldBus, CommandLineTimeOutsReadAlike) {
    TempDir tmp;
    ASSERT_TRUE(writeFileBytes(tmp.file("doc.json"), R"({ "kind": "polld", "SubOper": 4, "objects": [ { "ObjName": "A." } ] })"));
    auto daemon = serve("polld", tmp_.file("polld.out"), {"--silent"});
    const std::string sock = bus_->socket_path();
    // No -t here: poll waits for the library's fixed time. The send below sets 1 s itself, and
    // apart from command name and seconds the two messages must be the same.
    const ToolResult poll = runTool({"poll", "1", tmp.file("doc.json"), "-s", sock});
    EXPECT_EQ(poll.exitCode, 1);
    EXPECT_EQ(poll.err, "vynmsg poll: polld get: timed out after 3 s\n");
    const ToolResult send = runTool({"send", "polld", "get", tmp.file("doc.json"), "-t", "1", "-s", sock});
    EXPECT_EQ(send.exitCode, 1);
    EXPECT_EQ(send.err, "vynmsg send: polld get: timed out after 1 s\n");
}

// A polling vector's parts as files, by name.
std::vector<std::string> vectorParts(const std::string &name) {
    std::vector<std::string> parts;
    const std::string dir = std::getenv("VYN_VECTORS") ? std::getenv("VYN_VECTORS") : "";
    // The 6 is the length of ".part-", so only names starting with the vector's name and that
    // suffix match; "polld-large.json" does not. Pieces keep the order listDir() gives, and the
    // test below pairs them by index with the dumped files.
    for (const std::string &f : listDir(dir))
        if (f.compare(0, name.size() + 6, name + ".part-") == 0)
            parts.push_back(readFileBytes(dir + "/" + f));
    return parts;
}

TEST_F(PolldBus, EchoPolldAnswersInTheVectorPiecesWithTimersAtTheirPositions) {
    const char *dir = std::getenv("VYN_VECTORS");
    ASSERT_NE(dir, nullptr);
    auto server = serve("vyn.polld.echo", "");
    const std::vector<std::string> want = vectorParts("polld-large");
    // Fixed at four so that a missing or incomplete vector directory fails here and not in a later
    // comparison.
    ASSERT_EQ(want.size(), 4u);
    TempDir tmp;
    const std::string dumps = tmp.file("parts");
    ToolResult r = runTool({"-s", bus_->socket_path(), "send", "vyn.polld.echo", "echo_polld",
                            std::string(dir) + "/polld-large.json", "--dump-parts", dumps});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> files = listDir(dumps);
    ASSERT_EQ(files.size(), want.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        // The pieces must match the vectors byte for byte, not just decode to the same content.
        EXPECT_EQ(readFileBytes(dumps + "/" + files[i]), want[i]);
    }

    // Each piece decodes on its own; the timers it carries are those of its
    // items' positions in the whole message.
    msgjson::Document whole;
    std::string err;
    ASSERT_TRUE(msgjson::parseDocument(readFileBytes(std::string(dir) + "/polld-large.json"), whole, err));
    std::vector<Timer> all;
    // The list is circular and its head is not an entry, so the walk starts after the head and
    // stops on reaching it again. Each link sits inside a TimeInfo; taking off the offset of xLink
    // leads back to the record.
    for (const list_head *p = whole.timers->xLink.next; p != &whole.timers->xLink; p = p->next) {
        const auto *t = reinterpret_cast<const TimeInfo *>(reinterpret_cast<const char *>(p) - offsetof(TimeInfo, xLink));
        all.push_back({t->unRequest_type, t->unOccurrence, t->unTimeOut});
    }
    // Position in the whole message of the current piece's first item.
    size_t item = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        msgjson::BlobPtr piece = msgjson::blobFromBytes(reinterpret_cast<const uint8_t *>(want[i].data()),
                                                        want[i].size(), err);
        ASSERT_TRUE(piece) << err;
        msgjson::Document doc;
        ASSERT_TRUE(msgjson::decodePolldPart(piece.get(), doc, err)) << err;
        size_t items = 0;
        for (list_head *o = static_cast<ObjList *>(doc.msg.ObjListHead)->ObjLink.next;
             o != &static_cast<ObjList *>(doc.msg.ObjListHead)->ObjLink; o = o->next) {
            ObjList *obj = reinterpret_cast<ObjList *>(reinterpret_cast<char *>(o) - offsetof(ObjList, ObjLink));
            const size_t n = ValueMessage::params(obj).size();
            // A parameter is one item, and an object without parameters counts as one too: objects
            // with 3, 0 and 2 parameters make 3 + 1 + 2 = 6 items.
            items += n == 0 ? 1 : n;
        }
        // An empty piece would make the timer comparison below pass with nothing to compare.
        ASSERT_GT(items, 0u);
        std::vector<Timer> got;
        for (const list_head *p = doc.timers->xLink.next; p != &doc.timers->xLink; p = p->next) {
            const auto *t = reinterpret_cast<const TimeInfo *>(reinterpret_cast<const char *>(p) - offsetof(TimeInfo, xLink));
            got.push_back({t->unRequest_type, t->unOccurrence, t->unTimeOut});
        }
        // Timers can run out before the items do, so both ends are cut to the list. With 306
        // timers, a piece holding items 300 to 399 carries timers 300 to 305, and one starting at
        // 310 gets from = to = 306, an empty range.
        const size_t from = std::min(item, all.size());
        const size_t to = std::min(item + items, all.size());
        EXPECT_EQ(got, std::vector<Timer>(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(to)));
        item += items;
    }
    // The pieces together cover each position of the message: a lost or repeated item would change
    // this sum.
    EXPECT_EQ(item, 400u);

    // The printed answer is the gathered message with every timer it carried.
    msgjson::Document answer;
    ASSERT_TRUE(msgjson::parseDocument(r.out, answer, err)) << err << r.out;
    EXPECT_EQ(answer.objectCount(), 160u);
    // Fewer than the 400 items, so the message also covers positions that have no timer.
    EXPECT_EQ(msgjson::timerCount(answer), 306u);
}

TEST_F(PolldBus, EchoPolldAnswersSmallVectorsInOnePiece) {
    const char *dir = std::getenv("VYN_VECTORS");
    ASSERT_NE(dir, nullptr);
    // One server answers all the vectors in turn, so nothing from an earlier message may show up
    // in a later answer.
    auto server = serve("vyn.polld.echo", "");
    for (const char *name : {"polld-mix", "polld-fewer-timers", "polld-refcount", "polld-no-timers",
                             "polld-noflavour"}) {
        SCOPED_TRACE(name);
        // A new directory for each vector, so the listing below cannot contain a piece dumped for
        // the one before.
        TempDir tmp;
        ToolResult r = runTool({"-s", bus_->socket_path(), "send", "vyn.polld.echo", "echo_polld",
                                std::string(dir) + "/" + name + ".json", "--dump-parts", tmp.file("p")});
        // Being fatal, a failure here also skips the vectors that follow; the trace names the one
        // that failed.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Comparing the whole listing checks the number of pieces as well as the name: a second
        // file would fail it.
        EXPECT_EQ(listDir(tmp.file("p")), std::vector<std::string>{"part-000.blob"});
        EXPECT_EQ(readFileBytes(tmp.file("p/part-000.blob")),
                  readFileBytes(std::string(dir) + "/" + name + ".blob"));
    }
}

}  // namespace
}  // namespace vyn::test
