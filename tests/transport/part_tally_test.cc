// The completeness rule of a message in parts, on the parts the encoders
// really write: whole with every part there, lost with any one left out, at
// any position, for part counts from 2 to about 1000 and parts whose
// lengths are and are not whole 256-byte steps; and no judgement where a
// whole message of some sender has the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bus/part_tally.h"
#include "codec/encoder.h"
#include "polld/polld_encoder.h"
#include "answer_shapes.h"
#include "test_support.h"

namespace {

using vyn::bus::Verdict;
using vyn::test::kShapes;
using vyn::test::Part;
using vyn::test::shapedMessage;

// The parts of msg; see forEachPart.
std::vector<Part> encodeParts(const MsgHeader &msg, int reused = 0) {
    std::vector<Part> parts;
    EXPECT_TRUE(vyn::test::forEachPart(
        msg, [&parts](blob_buf *b) { parts.push_back(vyn::test::rootBytes(*b)); }, reused));
    return parts;
}

std::vector<Part> partsOf(const vyn::test::Shape &shape, int count) {
    MsgHeader msg = shapedMessage(shape, vyn::test::objectsForParts(shape, count));
    std::vector<Part> parts = encodeParts(msg);
    help_delMsg(&msg, 1);
    return parts;
}

// The same as a message of `count` parts whose middle ones are all the
// middle part of parts (three or more), "MsgSize" set to their sum.
std::vector<Part> widened(const std::vector<Part> &parts, size_t count) {
    std::vector<Part> out(count, parts[1]);
    out.front() = parts.front();
    out.back() = parts.back();
    uint64_t sum = 0;
    for (const Part &p : out)
        sum += vyn::bus::partAllocation(reinterpret_cast<const blob_attr *>(p.data()));
    const uint32_t be = cpu_to_be32(static_cast<uint32_t>(sum));
    std::memcpy(out.back().data() + out.back().size() - 4, &be, 4);
    return out;
}

Verdict judge(const std::vector<Part> &parts, const std::vector<size_t> &order) {
    vyn::bus::PartTally tally;
    for (size_t i : order)
        tally.add(reinterpret_cast<const blob_attr *>(parts[i].data()));
    return tally.verdict();
}

std::vector<size_t> allBut(size_t n, size_t drop) {
    std::vector<size_t> order;
    for (size_t i = 0; i < n; ++i)
        if (i != drop)
            order.push_back(i);
    return order;
}


TEST(PartTally, AllocationIsWhatLibuboxGrewThePartTo) {
    // every part of every shape, against the allocation its buffer had
    for (const vyn::test::Shape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        MsgHeader msg = shapedMessage(shape, 300);
        blob_buf buf{};
        std::vector<int> measured;
        std::vector<uint64_t> replayed;
        auto keep = [&](blob_buf *b) {
            measured.push_back(b->buflen);
            replayed.push_back(vyn::bus::partAllocation(b->head));
            return vyn::codec::PartAction::Sent;
        };
        ASSERT_EQ(vyn::codec::encodeMessage(&buf, msg, keep), vyn::codec::Encoded::Complete);
        ASSERT_GT(measured.size(), 3u);
        for (size_t i = 0; i < measured.size(); ++i)
            EXPECT_EQ(replayed[i], static_cast<uint64_t>(measured[i])) << "part " << i;
        blob_buf_free(&buf);
        help_delMsg(&msg, 1);
    }
}

TEST(PartTally, AllocationOfRandomMessagesIsExact) {
    // objects of random names, parameter counts and value lengths: every
    // part's allocation, the last one's measured before "MsgSize"
    std::mt19937 random(30);
    for (int round = 0; round < 200; ++round) {
        MsgHeader msg = vyn::test::newMessage(4);
        auto *head = static_cast<ObjList *>(msg.ObjListHead);
        const int objects = 1 + static_cast<int>(random() % 120);
        for (int o = 0; o < objects; ++o) {
            const std::string name(1 + random() % 80, 'o');
            ObjList *obj = help_addObjList(head, name.c_str(), 1, 2, 3, 4);
            for (int p = static_cast<int>(random() % 13); p > 0; --p) {
                const std::string pn(1 + random() % 40, 'n'), pv(random() % 300, 'v');
                help_addParamList(obj, pn.c_str(), 5, pv.c_str(), 6);
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        uint64_t sent = 0;
        std::vector<int> lengths;
        std::vector<Part> parts;
        vyn::test::forEachPart(msg, [&](blob_buf *b) {
            lengths.push_back(b->buflen);
            parts.push_back(vyn::test::rootBytes(*b));
        });
        help_delMsg(&msg, 1);
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            EXPECT_EQ(vyn::bus::partAllocation(reinterpret_cast<const blob_attr *>(parts[i].data())),
                      static_cast<uint64_t>(lengths[i]));
            sent += static_cast<uint64_t>(lengths[i]);
        }
        const Part &last = parts.back();
        uint32_t msgSize;
        std::memcpy(&msgSize, last.data() + last.size() - 4, 4);
        EXPECT_EQ(vyn::bus::partAllocation(reinterpret_cast<const blob_attr *>(last.data())),
                  be32_to_cpu(msgSize) - sent);
        EXPECT_EQ(judge(parts, allBut(parts.size(), parts.size())), Verdict::Whole);
    }
}

TEST(PartTally, EveryPartThereIsWholeAndAnyOneMissingIsLost) {
    bool stepLengths = false, otherLengths = false;
    for (const vyn::test::Shape &shape : kShapes) {
        for (int count : {2, 3, 80, 82}) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(count) + " parts");
            const std::vector<Part> parts = partsOf(shape, count);
            ASSERT_EQ(parts.size(), static_cast<size_t>(count));
            for (size_t i = 0; i + 1 < parts.size(); ++i)
                (parts[i].size() % 256 < 4 ? stepLengths : otherLengths) = true;
            EXPECT_EQ(judge(parts, allBut(parts.size(), parts.size())), Verdict::Whole);
            for (size_t drop = 0; drop < parts.size(); ++drop) {
                SCOPED_TRACE("part " + std::to_string(drop) + " left out");
                // only the last part left: the bytes of a message in one part
                // from a buffer that kept a larger allocation
                const Verdict expected =
                    count == 2 && drop == 0 ? Verdict::Unjudged : Verdict::Incomplete;
                EXPECT_EQ(judge(parts, allBut(parts.size(), drop)), expected);
            }
        }
    }
    EXPECT_TRUE(stepLengths) << "no part length within 3 bytes above a 256-byte step";
    EXPECT_TRUE(otherLengths);
}

