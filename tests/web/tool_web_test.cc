// vynmsg for the kinds notify, flat and wsd, the JSON text, and the status
// notifications: the golden vectors through the commands, texts that are
// not valid UTF-8, and `status` against `serve wsd` on a real bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <libubus.h>

#include "bus_server.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"
#include "vector_support.h"
#include "web_test_util.h"

namespace vyn::test {
namespace {

// Takes each vector two ways: its document to the blob, and the blob through a decoded document
// back to the same bytes. decode has to be told the kind, while encode reads it from the
// document's "kind" member.
TEST(ToolWeb, VectorsEncodeAndDecodeBackThroughTheCommands) {
    size_t checked = 0;
    for (const char *kind : {"notify", "flat", "wsd"}) {
        for (const KindVector &v : vectorsOfKind(kind)) {
            SCOPED_TRACE(v.name);
            const ToolResult blob = runTool({"encode"}, v.json);
            ASSERT_EQ(blob.exitCode, 0) << blob.err;
            EXPECT_EQ(blob.out, v.blob);
            const ToolResult doc = runTool({"decode", "--kind", kind}, v.blob);
            ASSERT_EQ(doc.exitCode, 0) << doc.err;
            EXPECT_EQ(doc.err, "");  // no note: the document keeps everything
            EXPECT_NE(doc.out.find(std::string("\"kind\": \"") + kind + "\""), std::string::npos);
            const ToolResult again = runTool({"encode"}, doc.out);
            ASSERT_EQ(again.exitCode, 0) << again.err;
            EXPECT_EQ(again.out, v.blob);
            ++checked;
        }
    }
    // With an empty or misplaced vectors folder the loops would run zero times and pass; this
    // lower bound makes that a failure.
    EXPECT_GE(checked, 6u);
}

// Builds the four attributes of a notification directly with libubox, past the tool's encoder, so
// name and value can hold bytes that are not valid UTF-8. Neither may contain a NUL, which would
// end the string there.
Blob notifyBlob(const char *name, const char *value) {
    return Blob([&](blob_buf *b) {
        blobmsg_add_u32(b, "nid", 7);
        blobmsg_add_u8(b, "type", 2);
        blobmsg_add_string(b, "pn", name);
        blobmsg_add_string(b, "pv", value);
    });
}

// The full text is compared, spacing and final newline included, because `serve wsd` prints in
// this form and its output is split by lines.
TEST(ToolWeb, DecodedNotificationIsOneLine) {
    const ToolResult doc = runTool({"decode", "--kind", "notify"}, notifyBlob("k", "v").bytes());
    ASSERT_EQ(doc.exitCode, 0) << doc.err;
    EXPECT_EQ(doc.out,
              "{ \"kind\": \"notify\", \"NotifyId\": 7, \"NotifyType\": 2, \"params\": [ "
              "{ \"ParamName\": \"k\", \"ParamValue\": \"v\" } ] }\n");
}

TEST(ToolWeb, TextsThatAreNotUtf8AreHexAndEncodeBack) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string blob;
    };
    // In the last row ED A0 80 has the bit pattern of a three-byte sequence, but it decodes to
    // U+D800, a surrogate, which UTF-8 does not allow. A check of the lead and continuation bits
    // alone would let it through as text.
    const Case cases[] = {
        // "caf" and the first byte of "é"; a lone continuation byte and 0xff.
        {"notify", {"decode", "--kind", "notify"}, notifyBlob("\x80\xff", "caf\xc3").bytes()},
        // names and values cut through "é" and "€" by the encoder
        {"msg-width-over", {"decode"}, readFileBytes(vectorsDir() + "/msg-width-over.blob")},
        {"flat", {"decode", "--kind", "flat"},
         Blob([](blob_buf *b) { blobmsg_add_string(b, "caf\xc3", "\xed\xa0\x80"); }, 0).bytes()},
    };
    // Three things must hold together: the document is valid UTF-8, at least one text is in the
    // hex form, and encoding restores the exact bytes.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ToolResult doc = runTool(c.args, c.blob);
        ASSERT_EQ(doc.exitCode, 0) << doc.err;
        EXPECT_TRUE(wellFormedUtf8(doc.out)) << doc.out;
        EXPECT_NE(doc.out.find("{\"hex\": \""), std::string::npos);
        const ToolResult again = runTool({"encode"}, doc.out);
        ASSERT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(again.out, c.blob);
    }
    // Looks at the digits themselves. One bad byte turns the whole text to hex: "caf" followed by
    // C3 becomes 636166c3, not readable letters with one escape.
    const ToolResult doc = runTool({"decode", "--kind", "notify"}, notifyBlob("\x80\xff", "caf\xc3").bytes());
    EXPECT_NE(doc.out.find("\"ParamName\": {\"hex\": \"80ff\"}"), std::string::npos) << doc.out;
    EXPECT_NE(doc.out.find("\"ParamValue\": {\"hex\": \"636166c3\"}"), std::string::npos) << doc.out;
}

