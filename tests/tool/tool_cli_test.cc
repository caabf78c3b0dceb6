// vynmsg from the command line: exit statuses, one-line errors, help, and
// encode/decode round trips; bus failures against a real daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libubus.h>

#include <regex>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "ubusd_fixture.h"

namespace vyn::test {
namespace {

// The raw literal keeps the JSON quotes unescaped. Tests write this text to a file when they need
// a document of the polling kind, with one object and one timer.
constexpr char kPolldDoc[] = R"({ "kind": "polld", "SubOper": 4, "objects": [ { "ObjName": "A." } ],
  "timers": [ { "unRequest_type": 1 } ] })";

// The smallest message with one object and one parameter, shared by the round-trip, decode and bus
// tests. Its first character must stay the opening brace: EdgeValuesAndIgnoredMsgSizeAreAccepted
// inserts a member at index 1, directly behind it.
constexpr char kExample[] =
    R"({ "kind": "message", "MainOper": 1, "SubOper": 4, "Owner": 4, "ReservdFlag": 1,
  "objects": [ { "ObjName": "A.B.", "Sid": 3, "Oid": 7, "ObjOper": 2, "ObjFlag": 0,
    "params": [ { "ParamName": "Enable", "ParamId": 1, "ParamValue": "1", "ParamFlag": 0 } ] } ] })";