TEST(PartTally, AThousandPartsLoseAnyOne) {
    const std::vector<Part> parts = widened(partsOf(kShapes[vyn::test::kStepShape], 3), 1000);
    ASSERT_EQ(parts.size(), 1000u);
    EXPECT_EQ(judge(parts, allBut(parts.size(), parts.size())), Verdict::Whole);
    for (size_t drop : {size_t{0}, size_t{1}, size_t{499}, size_t{998}, size_t{999}}) {
        SCOPED_TRACE(drop);
        EXPECT_EQ(judge(parts, allBut(parts.size(), drop)), Verdict::Incomplete);
    }
}

TEST(PartTally, RepeatedOrReorderedPartsAreNeverWhole) {
    const std::vector<Part> parts = partsOf(kShapes[0], 5);
    std::vector<size_t> twice = allBut(parts.size(), parts.size());
    twice.insert(twice.begin() + 2, 2);
    EXPECT_NE(judge(parts, twice), Verdict::Whole);
    EXPECT_NE(judge(parts, {0, 1, 2, 4, 3}), Verdict::Whole);
}

TEST(PartTally, BuffersUsedBeforeAreNeverLost) {
    struct Case {
        const char *name;
        int reused;   // allocation the buffer kept
        int objects;
        Verdict whole;
    } cases[] = {
        // a first part without objects, of an allocation nobody knows
        {"kept 40000 bytes, several parts", 40000, 100, Verdict::Unjudged},
        {"kept 40000 bytes, no object", 40000, 0, Verdict::Unjudged},
        // a smaller one grows to the length a fresh one has, or one step off
        {"kept 10496 bytes, several parts", 10000, 100, Verdict::Whole},
        {"kept 19968 bytes, several parts", 19500, 100, Verdict::Whole},
        {"kept 10496 bytes, one part", 10000, 3, Verdict::Unjudged},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MsgHeader msg = shapedMessage(kShapes[0], c.objects);
        const std::vector<Part> parts = encodeParts(msg, c.reused);
        help_delMsg(&msg, 1);
        EXPECT_EQ(judge(parts, allBut(parts.size(), parts.size())), c.whole);
    }
    // a message in one buffer however large (the encoder without a request),
    // then a small one in the same buffer: "MsgSize" is the old allocation
    MsgHeader large = shapedMessage(kShapes[0], 80);
    MsgHeader small = shapedMessage(kShapes[0], 2);
    blob_buf buf{};
    vyn::codec::objListToBlob(&buf, large, nullptr, nullptr);
    vyn::codec::objListToBlob(&buf, small, nullptr, nullptr);
    vyn::bus::PartTally tally;
    tally.add(buf.head);
    EXPECT_EQ(tally.verdict(), Verdict::Unjudged);
    EXPECT_GT(tally.announced(), tally.bytes() + 20000);
    blob_buf_free(&buf);
    help_delMsg(&large, 1);
    help_delMsg(&small, 1);
}