TEST(ToolWeb, HexTextsAreReadAndBadOnesRefused) {
    // Hex digits are taken in either case: "6B" is the letter k, and "c3" is a lone lead byte that
    // a plain JSON string could not carry.
    const ToolResult blob = runTool(
        {"encode"}, R"({ "kind": "notify", "NotifyId": 1, "NotifyType": 1,
                         "params": [ { "ParamName": {"hex": "6B"}, "ParamValue": {"hex": "c3"} } ] })");
    ASSERT_EQ(blob.exitCode, 0) << blob.err;
    // The length 8 is given because the pattern holds NULs. Before the value stand two bytes of
    // name length, "pn" and its NUL, 5 bytes padded to 8, which leaves four zero bytes between
    // "pn" and "k".
    EXPECT_NE(blob.out.find(std::string("pn\0\0\0\0k\0", 8)), std::string::npos);
    EXPECT_NE(blob.out.find(std::string("pv\0\0\0\0\xc3\0", 8)), std::string::npos);

    // One fault per row. The numbers lie just past their ranges: 256 for the 8-bit NotifyType,
    // 4294967296 (2 to the 32nd) for the 32-bit Action. The last row checks that the error names
    // the path to a nested member. Errors are matched as substrings, so the text around them may
    // vary.
    const struct {
        const char *doc;
        const char *error;
    } bad[] = {
        {R"({ "kind": "flat", "params": [ { "ParamName": {"hex": "6"} } ] })", "an odd number of hex digits"},
        {R"({ "kind": "flat", "params": [ { "ParamName": {"hex": "zz"} } ] })", "not a hex digit"},
        {R"({ "kind": "flat", "params": [ { "ParamName": {"hex": "61", "x": 1} } ] })",
         "expected a string or {\"hex\": ...}"},
        {R"({ "kind": "flat", "params": [ { "ParamName": "a", "ParamFlag": 2 } ] })", "must be 0 (integer) or 1"},
        {R"({ "kind": "notify", "NotifyType": 256 })", "NotifyType: 256 is out of range 0..255"},
        {R"({ "kind": "notify", "pairs": [] })", "unknown member \"pairs\""},
        {R"({ "kind": "wsd", "Action": 4294967296 })", "Action: 4294967296 is out of range"},
        {R"({ "kind": "message", "objects": [ { "ObjName": {"hex": 1} } ], "SubOper": 4 })",
         "objects[0].ObjName.hex: expected a string"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.doc);
        const ToolResult r = runTool({"encode"}, b.doc);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(b.error), std::string::npos) << r.err;
    }
}

// Document and blob both come through standard input, once without an operand and once with "-".
// No option says which of the two it is, so render has to tell them apart by content.
TEST(ToolWeb, RenderWritesTheLibrarysTextFromADocumentOrABlob) {
    for (const RenderVector &v : renderVectors()) {
        SCOPED_TRACE(v.name);
        const ToolResult fromDoc = runTool({"render"}, v.json);
        ASSERT_EQ(fromDoc.exitCode, 0) << fromDoc.err;
        EXPECT_EQ(fromDoc.out, v.txt);
        const ToolResult fromBlob = runTool({"render", "-"}, v.blob);
        ASSERT_EQ(fromBlob.exitCode, 0) << fromBlob.err;
        EXPECT_EQ(fromBlob.out, v.txt);
    }
    TempDir tmp;
    // A document without "kind" is taken as a message, which is why this one renders and the
    // "notify" one below is refused.
    ASSERT_TRUE(writeFileBytes(tmp.file("in.json"), R"({ "SubOper": 4 })"));
    const ToolResult toFile = runTool({"render", "-o", tmp.file("out.txt"), tmp.file("in.json")});
    EXPECT_EQ(toFile.exitCode, 0) << toFile.err;
    EXPECT_EQ(readFileBytes(tmp.file("out.txt")), "  {\n   } \n");

    const ToolResult notMessage = runTool({"render"}, R"({ "kind": "notify" })");
    EXPECT_EQ(notMessage.exitCode, 2);
    EXPECT_NE(notMessage.err.find("a document of kind \"message\" is needed"), std::string::npos);
    // The header claims 0x40 = 64 bytes but only its own 4 are there, so the blob must be refused
    // before anything is read past its end. The explicit length keeps the zero bytes in the
    // string.
    const ToolResult badBlob = runTool({"render"}, std::string("\x02\x00\x00\x40", 4));
    EXPECT_EQ(badBlob.exitCode, 2);
}

