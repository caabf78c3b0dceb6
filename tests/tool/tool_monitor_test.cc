// vynmsg monitor against the real daemon: one JSON document per line for
// every message, framework messages in the bodies shown as documents, a
// clean end on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <json-c/json.h>

#include <memory>
#include <string>
#include <vector>

#include <libubus.h>

#include "bus_server.h"
#include "test_util.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"

namespace {

using vyn::test::runTool;
using vyn::test::TempDir;
using vyn::test::ToolProcess;
using vyn::test::UbusdFixture;

// Runs `vynmsg monitor` as a child against a test daemon and checks the JSON lines it prints.
// Monitor owns the child and the read end of its output pipe, and hands out one complete line at a
// time. Json parses such a line and looks values up by path, so the tests compare plain strings.
// The traffic test waits for the monitor's first line before it starts a server and sends to it,
// so that the calls are made while the monitor is already listening.
const char kDoc[] = R"({ "kind": "message", "MainOper": 1, "SubOper": 4, "Owner": 4, "ReservdFlag": 1,
  "objects": [ { "ObjName": "A.B.", "Sid": 3, "Oid": 7, "ObjOper": 2, "ObjFlag": 0,
      "params": [ { "ParamName": "Enable", "ParamId": 1, "ParamValue": "1", "ParamFlag": 0 },
                  { "ParamName": "Mode", "ParamId": 2, "ParamValue": "x", "ParamFlag": 0 } ] } ] })";

// `vynmsg monitor` with its standard output on a pipe read line by line.
class Monitor {
  public:
    // Both pipe ends are close-on-exec, but the copy dup2 makes on descriptor 1 is not, so the
    // tool keeps only its standard output.
    explicit Monitor(const std::string &socket) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            vyn::test::execProgram(vyn::test::toolPath(), {"monitor", "-s", socket});
            _exit(127);
        }
        // While the parent held this write end, read() could never report the end of output.
        close(p[1]);
        fd_ = p[0];
    }
    ~Monitor() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            vyn::test::waitChild(pid_);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    // Next line; false at the end of output or when none came in 10 s.
    bool line(std::string *out) {
        // Bytes after the newline stay in buf_ for the next call: with "a\nb" buffered, this call
        // returns "a" and the next one reads on until the line starting with "b" is complete.
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                *out = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            if (!vyn::test::readableWithin(fd_, 10000))
                return false;
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            // An unfinished last line is not handed out when the output ends.
            if (n <= 0)
                return false;
            buf_.append(chunk, (size_t)n);
        }
    }
    int stop() {
        kill(pid_, SIGTERM);
        const int code = vyn::test::waitChild(pid_);
        // Cleared because the child is reaped; the destructor then neither signals nor waits for
        // that pid again.
        pid_ = -1;
        return code;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
};

// Owns the parsed root. Pointers from at() are borrowed and end with this object; obj is null when
// the text does not parse.
struct Json {
    json_object *obj;
    explicit Json(const std::string &text) : obj(json_tokener_parse(text.c_str())) {}
    ~Json() { json_object_put(obj); }
    // Value at a path of member names, null when absent.
    json_object *at(std::initializer_list<const char *> path) const {
        json_object *cur = obj;
        for (const char *key : path)
            if (!cur || !json_object_object_get_ex(cur, key, &cur))
                return nullptr;
        return cur;
    }
    // Numbers come back as text, so a status of 0 compares equal to "0", while an absent member
    // gives "".
    std::string str(std::initializer_list<const char *> path) const {
        json_object *v = at(path);
        return v ? json_object_get_string(v) : "";
    }
};

TEST(ToolMonitor, PrintsTrafficWithDocumentsAndEndsOnSigterm) {
    UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    TempDir tmp;
    ASSERT_TRUE(vyn::test::writeFileBytes(tmp.file("doc.json"), kDoc));

    Monitor mon(bus.socket_path());
    std::string first;
    ASSERT_TRUE(mon.line(&first));
    // the first copy: the STATUS answering the monitor's own start
    Json start(first);
    ASSERT_NE(start.obj, nullptr) << first;
    EXPECT_EQ(start.str({"dir"}), "->");
    EXPECT_EQ(start.str({"type"}), "status");
    EXPECT_EQ(start.str({"peer"}), "00000003");
    EXPECT_EQ(start.str({"msg", "status"}), "0");

    ToolProcess server({"serve", "tool.mon", "-s", bus.socket_path()});
    // The sends below need the object to be on the bus, and starting the process does not wait for
    // that.
    ASSERT_TRUE(vyn::test::waitForObject(bus.socket_path(), "tool.mon", [&] { return server.running(); }));
    auto r = runTool({"send", "tool.mon", "echo", tmp.file("doc.json"), "-s", bus.socket_path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(runTool({"send", "tool.mon", "status", tmp.file("doc.json"), "-s", bus.socket_path()}).exitCode, 0);

    // read until both answers went by: the echoed message and the status
    bool call_seen = false, answer_seen = false, status_seen = false;
    std::string text;
    // Ends once all three messages were seen, or when line() gives up; a message that never came
    // then shows in the checks after the loop.
    while (!(call_seen && answer_seen && status_seen) && mon.line(&text)) {
        Json j(text);
        ASSERT_NE(j.obj, nullptr) << text;
        // The direction matters: only a copy marked "<-" counts as the call.
        if (j.str({"type"}) == "invoke" && j.str({"dir"}) == "<-" && j.str({"msg", "method"}) == "echo") {
            call_seen = true;
            EXPECT_EQ(j.str({"document", "MainOper"}), "1") << text;
            // the raw data keeps every attribute, repeated names included
            EXPECT_NE(text.find(R"("pn":"Enable","pi":1,"pv":"1","pf":0,"pn":"Mode")"), std::string::npos) << text;
            json_object *objects = j.at({"document", "objects"});
            ASSERT_NE(objects, nullptr) << text;
            EXPECT_EQ(json_object_get_string(json_object_object_get(json_object_array_get_idx(objects, 0), "ObjName")),
                      std::string("A.B."));
        }
        // The document must be present, because str() gives "" for a missing kind and that also
        // differs from "status".
        if (j.str({"type"}) == "data" && j.str({"dir"}) == "->" && j.at({"document"}) &&
            j.str({"document", "kind"}) != "status")
            answer_seen = j.str({"document", "Owner"}) == "4";
        if (j.str({"type"}) == "data" && j.str({"document", "kind"}) == "status")
            status_seen = j.str({"document", "status"}) == "1";
        // nothing that is not a message gets a document
        if (j.str({"type"}) == "lookup" || j.str({"type"}) == "hello") {
            EXPECT_EQ(j.at({"document"}), nullptr) << text;
        }
    }
    EXPECT_TRUE(call_seen);
    EXPECT_TRUE(answer_seen);
    EXPECT_TRUE(status_seen);
    // Exit code 0 needs the monitor to handle SIGTERM and leave by itself.
    EXPECT_EQ(mon.stop(), 0);
    EXPECT_EQ(server.stop(), 0);
}

// Keeps the exit codes apart: 2 for a surplus argument, 1 when the bus cannot be reached, 0 for
// help.
TEST(ToolMonitor, UsageAndNoDaemon) {
    EXPECT_EQ(runTool({"monitor", "extra"}).exitCode, 2);
    UbusdFixture bus({}, false);
    auto r = runTool({"monitor", "-s", bus.socket_path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("vynmsg monitor: cannot connect to the bus"), std::string::npos) << r.err;
    EXPECT_EQ(runTool({"monitor", "--help"}).exitCode, 0);
}

}  // namespace