// Exactly one line on standard error, holding `part`.
void expectOneLine(const ToolResult &r, const std::string &part) {
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    // This has to stop the helper before the next check. On an empty string size() - 1 wraps to
    // the value of npos, which is also what find returns there, so the comparison would pass with
    // no output at all.
    ASSERT_FALSE(r.err.empty());
    // The first newline must also be the last character. "a\n" has it at 1 - 1 + 1 = 1 of size 2
    // and passes; "a\nb\n" has it at 1 of size 4 and fails, as does a line without its final
    // newline.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(ToolHelp, VersionIsOneLine) {
    const ToolResult r = runTool({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    // regex_match has to cover the whole output, so a second line, or a missing newline at the
    // end, fails just as a malformed number does.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("vynmsg [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(ToolHelp, EveryCommandPrintsItsUsage) {
    // The last entry gives send all three of its operands and then --help: the usage must still
    // win, with status 0, over any attempt to read file "c" or to call object "a".
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"help"}, {"encode", "--help"}, {"decode", "-h"}, {"send", "--help"},
        {"serve", "--help"}, {"send", "a", "b", "c", "--help"}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.exitCode, 0);
        // rfind with position 0 can match at the very start only, so this is a "begins with" test.
        // The same idiom checks error prefixes further down.
        EXPECT_EQ(r.out.rfind("Usage: vynmsg", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// One rejected command line. The error is a fragment that must occur in the single line on
// standard error, not the whole line.
struct UsageCase {
    std::vector<std::string> args;
    const char *error;
};

TEST(ToolUsage, BadCommandLinesExitTwoWithOneLine) {
    // The first entry runs the tool with no arguments at all. The number cases pin that a value is
    // refused rather than trimmed to its readable part: "1.5" must not become 1, nor "64k" become
    // 64.
    const UsageCase cases[] = {
        {{}, "vynmsg: no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--bogus", "encode"}, "unknown option '--bogus'"},
        {{"encode", "-x"}, "vynmsg encode: unknown option '-x'"},
        {{"encode", "a.json", "b.json"}, "one input file at most"},
        {{"encode", "-o"}, "option '-o' needs a value"},
        {{"encode", "--help=yes"}, "takes no value"},
        {{"encode", "/nonexistent/doc.json"}, "No such file or directory"},
        {{"decode", "--kind", "bogus", "x.blob"}, "unknown kind \"bogus\""},
        {{"send", "obj", "echo"}, "expected OBJECT METHOD FILE"},
        {{"send", "obj", "echo", "f", "-t", "1.5"}, "bad time-out '1.5'"},
        {{"send", "obj", "echo", "f", "-t", "-1"}, "bad time-out '-1'"},
        {{"serve"}, "expected OBJECT"},
        {{"serve", "a", "b"}, "expected OBJECT"},
        {{"serve", "a", "--expire", "0"}, "bad expiry '0'"},
        {{"serve", "a", "--max-held", "0"}, "bad bound '0': whole MiB from 1"},
        {{"serve", "a", "--max-held", "2097152"}, "bad bound '2097152'"},
        {{"serve", "a", "--max-held", "64k"}, "bad bound '64k'"},
    };
    // The checks in the loop are of the EXPECT kind, and an ASSERT inside expectOneLine returns
    // from that helper only, so one bad case does not hide the ones after it. The trace names the
    // case by its expected error.
    for (const UsageCase &c : cases) {
        SCOPED_TRACE(c.error);
        const ToolResult r = runTool(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        expectOneLine(r, c.error);
    }
}

// One rejected document, fed to encode on standard input, and a fragment of the error it must
// give. Where the fragment holds a path such as objects[0].params[0], the indices count from zero.
struct DocCase {
    const char *doc;
    const char *error;
};

// Which members are known depends on the kind and on SubOper: Sid is accepted in an object under
// SubOper 4 but unknown under 8, and SubOper itself is unknown in a status document. A new member
// therefore needs a case for each flavour that must refuse it.
TEST(ToolDocuments, BadDocumentsExitTwoNamingTheProblem) {
    // Lines and columns in the syntax errors count from 1, and a tab is one column. The text cut
    // after "SubOper": is 13 characters long, so its end is reported at column 14. For a duplicate
    // member the column is that of the opening quote of the second name, 17 in the shortest such
    // case.
    const DocCase cases[] = {
        // unknown members, at every level
        {R"({ "SubOper": 4, "Foo": 1 })", "unknown member \"Foo\""},
        {R"({ "SubOper": 4, "objects": [ { "Sidd": 1 } ] })", "objects[0]: unknown member \"Sidd\""},
        {R"({ "SubOper": 16, "objects": [ { "params": [ { "ParamPr": "r" } ] } ] })",
         "objects[0].params[0]: unknown member \"ParamPr\""},
        {R"({ "SubOper": 8, "objects": [ { "Sid": 1 } ] })", "objects[0]: unknown member \"Sid\""},
        {R"({ "kind": "status", "status": 1, "SubOper": 4 })", "unknown member \"SubOper\""},
        // numbers out of range, never wrapped
        {R"({ "SubOper": 4, "objects": [ { "Sid": 65536 } ] })", "objects[0].Sid: 65536 is out of range 0..65535"},
        {R"({ "SubOper": 4, "objects": [ { "Oid": -1 } ] })", "objects[0].Oid: -1 is out of range"},
        {R"({ "SubOper": 4, "objects": [ { "params": [ { "ParamId": 32768 } ] } ] })",
         "ParamId: 32768 is out of range -32768..32767"},
        {R"({ "SubOper": 4, "objects": [ { "params": [ { "ParamId": -32769 } ] } ] })",
         "ParamId: -32769 is out of range"},
        {R"({ "SubOper": -1 })", "SubOper: -1 is out of range 0..4294967295"},
        {R"({ "MainOper": 4294967296 })", "MainOper: 4294967296 is out of range"},
        {R"({ "ReservdFlag": 2147483648 })", "ReservdFlag: 2147483648 is out of range -2147483648..2147483647"},
        {R"({ "MsgSize": -1 })", "MsgSize: -1 is out of range"},
        {R"({ "SubOper": 8, "objects": [ { "params": [ { "ParamMinVal": -2147483649 } ] } ] })",
         "ParamMinVal: -2147483649 is out of range"},
        {R"({ "Owner": 123456789012345678901234567890 })", "Owner: the number is out of range"},
        {R"({ "kind": "status", "status": 2147483648 })", "status: 2147483648 is out of range"},
        // wrong types
        {R"({ "SubOper": "4" })", "SubOper: expected an integer, got a string"},
        {R"({ "SubOper": 4.5 })", "SubOper: expected an integer, got a fractional number"},
        {R"({ "SubOper": true })", "SubOper: expected an integer, got a boolean"},
        {R"({ "SubOper": null })", "SubOper: expected an integer, got null"},
        {R"({ "SubOper": 4, "objects": [ { "ObjName": 7 } ] })", "objects[0].ObjName: expected a string"},
        {R"({ "SubOper": 4, "objects": [ { "params": [ { "ParamValue": 1 } ] } ] })",
         "params[0].ParamValue: expected a string"},
        {R"({ "SubOper": 4, "objects": {} })", "objects: expected an array, got an object"},
        {R"({ "SubOper": 4, "objects": [ 1 ] })", "objects[0]: expected an object, got an integer"},
        {R"({ "SubOper": 4, "objects": [ { "params": "x" } ] })", "objects[0].params: expected an array"},
        {R"({ "kind": 1 })", "kind: expected a string"},
        {R"([ 1 ])", "document: expected an object, got an array"},
        // objects where SubOper selects no flavour
        {R"({ "SubOper": 32, "objects": [ { "ObjName": "A." } ] })",
         "\"objects\" must be empty: SubOper 32 selects no flavour"},
        {R"({ "objects": [ {} ] })", "SubOper 0 selects no flavour"},
        // kinds and JSON syntax
        {R"({ "kind": "bogus" })", "kind: \"bogus\" is not supported"},
        {R"({ "SubOper": )", "invalid JSON at line 1, column 14: unexpected end of data"},
        {R"({ } { })", "invalid JSON at line 1, column 5: text after the document"},
        {"", "invalid JSON at line 1, column 1"},
        {"{ \"SubOper\": 4,\n  \"objects\": [ x ] }", "invalid JSON at line 2, column 16: unexpected character"},
        {"{ \"SubOper\": 4,\n\t\"Owner\": 1 2 }", "invalid JSON at line 2, column 13: object value separator"},
        // a member given twice (json-c would keep the last), at any depth and
        // however its name is written
        {R"({ "SubOper": 4, "SubOper": 5 })", "invalid JSON at line 1, column 17: duplicate member \"SubOper\""},
        {R"({ "SubOper": 4, "objects": [ { "ObjName": "A.", "Sid": 1, "Sid": 2 } ] })",
         "invalid JSON at line 1, column 59: duplicate member \"Sid\""},
        {R"({ "Sub\u004fper": 4, "SubOper": 5 })", "duplicate member \"SubOper\""},
    };
    for (const DocCase &c : cases) {
        SCOPED_TRACE(c.doc);
        // With no file operand encode reads standard input, which is why the prefix checked below
        // names "standard input" in place of a path.
        const ToolResult r = runTool({"encode"}, c.doc);
        EXPECT_EQ(r.exitCode, 2);
        // A rejected document must leave standard output empty, so that a caller who redirects it
        // never gets part of a blob.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("vynmsg encode: standard input: ", 0), 0u) << r.err;
        expectOneLine(r, c.error);
    }
}

// The counterpart of the out-of-range cases: the limits themselves are inside the range. Sid 65535
// passes where 65536 fails, and ParamId -32768 passes where -32769 fails.
TEST(ToolDocuments, EdgeValuesAndIgnoredMsgSizeAreAccepted) {
    // The first document also shows that SubOper 4294967295 takes objects with Sid, Oid and
    // ObjOper, as 4 does. SubOper 32 selects no flavour, yet an "objects" member is fine there as
    // long as the array is empty.
    const char *docs[] = {
        R"({ "SubOper": 4294967295, "MainOper": 0, "ReservdFlag": -2147483648,
             "objects": [ { "Sid": 65535, "Oid": 0, "ObjOper": 4294967295,
                            "params": [ { "ParamId": -32768 }, { "ParamId": 32767 } ] } ] })",
        R"({ "SubOper": 32, "objects": [] })",
        R"({ "kind": "status", "status": -2147483648 })",
        R"({ "SubOper": 8, "objects": [ { "params": [ { "ParamMaxVal": 2147483647 } ] } ] })",
    };
    for (const char *doc : docs) {
        SCOPED_TRACE(doc);
        const ToolResult r = runTool({"encode"}, doc);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(r.out.empty());
    }
    const ToolResult plain = runTool({"encode"}, kExample);
    std::string withSize = kExample;
    // Index 1 is just behind the opening brace, and the inserted text ends in a comma, so the
    // result is the same document with MsgSize as its first member.
    withSize.insert(1, R"( "MsgSize": 12345,)");
    const ToolResult sized = runTool({"encode"}, withSize);
    ASSERT_EQ(plain.exitCode, 0);
    ASSERT_EQ(sized.exitCode, 0) << sized.err;
    // Identical bytes show that the given 12345 does not reach the blob.
    EXPECT_EQ(sized.out, plain.out);
}

// The first JSON text is not compared with the decoded one, since decoding may add members or cut
// texts. What must hold is that one encoding reaches a fixed point: the blob, its text and the
// blob of that text reproduce each other.
TEST(ToolRoundTrip, DecodeOfEncodeEncodesToTheSameBytes) {
    const std::string longName(300, 'N');
    // The documents cover SubOper 4, 8, 16 and 32, an object without parameters, and a name with
    // quotes, control characters and non-ASCII text. In the raw literals the backslashes belong to
    // JSON, not to C++.
    const char *docs[] = {
        kExample,
        R"({ "MainOper": 5, "SubOper": 8, "Owner": 3, "ReservdFlag": 7, "objects": [
             { "ObjName": "Device.A.", "ObjWn": "rw", "ObjAttrFlag": 17, "params": [
               { "ParamName": "Speed", "ParamPr": "r", "ParamPw": "w", "ParamPvv": "10,100",
                 "ParamValue": "100", "ParamMinVal": -5, "ParamMaxLen": 16, "ParamFlag": 2 } ] },
             { "ObjName": "Device.B." } ] })",
        R"({ "SubOper": 16, "objects": [ { "ObjName": "Acs.", "ObjOper": 1, "params": [
               { "ParamName": "Url", "ParamValue": "http://x/", "ParamFlag": 1 } ] } ] })",
        R"({ "MainOper": 3, "SubOper": 32, "Owner": 1, "ReservdFlag": -1 })",
        R"({ "SubOper": 4, "objects": [ { "ObjName": "q\"b\\c\n\t\u0001\u007f é €", "params": [] } ] })",
    };
    std::vector<std::string> all(std::begin(docs), std::end(docs));
    // This document is put together at run time, so it joins the vector instead of the array of
    // literals. Its 300-character name comes back shorter, which the comparison of blobs allows
    // for.
    all.push_back(R"({ "SubOper": 4, "objects": [ { "ObjName": ")" + longName + R"(" } ] })");
    for (const std::string &doc : all) {
        SCOPED_TRACE(doc);
        const ToolResult blob = runTool({"encode"}, doc);
        ASSERT_EQ(blob.exitCode, 0) << blob.err;
        const ToolResult text = runTool({"decode"}, blob.out);
        ASSERT_EQ(text.exitCode, 0) << text.err;
        EXPECT_EQ(text.err, "");
        // The decoder writes MsgSize, and the next step feeds it back to encode. The round trip
        // works only because encode accepts that member.
        EXPECT_NE(text.out.find("\"MsgSize\": "), std::string::npos);
        // Here "-" names standard input explicitly; the first run relied on it being the default.
        // Both spellings must read the same way.
        const ToolResult again = runTool({"encode", "-"}, text.out);
        ASSERT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(again.out, blob.out);
        // Decoding once more closes the loop from the other side: equal blobs must also give equal
        // text.
        EXPECT_EQ(runTool({"decode", "-"}, again.out).out, text.out);
    }
}