// Looks for key words only, so the help can be reworded as long as each command, kind and the hex
// form stay mentioned.
TEST(ToolWeb, HelpTellsOfTheKindsAndTheHexForm) {
    const ToolResult main = runTool({"--help"});
    EXPECT_EQ(main.exitCode, 0);
    for (const char *word : {"render", "serve wsd", "status ID TYPE TEXT", "{\"hex\":"})
        EXPECT_NE(main.out.find(word), std::string::npos) << word;
    const ToolResult decode = runTool({"decode", "--help"});
    for (const char *word : {"--kind notify", "--kind flat", "--kind wsd", "{\"hex\":"})
        EXPECT_NE(decode.out.find(word), std::string::npos) << word;
    const ToolResult kind = runTool({"decode", "--kind", "other"}, "");
    EXPECT_EQ(kind.exitCode, 2);
    EXPECT_NE(kind.err.find("unknown kind \"other\""), std::string::npos);
}

// ---- status and serve wsd on a bus ---------------------------------------------

// Waits (bounded) until the file holds n lines.
std::string waitForLines(const std::string &path, size_t n) {
    // Polls up to 500 times with 10 ms between, about 5 seconds. Newlines are counted, so a
    // half-written line does not count yet. On timeout the text read so far is returned, and the
    // caller's comparison then shows what was missing.
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text = readFileBytes(path);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n)
            break;
        usleep(10000);
    }
    return text;
}

TEST(ToolWebBus, StatusReachesTheStandInWhichPrintsOneDocumentPerLine) {
    UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    TempDir tmp;
    const std::string printed = tmp.file("wsd.out");
    const std::string sock = bus.socket_path();

    // No "wsd" yet: said so.
    const ToolResult early = runTool({"status", "1", "1", "x", "-s", sock});
    EXPECT_EQ(early.exitCode, 1);
    EXPECT_EQ(early.err, "vynmsg status: wsd: no such object on the bus at " + sock + "\n");

    ToolProcess wsd({"serve", "wsd", "-s", sock}, printed);
    // A status sent before the object is registered would fail just as the early one did, so this
    // has to come first. The lambda tells the wait whether the process is still alive.
    ASSERT_TRUE(waitForObject(sock, "wsd", [&wsd] { return wsd.running(); }));
    // Here -s stands before the command and in the next call after the operands; both places must
    // work.
    const ToolResult first = runTool({"-s", sock, "status", "5", "1", "ready"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    // The greatest ID and TYPE, with a text cut inside a two-byte character, which must be printed
    // in the hex form.
    const ToolResult second = runTool({"status", "4294967295", "255", "caf\xc3", "-s", sock});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    // The status command can end before the other process has written its line to the file, hence
    // the wait instead of a single read.
    const std::string lines = waitForLines(printed, 2);
    EXPECT_EQ(lines,
              "{ \"kind\": \"notify\", \"NotifyId\": 5, \"NotifyType\": 1, \"params\": [ "
              "{ \"ParamName\": \"message\", \"ParamValue\": \"ready\" } ] }\n"
              "{ \"kind\": \"notify\", \"NotifyId\": 4294967295, \"NotifyType\": 255, \"params\": [ "
              "{ \"ParamName\": \"message\", \"ParamValue\": {\"hex\": \"636166c3\"} } ] }\n");
    EXPECT_TRUE(wellFormedUtf8(lines));
    EXPECT_EQ(wsd.stop(), 0) << "serve wsd did not end cleanly";
}

TEST(ToolWebBus, StatusUsageAndNoBus) {
    // Exit code 2 is for bad arguments, 1 for a bus that cannot be used. "-1" is read as an option
    // until "--" ends the options; after that it is an ID and refused as one. The TYPE " 1" is
    // refused although strtoul would skip the blank.
    const struct {
        std::vector<std::string> args;
        int exit;
        const char *error;
    } cases[] = {
        {{"status", "1", "1"}, 2, "expected ID TYPE TEXT"},
        {{"status", "-1", "1", "x"}, 2, "unknown option '-1'"},
        {{"status", "--", "-1", "1", "x"}, 2, "bad ID '-1'"},
        {{"status", "4294967296", "1", "x"}, 2, "bad ID"},
        {{"status", "1", "256", "x"}, 2, "bad TYPE '256'"},
        {{"status", "1", " 1", "x"}, 2, "bad TYPE"},
        {{"status", "1", "1", "x", "-s", "/nonexistent/ubus.sock"}, 1, "cannot connect to the bus at /nonexistent/ubus.sock: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        const ToolResult r = runTool(c.args);
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace vyn::test
