// Golden vectors of kinds notify, flat and wsd through the exported codec:
// each document encodes to its blob byte for byte, the blob decodes to the
// document's values (as they travel: flat integers as atoi reads them, the
// action as its low byte) and encodes back to the same bytes. Every .txt
// vector is the JSON text of its message, from the document and from the
// blob, and json-c reads it.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <cstdlib>
#include <cstring>

#include "test_support.h"
#include "vector_support.h"
#include "web_test_util.h"

namespace vyn::test {
namespace {

// Encodes into a fresh buffer and returns a copy of the bytes, with standard output captured
// meanwhile. It uses EXPECT because gtest's ASSERT macros need a function returning void; a failed
// encode therefore goes on to the return.
std::string encodeBytes(const msgjson::Document &doc) {
    blob_buf buf{};
    FdCapture quiet(1);
    EXPECT_TRUE(msgjson::encode(doc, &buf));
    // head is still null if encoding failed before the buffer was set up; the result is then an
    // empty string, which matches no vector.
    std::string bytes = buf.head ? bytesOf(buf.head) : std::string();
    blob_buf_free(&buf);
    return bytes;
}

// The result is borrowed from obj: callers must not release it, and it is valid only until the
// root is put.
json_object *member(json_object *obj, const char *name) {
    json_object *v = nullptr;
    return json_object_object_get_ex(obj, name, &v) ? v : nullptr;
}

// Cuts the text as a fixed field of width bytes with a closing NUL would: "abcdef" with width 4
// gives "abc". A missing member reads as an empty text.
std::string text(json_object *obj, const char *name, size_t width) {
    json_object *v = member(obj, name);
    if (v == nullptr)
        return "";
    const char *s = json_object_get_string(v);
    return std::string(s, strnlen(s, width - 1));
}

// Read as 64 bits because json-c's 32-bit getter would clamp 4294967295 to 2147483647. A missing
// member counts as 0.
int64_t number(json_object *obj, const char *name) {
    json_object *v = member(obj, name);
    return v ? json_object_get_int64(v) : 0;
}

// The parameters the JSON document describes, as a receiver gets them.
std::vector<Param> expectedParams(json_object *root, bool flat) {
    // Builds the list in document order. The id is expected as 0, and so is the flag for notify,
    // where only name and value are taken from the document; a document without "params" gives an
    // empty list.
    std::vector<Param> out;
    json_object *params = member(root, "params");
    const size_t n = params ? json_object_array_length(params) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object *p = json_object_array_get_idx(params, i);
        Param e{text(p, "ParamName", HELP_NAME_LEN), text(p, "ParamValue", HELP_VALUE_LEN), 0, 0};
        if (flat) {
            e.flag = static_cast<uint32_t>(number(p, "ParamFlag"));
            // Flag 0 means the value travels as a number, so its text comes back normalised:
            // "12abc" is expected as "12" and "abc" as "0". The casts keep the low 32 bits and
            // read them as signed, so 4294967295 becomes -1 where long has 64 bits.
            if (e.flag == 0)  // travels as the integer atoi reads
                e.value = std::to_string(
                    static_cast<int32_t>(static_cast<uint32_t>(std::strtol(e.value.c_str(), nullptr, 10))));
        }
        out.push_back(e);
    }
    return out;
}

// Compares doc with values read straight from the vector's JSON by json-c, not by the library's
// own parser, so an error shared by parser and decoder would still show.
void expectDecodedMatches(msgjson::Document &doc, const KindVector &v, const std::string &kind) {
    json_object *root = json_tokener_parse(v.json.c_str());
    ASSERT_NE(root, nullptr);
    if (kind == "notify") {
        EXPECT_EQ(doc.notify.NotifyId, static_cast<uint32_t>(number(root, "NotifyId")));
        EXPECT_EQ(doc.notify.NotifyType, static_cast<uint8_t>(number(root, "NotifyType")));
        EXPECT_EQ(paramsOf(doc.notify.ParamListHead), expectedParams(root, false));
    } else if (kind == "flat") {
        // A flat list has no header, and its decoded parameters are found in the same notify list.
        EXPECT_EQ(paramsOf(doc.notify.ParamListHead), expectedParams(root, true));
    } else {
        EXPECT_EQ(doc.wsd.WsProtoId, static_cast<uint32_t>(number(root, "WsProtoId")));
        // Only the low byte survives the trip: an Action of 258 (0x102) is expected back as 2.
        EXPECT_EQ(doc.wsd.Action, static_cast<uint32_t>(number(root, "Action")) & 0xffu);
        EXPECT_EQ(doc.wsd.Timer, static_cast<uint32_t>(number(root, "Timer")));
        EXPECT_EQ(doc.wsd.Instance, static_cast<uint32_t>(number(root, "Instance")));
        // The message part compares as a message document does.
        doc.kind = msgjson::Kind::Message;
        expectMatchesJson(doc, v.json);
        // Put back because the caller encodes the same document again afterwards, and the encoding
        // depends on its kind.
        doc.kind = msgjson::Kind::Wsd;
    }
    // Frees the whole tree, including everything member() handed out, so it comes after the last
    // comparison.
    json_object_put(root);
}

struct KindCase {
    std::string kind;
    KindVector vector;
};
// gtest finds this by argument-dependent lookup and prints the vector's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const KindCase &c, std::ostream *os) { *os << c.vector.name; }

std::vector<KindCase> kindCases() {
    std::vector<KindCase> out;
    // vectorsOfKind() returns a temporary that lives as long as the inner loop and belongs to
    // nobody else, so its elements can be moved out.
    for (const char *kind : {"notify", "flat", "wsd"})
        for (KindVector &v : vectorsOfKind(kind))
            out.push_back({kind, std::move(v)});
    return out;
}

class WebVector : public ::testing::TestWithParam<KindCase> {};

TEST_P(WebVector, EncodesToItsBlob) {
    const KindCase &c = GetParam();
    msgjson::Document doc;
    std::string err;
    ASSERT_TRUE(msgjson::parseDocument(c.vector.json, doc, err)) << err;
    EXPECT_EQ(encodeBytes(doc), c.vector.blob);
}

// Goes from blob to document, compares the values, and encodes again twice: once from the decoded
// document itself and once after a trip through its text. Both must give the original bytes.
TEST_P(WebVector, DecodesToItsValuesAndEncodesBack) {
    const KindCase &c = GetParam();
    msgjson::Kind kind;
    ASSERT_TRUE(msgjson::kindByName(c.kind.c_str(), kind));
    msgjson::BlobPtr root = blobOf(c.vector.blob);
    ASSERT_TRUE(root);
    msgjson::Document doc;
    std::string err;
    {
        FdCapture quiet(1);  // the wsd decoder prints its action byte
        ASSERT_TRUE(msgjson::decodeAs(kind, root.get(), doc, err)) << err;
    }
    expectDecodedMatches(doc, c.vector, c.kind);
    EXPECT_EQ(encodeBytes(doc), c.vector.blob);
    // And through the document's text.
    msgjson::Document again;
    ASSERT_TRUE(msgjson::parseDocument(msgjson::toText(doc), again, err)) << err;
    EXPECT_EQ(encodeBytes(again), c.vector.blob);
}

INSTANTIATE_TEST_SUITE_P(Golden, WebVector, ::testing::ValuesIn(kindCases()),
                         [](const ::testing::TestParamInfo<KindCase> &info) {
                             return testNameOf(info.param.vector.name);
                         });

// The suites above take their cases from the folder when tests are registered. With no vectors
// they would have no cases to fail, so this plain test demands a minimum for each kind.
TEST(WebVectorFolder, HoldsEachKind) {
    for (const char *kind : {"notify", "flat", "wsd"}) {
        SCOPED_TRACE(kind);
        EXPECT_GE(vectorsOfKind(kind).size(), 2u) << "vectors folder: " << vectorsDir();
    }
    EXPECT_GE(renderVectors().size(), 8u);
}

// ---- the JSON text ----------------------------------------------------------

std::string renderText(msgjson::Document &doc) {
    // Works on a copy of the header, so the SubOper set for rendering does not change the
    // document, which is taken by non-const reference.
    MsgHeader msg = doc.msg;
    msg.SubOper = doc.listSubOper;
    char *out = nullptr;
    EXPECT_EQ(help_getJsonFormat(&msg, &out), 0);
    std::string text = out ? out : "";
    // The library has to allocate exactly the text and its NUL, 11 bytes for 10 characters; a
    // larger block would mean its size calculation is off.
    EXPECT_EQ(lastAllocSize(), text.size() + 1);
    std::free(out);
    return text;
}

// json_tokener_parse_ex stops after the first complete value and reports success even if more
// follows. Comparing the parse end with the size is what rejects a second value or stray
// characters behind it.
bool parsesAsOneJsonText(const std::string &text) {
    json_tokener *tok = json_tokener_new();
    json_object *root = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    const bool ok = root != nullptr && json_tokener_get_error(tok) == json_tokener_success &&
                    json_tokener_get_parse_end(tok) == text.size();
    json_object_put(root);
    json_tokener_free(tok);
    return ok;
}

class RenderVectorTest : public ::testing::TestWithParam<RenderVector> {};

TEST_P(RenderVectorTest, RendersFromItsDocumentAndFromItsBlob) {
    const RenderVector &v = GetParam();
    msgjson::Document fromJson;
    std::string err;
    ASSERT_TRUE(msgjson::parseDocument(v.json, fromJson, err)) << err;
    EXPECT_EQ(renderText(fromJson), v.txt);

    msgjson::BlobPtr root = blobOf(v.blob);
    ASSERT_TRUE(root);
    msgjson::Document fromBlob;
    ASSERT_TRUE(msgjson::decodePart(root.get(), fromBlob, err)) << err;
    EXPECT_EQ(renderText(fromBlob), v.txt);
    EXPECT_TRUE(parsesAsOneJsonText(v.txt));
}

INSTANTIATE_TEST_SUITE_P(Golden, RenderVectorTest, ::testing::ValuesIn(renderVectors()),
                         [](const ::testing::TestParamInfo<RenderVector> &info) {
                             return testNameOf(info.param.name);
                         });

// Every message vector, not only those with a .txt, renders as one JSON text.
TEST(RenderEveryMessageVector, ParsesAsJson) {
    size_t checked = 0;
    // Vectors of other kinds are skipped here; the bound after the loop makes sure that enough
    // were left to check.
    for (const Vector &v : messageVectors()) {
        if (v.kind != "message")
            continue;
        SCOPED_TRACE(v.name);
        msgjson::Document doc;
        std::string err;
        ASSERT_TRUE(msgjson::parseDocument(v.json, doc, err)) << err;
        EXPECT_TRUE(parsesAsOneJsonText(renderText(doc)));
        ++checked;
    }
    EXPECT_GE(checked, 10u);
}

}  // namespace
}  // namespace vyn::test