// The reader lets the JSON of each object go as it builds its records, in
// batches from the front of the array: order and error positions must not
// notice.
TEST(ToolDocuments, LongObjectListsKeepOrderAndErrorPositions) {
    constexpr int kCount = 300;
    // Builds a list of kCount objects in which object badAt carries Sid 70000, above the limit of
    // 65535. No index equals -1, so that argument gives a document without an error.
    auto document = [](int badAt) {
        std::string doc = R"({ "SubOper": 4, "objects": [)";
        for (int i = 0; i < kCount; ++i)
            doc += std::string(i ? ", " : "") + R"({ "ObjName": "O)" + std::to_string(i) +
                   R"(.", "Sid": )" + (i == badAt ? "70000" : std::to_string(i)) +
                   R"(, "params": [ { "ParamName": "P", "ParamValue": "v)" + std::to_string(i) +
                   R"(" } ] })";
        return doc + "] }";
    };
    const ToolResult blob = runTool({"encode"}, document(-1));
    ASSERT_EQ(blob.exitCode, 0) << blob.err;
    const ToolResult text = runTool({"decode"}, blob.out);
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // The position only moves forward. Object i is searched for behind the value of object i - 1,
    // so an object that is present but out of order is not found and fails like a missing one.
    size_t at = 0;
    for (int i = 0; i < kCount; ++i) {
        const std::string obj = "\"ObjName\": \"O" + std::to_string(i) + ".\", \"Sid\": " +
                                std::to_string(i) + ",";
        const size_t found = text.out.find(obj, at);
        ASSERT_NE(found, std::string::npos) << "object " << i << " missing or out of order";
        // The quotes on both sides are part of the search, so "v1" cannot match inside "v10".
        // Starting from the object's own position ties the value to that object or a later one,
        // and the next round would then miss its object.
        const size_t value = text.out.find("\"v" + std::to_string(i) + "\"", found);
        ASSERT_NE(value, std::string::npos) << "parameter of object " << i;
        at = value;
    }
    // The first and last objects, the three around index 64 and one well inside. For bad = 64 the
    // error must read objects[64].Sid, the index in the whole document, even when earlier objects
    // have been released already.
    for (int bad : {0, 63, 64, 65, 200, kCount - 1}) {
        const ToolResult r = runTool({"encode"}, document(bad));
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("objects[" + std::to_string(bad) + "].Sid: "), std::string::npos)
            << r.err;
    }
}

