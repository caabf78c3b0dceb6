// Golden vectors through the library's exported codec: every message and
// status document encodes to its blob byte for byte, the blob decodes back to
// the document's values, and encoding that gives the same bytes again. Parts
// of a message split by a server decode into one message.
#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "vector_support.h"

namespace vyn::test {
namespace {

// "MsgSize" values the vectors' description gives, one buffer and parts.
const std::map<std::string, std::pair<uint32_t, uint32_t>> kKnownMsgSize = {
    {"msg-example", {512, 0}},
    {"msg-suboper-14", {256, 0}},
    {"msg-large", {266496, 270592}},
};

// A failed encode is recorded without stopping, and an unset head then gives an empty string, so
// the caller's comparison fails instead of reading a null pointer. The bytes are copied before
// blob_buf_free releases them.
std::string encodeBytes(const msgjson::Document &doc) {
    blob_buf buf{};
    EXPECT_TRUE(msgjson::encode(doc, &buf));
    std::string bytes = buf.head ? bytesOf(buf.head) : std::string();
    blob_buf_free(&buf);
    return bytes;
}

// Picks the decoder by the vector's kind; callers assert the result before they look at doc. The
// blob is released on return while doc stays in use, so decoding must copy whatever it keeps.
bool decodeVector(const Vector &v, const std::string &bytes, msgjson::Document &doc) {
    msgjson::BlobPtr root = blobOf(bytes);
    if (!root)
        return false;
    std::string err;
    const bool ok = v.kind == "status" ? msgjson::decodeStatus(root.get(), doc, err)
                                       : msgjson::decodePart(root.get(), doc, err);
    EXPECT_TRUE(ok) << err;
    return ok;
}

int32_t jsonStatus(const std::string &json) {
    json_object *root = json_tokener_parse(json.c_str());
    json_object *v = nullptr;
    // A missing member counts as 0. The number is taken out before json_object_put drops the tree
    // that holds it.
    const int32_t s = json_object_object_get_ex(root, "status", &v) ? json_object_get_int(v) : 0;
    json_object_put(root);
    return s;
}

class VectorCodec : public ::testing::TestWithParam<Vector> {};

TEST_P(VectorCodec, EncodesToItsBlob) {
    const Vector &v = GetParam();
    msgjson::Document doc;
    std::string err;
    ASSERT_TRUE(msgjson::parseDocument(v.json, doc, err)) << err;
    EXPECT_EQ(encodeBytes(doc), v.blob);
    // Status documents stop here: expectMatchesJson asserts a message.
    if (v.kind == "message")
        expectMatchesJson(doc, v.json);  // what the add operations stored
}

TEST_P(VectorCodec, DecodesToItsDocumentAndEncodesBack) {
    const Vector &v = GetParam();
    msgjson::Document doc;
    ASSERT_TRUE(decodeVector(v, v.blob, doc));
    if (v.kind == "status") {
        // Any non-zero status is expected back as 1, so a document with 7 would have to decode to
        // 1.
        EXPECT_EQ(doc.status, jsonStatus(v.json) != 0 ? 1 : 0);
        EXPECT_EQ(encodeBytes(doc), v.blob);
        return;
    }
    const char *loss = knownDecodeLoss(v.name);
    expectMatchesJson(doc, v.json, loss != nullptr);
    EXPECT_EQ(doc.msg.MsgSize, announcedMsgSize({v.blob}));
    EXPECT_EQ(doc.msg.MsgSize % 256, 0u);
    // The table pins three vectors to literal sizes, whereas the first size check takes its figure
    // from the blob itself. For msg-example that is 512, or 2 times 256.
    if (auto it = kKnownMsgSize.find(v.name); it != kKnownMsgSize.end()) {
        EXPECT_EQ(doc.msg.MsgSize, it->second.first);
    }
    if (loss == nullptr) {
        EXPECT_EQ(encodeBytes(doc), v.blob);
    } else {
        // The lost names must show in the bytes. Should decoding ever keep them, this fails and
        // the entry in knownDecodeLoss has to go.
        EXPECT_NE(encodeBytes(doc), v.blob) << loss;
    }
}

TEST_P(VectorCodec, DecodedDocumentTextEncodesBack) {
    const Vector &v = GetParam();
    if (knownDecodeLoss(v.name) != nullptr)
        GTEST_SKIP() << knownDecodeLoss(v.name);
    msgjson::Document doc;
    ASSERT_TRUE(decodeVector(v, v.blob, doc));
    msgjson::Document again;
    std::string err;
    ASSERT_TRUE(msgjson::parseDocument(msgjson::toText(doc), again, err)) << err;
    EXPECT_EQ(encodeBytes(again), v.blob);
}

// Vectors that also hold the reply parts of a server-side encoding.
class VectorParts : public ::testing::TestWithParam<Vector> {};

std::vector<Vector> partVectors() {
    std::vector<Vector> out;
    // messageVectors returns by value, and the loop keeps that temporary alive, so its elements
    // can be moved from.
    for (Vector &v : messageVectors())
        if (!v.parts.empty())
            out.push_back(std::move(v));
    return out;
}

TEST_P(VectorParts, DecodeIntoOneMessage) {
    const Vector &v = GetParam();
    // Declared outside the loop because each decodePart call adds its part to what the earlier
    // calls gathered.
    msgjson::Document doc;
    for (size_t i = 0; i < v.parts.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i));
        msgjson::BlobPtr root = blobOf(v.parts[i]);
        ASSERT_TRUE(root);
        // Only the last part announces the size.
        EXPECT_EQ(msgjson::carriesMsgSize(root.get()), i + 1 == v.parts.size());
        std::string err;
        ASSERT_TRUE(msgjson::decodePart(root.get(), doc, err)) << err;
    }
    expectMatchesJson(doc, v.json);
    EXPECT_EQ(doc.msg.MsgSize, announcedMsgSize(v.parts));
    if (auto it = kKnownMsgSize.find(v.name); it != kKnownMsgSize.end()) {
        EXPECT_EQ(doc.msg.MsgSize, it->second.second);
    }
}

// GoogleTest accepts letters, digits and underscores in these names and wants them unique:
// msg-suboper-14 becomes msg_suboper_14, and vectors that differ only in punctuation would
// collide.
std::string testName(const ::testing::TestParamInfo<Vector> &info) {
    std::string n = info.param.name;
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Golden, VectorCodec, ::testing::ValuesIn(messageVectors()), testName);
INSTANTIATE_TEST_SUITE_P(Golden, VectorParts, ::testing::ValuesIn(partVectors()), testName);

// messageVectors silently skips what it cannot use, so these minimums keep a missing or thinned
// folder from passing as success. It returns two kinds, hence everything that is not a status is a
// message.
TEST(VectorFolder, HoldsMessageStatusAndPartVectors) {
    const std::vector<Vector> all = messageVectors();
    size_t statuses = 0, parted = 0;
    for (const Vector &v : all) {
        statuses += v.kind == "status";
        parted += !v.parts.empty();
    }
    EXPECT_GE(all.size() - statuses, 10u) << "vectors folder: " << vectorsDir();
    EXPECT_GE(statuses, 1u);
    EXPECT_GE(parted, 2u);
}

}  // namespace
}  // namespace vyn::test
