// The golden polling vectors offline: every polld vector's document encodes
// to its blob byte for byte, and the blob decodes back to the document's
// header, objects and the timers the message carries (the document's timer
// list cut to the number of items); the same through the vynmsg command line.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include "msg_json.h"
#include "polld_test_support.h"
#include "tool_runner.h"
#include "vector_support.h"

namespace vyn::test {
namespace {

// Vector documents are read from disk and checked in both directions, first in-process through
// msgjson and then through the command-line tool. The expected timers and SubOper are taken from
// the raw JSON with json-c, so a mistake in msgjson's own reading of them cannot hide on both
// sides. documentTimers expands the reference counts, documentItems counts the places a timer can
// follow, and the smaller number is what a message can carry. The last two tests need no vectors
// and cover refused arguments and documents.
struct PolldVector {
    std::string name, json, blob;
    std::vector<std::string> parts;
};

std::vector<PolldVector> polldVectors() {
    const std::string dir = vectorsDir();
    std::vector<PolldVector> out;
    for (const std::string &file : listDir(dir)) {
        if (file.compare(0, 6, "polld-") != 0 || file.size() < 5 ||
            file.compare(file.size() - 5, 5, ".json") != 0)
            continue;
        PolldVector v;
        // Dropping the five characters of ".json" gives the stem that the blob shares:
        // "polld-a.json" would go with "polld-a.blob".
        v.name = file.substr(0, file.size() - 5);
        v.json = readFileBytes(dir + "/" + file);
        v.blob = readFileBytes(dir + "/" + v.name + ".blob");
        for (const std::string &p : listDir(dir))
            if (p.compare(0, v.name.size() + 6, v.name + ".part-") == 0)
                v.parts.push_back(readFileBytes(dir + "/" + p));
        out.push_back(std::move(v));
    }
    return out;
}

uint32_t member(json_object *o, const char *name) {
    json_object *v = nullptr;
    // An absent member reads as 0. Going through 64 bits keeps 4294967295 intact, while a negative
    // number wraps: -3 becomes 4294967293 and has to be cast back where the sign matters.
    return json_object_object_get_ex(o, name, &v) ? static_cast<uint32_t>(json_object_get_int64(v)) : 0;
}

// The timers the document's descriptions make, as the append operation
// makes them, and the number of items of its objects.
std::vector<Timer> documentTimers(json_object *root) {
    std::vector<Timer> out;
    json_object *arr = nullptr;
    if (!json_object_object_get_ex(root, "timers", &arr))
        return out;
    for (size_t i = 0; i < json_object_array_length(arr); ++i) {
        json_object *t = json_object_array_get_idx(arr, i);
        const uint32_t n = member(t, "nReferenceCount");
        // A count of 0 still makes one timer, and a count of 3 makes three equal ones in a row.
        out.insert(out.end(), n == 0 ? 1 : n,
                   Timer{member(t, "unRequest_type"), member(t, "unOccurrence"), member(t, "unTimeOut")});
    }
    return out;
}

size_t documentItems(json_object *root) {
    size_t items = 0;
    json_object *objects = nullptr;
    if (!json_object_object_get_ex(root, "objects", &objects))
        return 0;
    for (size_t i = 0; i < json_object_array_length(objects); ++i) {
        json_object *params = nullptr;
        const size_t n = json_object_object_get_ex(json_object_array_get_idx(objects, i), "params", &params)
                             ? json_object_array_length(params)
                             : 0;
        // An object without parameters is one item, otherwise its parameters are the items.
        // Objects with two, no and one parameter give 2 + 1 + 1 = 4.
        items += n == 0 ? 1 : n;
    }
    return items;
}

std::vector<Timer> timersOf(const msgjson::Document &doc) {
    std::vector<Timer> out;
    // The same ring walk as in TimerList::entries(), needed here because the list belongs to the
    // document and not to a TimerList.
    for (const list_head *p = doc.timers->xLink.next; p != &doc.timers->xLink; p = p->next) {
        const auto *t = reinterpret_cast<const TimeInfo *>(reinterpret_cast<const char *>(p) -
                                                           offsetof(TimeInfo, xLink));
        out.push_back({t->unRequest_type, t->unOccurrence, t->unTimeOut});
    }
    return out;
}

// The document as the message carries it: without value-flavour bits no
// objects, and only as many timers as there are items.
std::string expectedText(const PolldVector &v, json_object *root) {
    msgjson::Document want;
    std::string err;
    EXPECT_TRUE(msgjson::parseDocument(v.json, want, err)) << err;
    const bool carries = (member(root, "SubOper") & HELP_SUBOPER_VALUE_MASK) != 0;
    std::string text = msgjson::toText(want);
    // This text still has all the timers of the document, including those beyond the last item, so
    // the caller must not compare its timer part.
    if (carries)
        return text;
    // Rendered again from a document without objects and timers.
    msgjson::Document bare;
    // Members are read as unsigned, so ReservdFlag is cast to a signed 32-bit number first; -3
    // would otherwise be written as 4294967293.
    std::string doc = "{ \"kind\": \"polld\", \"MainOper\": " + std::to_string(member(root, "MainOper")) +
                      ", \"SubOper\": " + std::to_string(member(root, "SubOper")) +
                      ", \"Owner\": " + std::to_string(member(root, "Owner")) +
                      ", \"ReservdFlag\": " + std::to_string(static_cast<int32_t>(member(root, "ReservdFlag"))) + " }";
    EXPECT_TRUE(msgjson::parseDocument(doc, bare, err)) << err;
    return msgjson::toText(bare);
}

TEST(PolldVectors, EncodeByteForByteAndDecodeBackWithTheirTimers) {
    size_t checked = 0;
    for (const PolldVector &v : polldVectors()) {
        SCOPED_TRACE(v.name);
        msgjson::Document doc;
        std::string err;
        ASSERT_TRUE(msgjson::parseDocument(v.json, doc, err)) << err;
        ASSERT_EQ(doc.kind, msgjson::Kind::Polld);
        blob_buf buf{};
        ::testing::internal::CaptureStderr();  // overload notices of the large one
        ASSERT_TRUE(msgjson::encode(doc, &buf));
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(bytesOf(buf.head), v.blob);
        blob_buf_free(&buf);

        // A second, independent reading of the document, used for the expectations below.
        json_object *root = json_tokener_parse(v.json.c_str());
        ASSERT_NE(root, nullptr);
        msgjson::BlobPtr blob = blobOf(v.blob);
        ASSERT_TRUE(blob);
        msgjson::Document back;
        ASSERT_TRUE(msgjson::decodePolldPart(blob.get(), back, err)) << err;
        EXPECT_EQ(back.msg.SubOper, member(root, "SubOper"));
        std::vector<Timer> want = documentTimers(root);
        const bool carries = (member(root, "SubOper") & HELP_SUBOPER_VALUE_MASK) != 0;
        // Six timers with four items are cut to four, and two timers with four items stay two.
        // Without value-flavour bits nothing but the head is carried, so no timer is expected.
        want.resize(carries ? std::min(want.size(), documentItems(root)) : 0);
        EXPECT_EQ(timersOf(back), want);
        // Header, objects and parameters, and the carried timers, as text.
        msgjson::Document cut;
        // The expected text is parsed again so that both sides are rendered by the same toText().
        ASSERT_TRUE(msgjson::parseDocument(expectedText(v, root), cut, err)) << err;
        if (carries) {
            // The comparison stops before "timers", because the document may list more of them
            // than the message carried. The carried ones were compared just above.
            EXPECT_EQ(msgjson::toText(back).substr(0, msgjson::toText(back).find("\"timers\"")),
                      msgjson::toText(cut).substr(0, msgjson::toText(cut).find("\"timers\"")));
        } else {
            EXPECT_EQ(msgjson::toText(back), msgjson::toText(cut));
        }
        json_object_put(root);
        ++checked;
    }
    // Without a minimum, an empty or wrong directory would pass with nothing checked.
    EXPECT_GE(checked, 6u);
}

TEST(PolldVectors, CommandLineRoundTrip) {
    for (const PolldVector &v : polldVectors()) {
        SCOPED_TRACE(v.name);
        TempDir tmp;
        ASSERT_TRUE(writeFileBytes(tmp.file("doc.json"), v.json));
        ToolResult enc = runTool({"encode", tmp.file("doc.json")});
        ASSERT_EQ(enc.exitCode, 0) << enc.err;
        EXPECT_EQ(enc.out, v.blob);
        ASSERT_TRUE(writeFileBytes(tmp.file("msg.blob"), v.blob));
        ToolResult dec = runTool({"decode", "--kind", "polld", tmp.file("msg.blob")});
        ASSERT_EQ(dec.exitCode, 0) << dec.err;
        EXPECT_EQ(dec.err, "");  // no note: the document keeps everything
        // The decoded document encodes to the same bytes again.
        ToolResult again = runTool({"encode", "-"}, dec.out);
        ASSERT_EQ(again.exitCode, 0) << again.err;
        // Timers beyond the last item are absent from the decoded document, but they were not in
        // the blob either, so the bytes still agree.
        EXPECT_EQ(again.out, v.blob);
    }
}

TEST(PolldCommandLine, UsageAndBadArgumentsExitTwoWithOneLine) {
    TempDir tmp;
    // A readable document of another kind, so that the refusal to poll it comes from its kind and
    // not from a bad file.
    ASSERT_TRUE(writeFileBytes(tmp.file("msg.json"), R"({ "kind": "message", "SubOper": 4 })"));
    const struct {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"poll", "1"}, "vynmsg poll: expected OP FILE"},
        {{"poll", "x1", "f.json"}, "bad operation code 'x1'"},
        {{"poll", "99999999999", "f.json"}, "bad operation code"},
        {{"poll", "1", tmp.file("msg.json")}, "only documents of kind \"polld\" can be polled"},
        {{"serve", "some.object", "--silent"}, "--silent is an option of 'vynmsg serve polld'"},
        {{"decode", "--kind", "bogus"}, "unknown kind \"bogus\" (message, status, notify, flat, wsd or polld)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ToolResult r = runTool(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // The first newline is also the last character, so the error is a single line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    for (const char *cmd : {"poll", "serve"}) {
        const ToolResult r = runTool({cmd, "--help"});
        EXPECT_EQ(r.exitCode, 0);
        // rfind() from position 0 can match only at the start, which makes this a test for the
        // beginning of the output.
        EXPECT_EQ(r.out.rfind("Usage: vynmsg " + std::string(cmd), 0), 0u) << r.out;
    }
}

TEST(PolldDocuments, BadTimerEntriesAreRefused) {
    // The errors name the array index and, where there is one, the member. The last case matters
    // for memory: a reference count is a number of entries to append, so one short description
    // could ask for over four billion records, and the limit is 1048576.
    struct Case {
        const char *timers;
        const char *error;
    } cases[] = {
        {R"([ { "unRequest_type": -1 } ])", "timers[0].unRequest_type: -1 is out of range"},
        {R"([ { "rt": 1 } ])", "timers[0]: unknown member \"rt\""},
        {R"([ 7 ])", "timers[0]: expected an object"},
        {R"({ "unTimeOut": 1 })", "timers: expected an array"},
        {R"([ { "nReferenceCount": 4294967295 } ])", "more than 1048576 timer entries"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timers);
        msgjson::Document doc;
        std::string err;
        EXPECT_FALSE(msgjson::parseDocument(
            std::string(R"({ "kind": "polld", "SubOper": 4, "timers": )") + c.timers + " }", doc, err));
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    // "timers" belongs to polling documents only.
    msgjson::Document doc;
    std::string err;
    // The array is empty, so it is the member itself that is refused and not an entry in it.
    EXPECT_FALSE(msgjson::parseDocument(R"({ "kind": "message", "timers": [] })", doc, err));
    EXPECT_NE(err.find("unknown member \"timers\""), std::string::npos) << err;
}

}  // namespace
}  // namespace vyn::test