TEST(ToolRoundTrip, TextsComeBackCutAndEscaped) {
    const std::string longName(300, 'N');
    const ToolResult blob = runTool(
        {"encode"}, R"({ "SubOper": 4, "objects": [ { "ObjName": ")" + longName +
                        R"(", "params": [ { "ParamName": "a\"b\\c\n\u0001", "ParamValue": "x" } ] } ] })");
    ASSERT_EQ(blob.exitCode, 0) << blob.err;
    const ToolResult text = runTool({"decode"}, blob.out);
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // The quotes around the run make the length exact: 255 of the 300 characters survive, no more
    // and no fewer.
    EXPECT_NE(text.out.find("\"ObjName\": \"" + std::string(255, 'N') + "\""), std::string::npos);
    EXPECT_EQ(text.out.find(std::string(256, 'N')), std::string::npos);
    // The quote, backslash, newline and control character must come out as JSON escapes again, in
    // the spelling they had in the input.
    EXPECT_NE(text.out.find(R"("ParamName": "a\"b\\c\n\u0001")"), std::string::npos) << text.out;
}

// A status keeps only whether it was zero: 5 and -7 both decode to 1, and a document without the
// member decodes to 0.
TEST(ToolRoundTrip, StatusDecodesToOneOrZeroAndEncodesBack) {
    const struct {
        const char *doc;
        int32_t decoded;
    } cases[] = {{R"({ "kind": "status", "status": 5 })", 1},
                 {R"({ "kind": "status", "status": -7 })", 1},
                 {R"({ "kind": "status" })", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        const ToolResult blob = runTool({"encode"}, c.doc);
        ASSERT_EQ(blob.exitCode, 0) << blob.err;
        const ToolResult text = runTool({"decode", "--kind", "status"}, blob.out);
        ASSERT_EQ(text.exitCode, 0) << text.err;
        EXPECT_EQ(text.out, "{ \"kind\": \"status\", \"status\": " + std::to_string(c.decoded) + " }\n");
        // Encoding the decoded 1 gives the very blob that 5 gave, so the reduction to 0 or 1 takes
        // place on encoding and a second trip changes nothing more.
        EXPECT_EQ(runTool({"encode"}, text.out).out, blob.out);
    }
}

// Goes from document to blob to document through files, using both spellings of the option, "-o
// FILE" and "--output=FILE". The last encode has no output option, so its bytes arrive on standard
// output, to be compared with the blob file.
TEST(ToolFiles, OutputOptionWritesFiles) {
    TempDir tmp;
    ASSERT_TRUE(writeFileBytes(tmp.file("doc.json"), kExample));
    ToolResult r = runTool({"encode", "-o", tmp.file("doc.blob"), tmp.file("doc.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = runTool({"decode", "--output=" + tmp.file("back.json"), tmp.file("doc.blob")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = runTool({"encode", tmp.file("back.json")});
    EXPECT_EQ(r.out, readFileBytes(tmp.file("doc.blob")));
}

TEST(ToolDecode, BadBlobsExitTwo) {
    const std::string good = runTool({"encode"}, kExample).out;
    // The cases below cut four bytes off this blob. Stopping here on a failed encode keeps size()
    // - 4 from wrapping round on an empty string.
    ASSERT_GT(good.size(), 8u);
    // The bare two-byte literal reaches the tool as a single byte, because a std::string made from
    // a plain literal ends at the first NUL. The case after it passes the length 4 so that its NUL
    // bytes are kept.
    const struct {
        std::string blob;
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {good.substr(0, good.size() - 4), {"decode"}, "does not fit the"},
        {good + std::string(4, '\0'), {"decode"}, "4 bytes after the root attribute"},
        {"\x02\x00", {"decode"}, "shorter than a blob header"},
        {std::string("\x02\x00\x00\x02", 4), {"decode"}, "does not fit"},
        {good, {"decode", "--kind", "status"}, "no \"ReturnStatus\" text"},
    };
    // Status 2 is the same as for a bad document or command line: the input is at fault, not the
    // bus.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        const ToolResult r = runTool(c.args, c.blob);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("vynmsg decode: standard input: ", 0), 0u) << r.err;
        expectOneLine(r, c.error);
    }
}

TEST(ToolDecode, NotesWhatTheDocumentCannotKeep) {
    // A stray top-level text between the header and the objects: the
    // decoder skips it, so the document encodes to other bytes.
    blob_buf buf{};
    // The blob is built by hand because encode could not produce it: it refuses unknown members.
    // The buffer has to be initialised before anything is added to it.
    blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u32(&buf, "objflag", 4);
    // The returned cookie marks where the table began and must go to blobmsg_close_table. Whatever
    // is added before that call lands inside the table, so "stray" has to wait until after it to
    // be at the top level.
    void *hdr = blobmsg_open_table(&buf, "Mgh");
    // Gives "so" the value 4 and the other three the value 1.
    for (const char *k : {"mo", "so", "ow", "rf"})
        blobmsg_add_u32(&buf, k, std::string(k) == "so" ? 4 : 1);
    blobmsg_close_table(&buf, hdr);
    blobmsg_add_string(&buf, "stray", "x");
    blobmsg_add_u32(&buf, "MsgSize", 256);
    // Takes a copy of the bytes while the buffer still exists; blob_raw_len counts the root
    // attribute's header too. The buffer can be freed right after this.
    const std::string bytes(reinterpret_cast<const char *>(buf.head), blob_raw_len(buf.head));
    blob_buf_free(&buf);
    const ToolResult r = runTool({"decode"}, bytes);
    // Data that cannot be kept earns a note on standard error, but decoding still succeeds and the
    // document is still printed.
    EXPECT_EQ(r.exitCode, 0);
    expectOneLine(r, "note: standard input holds data the document form does not keep");
    // 256 is not the length of this blob, so finding it shows that decode prints the stored number
    // and does not work it out anew.
    EXPECT_NE(r.out.find("\"MsgSize\": 256"), std::string::npos) << r.out;
}

TEST(ToolBus, NoDaemonIsABusFailure) {
    TempDir tmp;
    ASSERT_TRUE(writeFileBytes(tmp.file("doc.json"), kExample));
    // The folder is fresh and nothing creates this name in it, so connecting has to fail with "No
    // such file or directory".
    const std::string sock = tmp.file("missing.sock");
    ToolResult r = runTool({"send", "obj", "echo", tmp.file("doc.json"), "-s", sock});
    EXPECT_EQ(r.exitCode, 1);
    expectOneLine(r, "vynmsg send: cannot connect to the bus at " + sock + ": No such file or directory");
    // Here -s stands before the command, while the send above has it behind its operands; both
    // places must work.
    r = runTool({"-s", sock, "serve", "obj"});
    EXPECT_EQ(r.exitCode, 1);
    expectOneLine(r, "vynmsg serve: cannot connect to the bus at " + sock + ": No such file or directory");
    // A bad document is reported before the bus is tried.
    r = runTool({"send", "obj", "echo", "-", "-s", sock}, R"({ "Foo": 1 })");
    // The socket is missing in this run as well, which alone would give status 1. Status 2
    // therefore proves the order of the two steps.
    EXPECT_EQ(r.exitCode, 2);
    expectOneLine(r, "unknown member \"Foo\"");
}

// The reason of a failed connect is the system's: what is at the path, and
// who may use it.
TEST(ToolBus, ConnectFailuresSayWhy) {
    // The three paths in the table do not lead to this daemon. It is needed for the permission
    // case at the end, which must find a live socket that it may not use.
    UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    TempDir tmp;
    ASSERT_TRUE(writeFileBytes(tmp.file("plain"), "not a socket"));
    const struct {
        std::string socket;
        const char *reason;
    } cases[] = {
        {tmp.file("missing.sock"), "No such file or directory"},
        {tmp.file("plain"), "Connection refused"},
        {tmp.file("plain") + "/below", "Not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.socket);
        // Each command gets the operands it insists on, since a usage error would end it with
        // status 2 before any connect. The document on standard input is there for poll, whose "-"
        // reads it.
        for (const char *cmd : {"status", "poll", "monitor"}) {
            std::vector<std::string> args = {"-s", c.socket, cmd};
            if (std::string(cmd) == "status")
                args.insert(args.end(), {"1", "1", "x"});
            else if (std::string(cmd) == "poll")
                args.insert(args.end(), {"1", "-"});
            const ToolResult r = runTool(args, R"({ "kind": "polld", "SubOper": 4 })");
            EXPECT_EQ(r.exitCode, 1);
            expectOneLine(r, std::string("vynmsg ") + cmd + ": cannot connect to the bus at " + c.socket +
                                 ": " + c.reason);
        }
    }
    // Without -s the library's setting names the socket, in the reason too.
    setenv("LIBVYNHELPER_SOCKET", cases[0].socket.c_str(), 1);
    const ToolResult fromEnv = runTool({"status", "1", "1", "x"});
    // The variable belongs to the test process and is passed on to its children, so it is removed
    // again before any other tool is started.
    unsetenv("LIBVYNHELPER_SOCKET");
    EXPECT_EQ(fromEnv.exitCode, 1);
    EXPECT_EQ(fromEnv.err, "vynmsg status: cannot connect to the bus at " + cases[0].socket +
                               ": No such file or directory\n");

    // The daemon's socket is 0600: as anybody else (root runs the tool as
    // nobody), the connect is refused for lack of permission.
    std::vector<std::string> args = {"status", "1", "1", "x", "-s", bus.socket_path()};
    std::string prog = toolPath();
    // Root is not held back by the mode of a file, so the refusal can be seen only by a process
    // that has given root up.
    if (geteuid() == 0) {
        std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
        const std::vector<std::string> tool = programCommand(prog);  // through the emulator, if any
        asNobody.insert(asNobody.end(), tool.begin(), tool.end());
        prog = "/usr/bin/setpriv";
        if (access(prog.c_str(), X_OK) != 0)
            GTEST_SKIP() << "setpriv not found: the permission case needs it when run as root";
        // A build below a folder that only root may enter (a checkout in
        // /root, or in a mktemp -d folder) cannot run as nobody at all.
        std::vector<std::string> version = asNobody;
        version.push_back("--version");
        // A trial run that needs no bus. If it fails, the real run would fail for the same reason
        // and not at the connect, so the test is skipped instead; the checks above have run by
        // then.
        if (runProgram(prog, version).exitCode != 0)
            GTEST_SKIP() << toolPath() << " cannot run as nobody: the permission case needs a build "
                         << "that others may enter";
        // Everything for setpriv goes in front, which gives: setpriv, its three options, the
        // tool's command, then "status 1 1 x -s" and the socket.
        args.insert(args.begin(), asNobody.begin(), asNobody.end());
    } else {
        // The daemon runs as the same user here, and mode 0600 lets its owner in. Clearing the
        // mode shuts out the owner too.
        ASSERT_EQ(chmod(bus.socket_path().c_str(), 0), 0);
    }
    const ToolResult r = runProgram(prog, args);
    EXPECT_EQ(r.exitCode, 1);
    expectOneLine(r, "cannot connect to the bus at " + bus.socket_path() + ": Permission denied");
}

// Gives each test a daemon of its own and a folder with kExample as doc.json. A test starts a
// server with serve(), which returns once the name can be looked up, and then calls it with
// send(); calling first would race against the registration.
class ToolOnBus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        ASSERT_TRUE(writeFileBytes(tmp_.file("doc.json"), kExample));
    }
    // Starts `vynmsg serve name` and waits until the daemon lists it.
    std::unique_ptr<ToolProcess> serve(const std::string &name) {
        auto p = std::make_unique<ToolProcess>(
            std::vector<std::string>{"serve", name, "-s", bus_.socket_path()});
        // A separate connection, used for nothing but asking the daemon about the name. It is
        // freed before the function returns.
        ubus_context *ctx = ubus_connect(bus_.socket_path().c_str());
        EXPECT_NE(ctx, nullptr);
        bool found = false;
        // Up to 500 tries 10 ms apart, so about 5 seconds at most. The loop ends early when the
        // server process has exited, since the name can then no longer appear.
        for (int i = 0; ctx != nullptr && i < 500 && !found && p->running(); ++i) {
            uint32_t id = 0;
            found = ubus_lookup_id(ctx, name.c_str(), &id) == 0;
            if (!found)
                usleep(10000);
        }
        if (ctx != nullptr)
            ubus_free(ctx);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this
        // function has to return one. The caller gets the process even if it never registered.
        EXPECT_TRUE(found) << name << " not registered";
        return p;
    }
    // The extra arguments go behind the socket option, which lets a test add options such as a
    // time-out without repeating the rest.
    ToolResult send(const std::string &object, const std::string &method,
                    std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"send", object, method, tmp_.file("doc.json"), "-s",
                                         bus_.socket_path()};
        args.insert(args.end(), extra.begin(), extra.end());
        return runTool(args);
    }

    UbusdFixture bus_;
    TempDir tmp_;
};

TEST_F(ToolOnBus, EchoPrintsTheMessageBack) {
    auto server = serve("tool.echo");
    const ToolResult r = send("tool.echo", "echo");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The expected text comes from the tool itself, by encoding and decoding the same document
    // without a bus. Any change made on the way to the server and back shows as a difference.
    EXPECT_EQ(r.out, runTool({"decode"}, runTool({"encode"}, kExample).out).out);
    EXPECT_EQ(server->stop(), 0);  // SIGTERM ends the server cleanly
}

TEST_F(ToolOnBus, PeerFailuresExitOne) {
    auto server = serve("tool.peer");
    ToolResult r = send("tool.nobody", "echo");
    EXPECT_EQ(r.exitCode, 1);
    expectOneLine(r, "vynmsg send: tool.nobody: no such object on the bus");

    // The object exists this time, so the look-up succeeds and the failure comes from the call;
    // the bus status and its text must both be in the line.
    r = send("tool.peer", "nomethod");
    EXPECT_EQ(r.exitCode, 1);
    expectOneLine(r, "failed with status 3 (Method not found)");

    // The object name is taken: a second server cannot register it.
    r = runTool({"serve", "tool.peer", "-s", bus_.socket_path()});
    EXPECT_EQ(r.exitCode, 1);
    expectOneLine(r, "vynmsg serve: cannot register tool.peer");
}

TEST_F(ToolOnBus, StoppedServerTimesOut) {
    auto server = serve("tool.sleepy");
    // A stopped process keeps its connection, so the daemon still lists the object and the look-up
    // succeeds. Only the answer is missing, which leaves the time-out as the way out.
    ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
    const ToolResult r = send("tool.sleepy", "echo", {"-t", "1"});
    // The server is resumed before any result is checked, so that it can react again when the test
    // is over.
    kill(server->pid(), SIGCONT);
    EXPECT_EQ(r.exitCode, 1);
    expectOneLine(r, "vynmsg send: tool.sleepy echo: timed out after 1 s");
    EXPECT_EQ(r.out, "");
}

// With the bus up, a missing object is named as such by every command that
// calls one (the library's senders say only -1).
TEST_F(ToolOnBus, MissingObjectsAreNamed) {
    ASSERT_TRUE(writeFileBytes(tmp_.file("polld.json"), kPolldDoc));
    const std::string sock = bus_.socket_path();
    // No server is started in this test. The commands status and poll take no object name; the
    // errors show that they call "wsd" and "polld", while send names the object it was given.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"status", "1", "1", "x", "-s", sock}, "vynmsg status: wsd: no such object on the bus at " + sock},
        {{"poll", "1", tmp_.file("polld.json"), "-s", sock},
         "vynmsg poll: polld: no such object on the bus at " + sock},
        {{"send", "tool.none", "echo", tmp_.file("polld.json"), "-s", sock},
         "vynmsg send: tool.none: no such object on the bus at " + sock},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        const ToolResult r = runTool(c.args);
        EXPECT_EQ(r.exitCode, 1);
        // The whole of standard error is compared, so a further line from the library beside the
        // tool's own would fail the test.
        EXPECT_EQ(r.err, c.error + "\n");
    }
}