// The pieces of a polling message (no "MsgSize"), as a handler sends them.
std::vector<Part> polldParts(int objects, int timers) {
    MsgHeader msg = shapedMessage(kShapes[0], objects);
    TimeInfo *list = help_createTimerList();
    for (int i = 0; i < timers; ++i) {
        TimeInfo t{};
        t.unRequest_type = 1;
        help_addTimerList(list, &t);
    }
    std::vector<Part> parts;
    blob_buf buf{};
    auto keep = [&](blob_buf *b) {
        parts.push_back(vyn::test::rootBytes(*b));
        return vyn::codec::PartAction::Sent;
    };
    EXPECT_EQ(vyn::polld::encodePolld(&buf, msg, *list, keep), vyn::codec::Encoded::Complete);
    parts.push_back(vyn::test::rootBytes(buf));
    blob_buf_free(&buf);
    help_delTimerList(&list);
    help_delMsg(&msg, 1);
    return parts;
}

TEST(PartTally, PollingMessagesAndOtherAnswersAreNeverLost) {
    struct Case {
        const char *name;
        std::vector<Part> parts;
        Verdict verdict;
    } cases[] = {
        {"polling header alone", polldParts(0, 0), Verdict::Unjudged},
        {"polling, one piece", polldParts(3, 0), Verdict::Unjudged},
        {"polling with timers, several pieces", polldParts(100, 1000), Verdict::Unjudged},
        {"polling without timers, several pieces", polldParts(100, 0), Verdict::Unjudged},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.parts.size() > 1) {
            EXPECT_LT(vyn::bus::partAllocation(
                          reinterpret_cast<const blob_attr *>(c.parts.back().data())),
                      static_cast<uint64_t>(VYN_PART_THRESHOLD));
        }
        EXPECT_EQ(judge(c.parts, allBut(c.parts.size(), c.parts.size())), c.verdict);
    }
    // a status reply is no part of a message
    blob_buf status{};
    help_RetStBlobMsg(&status, 1);
    vyn::bus::PartTally tally;
    tally.add(status.head);
    EXPECT_EQ(tally.verdict(), Verdict::Whole);
    EXPECT_EQ(tally.parts(), 0u);
    blob_buf_free(&status);
}

TEST(PartTally, PartsWithoutTheirLastAtTheThresholdAreLost) {
    const std::vector<Part> parts = partsOf(kShapes[0], 4);
    EXPECT_EQ(judge(parts, {0, 1, 2}), Verdict::Incomplete);
    EXPECT_EQ(judge(parts, {0}), Verdict::Incomplete);
    // a polling message whose last piece went past the threshold with its
    // last object has these bytes too when it carries no timer: the format
    // says the last part carries "MsgSize", so they count as lost
    std::vector<Part> polld = polldParts(100, 0);
    polld.pop_back();
    EXPECT_EQ(judge(polld, allBut(polld.size(), polld.size())), Verdict::Incomplete);
}

TEST(PartTally, ASenderThatCountsOtherwiseIsNotJudged) {
    // "MsgSize" as the bytes written instead of the allocations
    MsgHeader msg = shapedMessage(kShapes[0], 100);
    std::vector<Part> parts = encodeParts(msg);
    help_delMsg(&msg, 1);
    uint32_t used = 0;
    for (const Part &p : parts)
        used += static_cast<uint32_t>(p.size());
    Part &last = parts.back();
    const uint32_t be = cpu_to_be32(used);
    std::memcpy(last.data() + last.size() - 4, &be, 4);
    EXPECT_EQ(judge(parts, allBut(parts.size(), parts.size())), Verdict::Unjudged);
}

}  // namespace
