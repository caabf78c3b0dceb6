// The completeness rule of a message in parts, on the parts the encoder
// really writes: whole when every part came, incomplete when any is missing
// or repeated, whatever the reason a part's allocation is larger.
#include <gtest/gtest.h>

#include <vector>

#include "bus/part_tally.h"
#include "codec/encoder.h"
#include "test_support.h"

namespace {

using Part = std::vector<uint8_t>;

// The parts of a message of `objects` objects, as a handler sends them.
// With a used buffer, the first part comes from an allocation of `reused`
// bytes left by an earlier message.
std::vector<Part> encodeParts(int objects, int reused = 0) {
    MsgHeader msg = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(msg, objects, 10);
    std::vector<Part> parts;
    blob_buf buf{};
    if (reused > 0) {
        blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
        blob_buf_grow(&buf, reused);
    }
    auto keep = [&](blob_buf *b) {
        parts.push_back(vyn::test::rootBytes(*b));
        return vyn::codec::PartAction::Sent;
    };
    EXPECT_EQ(vyn::codec::encodeMessage(&buf, msg, keep), vyn::codec::Encoded::Complete);
    parts.push_back(vyn::test::rootBytes(buf));
    blob_buf_free(&buf);
    help_delMsg(&msg, 1);
    return parts;
}

bool whole(const std::vector<Part> &parts, const std::vector<size_t> &order) {
    vyn::bus::PartTally tally;
    for (size_t i : order)
        tally.add(reinterpret_cast<const blob_attr *>(parts[i].data()));
    return tally.complete();
}

TEST(PartTally, WholeOnlyWithEveryPartOnce) {
    const std::vector<Part> parts = encodeParts(400);  // some 15 parts
    ASSERT_GT(parts.size(), 10u);
    const size_t last = parts.size() - 1;
    std::vector<size_t> all;
    for (size_t i = 0; i < parts.size(); ++i)
        all.push_back(i);
    EXPECT_TRUE(whole(parts, all));
    struct Case {
        const char *name;
        size_t drop;  // index left out
    } cases[] = {{"first", 0}, {"second", 1}, {"middle", last / 2}, {"before the last", last - 1},
                 {"last", last}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> order;
        for (size_t i : all)
            if (i != c.drop)
                order.push_back(i);
        EXPECT_FALSE(whole(parts, order));
    }
    std::vector<size_t> twice = all;
    twice.insert(twice.begin() + 3, 3);
    EXPECT_FALSE(whole(parts, twice)) << "a part counted twice";
}

TEST(PartTally, AReusedBufferAndOtherMessagesAreNoLoss) {
    // a buffer that kept 40000 bytes: the first part holds no object
    const std::vector<Part> reused = encodeParts(100, 40000);
    std::vector<size_t> all;
    for (size_t i = 0; i < reused.size(); ++i)
        all.push_back(i);
    EXPECT_TRUE(whole(reused, all));
    // a small message from a buffer that kept 10000 bytes: one part
    const std::vector<Part> small = encodeParts(3, 10000);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_TRUE(whole(small, {0}));
    // a status reply is no part of a message
    blob_buf status{};
    help_RetStBlobMsg(&status, 1);
    vyn::bus::PartTally tally;
    tally.add(status.head);
    EXPECT_TRUE(tally.complete());
    EXPECT_EQ(tally.parts(), 0u);
    blob_buf_free(&status);
}

}  // namespace