// A polling document goes to a method that answers one; echo takes messages
// and answers a polling request with its status only.
TEST_F(ToolOnBus, PollingDocumentToEchoIsAFailure) {
    ASSERT_TRUE(writeFileBytes(tmp_.file("polld.json"), kPolldDoc));
    auto server = serve("tool.echo");
    const ToolResult r = runTool({"send", "tool.echo", "echo", tmp_.file("polld.json"), "-s", bus_.socket_path()});
    EXPECT_EQ(r.exitCode, 1);
    // An answer without data counts as a failure for send: it ends with status 1 and says so,
    // rather than printing nothing and reporting success.
    expectOneLine(r, "vynmsg send: tool.echo echo: answered with no data");
    EXPECT_EQ(r.out, "");
    // The same file to the same server, with only the method changed, so the failure above was due
    // to the method and not to the document.
    const ToolResult right =
        runTool({"send", "tool.echo", "echo_polld", tmp_.file("polld.json"), "-s", bus_.socket_path()});
    EXPECT_EQ(right.exitCode, 0) << right.err;
    EXPECT_NE(right.out.find("\"kind\": \"polld\""), std::string::npos) << right.out;
}

// On a terminal, send shows its parts and bytes each way on one line that
// it rewrites; --quiet, or standard error that is not a terminal, shows none.
TEST_F(ToolOnBus, SendShowsProgressOnATerminalOnly) {
    auto server = serve("tool.echo");
    const std::vector<std::string> send = {"send", "tool.echo", "echo", tmp_.file("doc.json"), "-s",
                                           bus_.socket_path()};
    const ToolResult shown = runToolOnTerminal(send);
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // An echo returns as much as it was sent, so the size of the encoded example is expected in
    // both directions. The pattern below wants a carriage return before the line and the erase
    // sequence after it, at the very end of the output.
    const std::string bytes = std::to_string(runTool({"encode"}, kExample).out.size());
    // The terminal turns the final newline into CR LF.
    EXPECT_TRUE(std::regex_search(
        shown.err, std::regex("\rvynmsg send: sent 1 part, " + bytes + " bytes; received 1 part, " + bytes +
                              " bytes\x1b\\[K\r?\n$")))
        << shown.err;

    std::vector<std::string> quiet = send;
    quiet.push_back("--quiet");
    const ToolResult silenced = runToolOnTerminal(quiet);
    EXPECT_EQ(silenced.exitCode, 0);
    EXPECT_EQ(silenced.err, "");
    const ToolResult piped = runTool(send);
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace vyn::test
