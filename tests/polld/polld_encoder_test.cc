// The polling encoder against the message written out by hand: timers after
// each item by position, fewer or more timers than items, no "MsgSize",
// SubOper without value-flavour bits, the overload notice, NULL arguments.
#include <gtest/gtest.h>

#include <regex>

#include "polld_test_support.h"

namespace vyn::test {
namespace {

// A message and its timers are encoded twice, by help_objListToBlobPolld and by referencePolld,
// and the root bytes are compared as hex, which keeps a mismatch readable. The two helpers differ
// in that one call, and both copy the bytes out before they free the buffer. Tests that look at
// attribute names, stderr, a reused buffer or refused arguments call the encoder directly. There
// is no fixture here, so the test that raises the global log level lowers it again itself.
std::vector<uint8_t> encodePolld(ValueMessage &m, TimerList &timers) {
    blob_buf buf{};
    EXPECT_EQ(help_objListToBlobPolld(&buf, &m.msg, nullptr, nullptr, timers.head()), 0);
    std::vector<uint8_t> out = rootBytes(buf);
    blob_buf_free(&buf);
    return out;
}

std::vector<uint8_t> reference(ValueMessage &m, TimerList &timers) {
    blob_buf buf{};
    referencePolld(&buf, m, timers);
    std::vector<uint8_t> out = rootBytes(buf);
    blob_buf_free(&buf);
    return out;
}

// B counts as an item although it has no parameters. Three timers therefore follow a1, a2 and B
// and leave c1 without one, while with six the last two are not written.
TEST(PolldEncoder, TimersFollowTheirItemsByPosition) {
    // Items: a1, a2, B (no parameters), c1.
    for (size_t timers : {0u, 1u, 2u, 3u, 4u, 6u}) {
        SCOPED_TRACE(timers);
        ValueMessage m;
        fillMix(m);
        TimerList list;
        for (uint32_t i = 0; i < timers; ++i)
            list.add(i + 1, i + 5, i + 30);
        EXPECT_EQ(toHex(encodePolld(m, list)), toHex(reference(m, list)));
    }
}

TEST(PolldEncoder, EveryItemShapeAndFieldWidth) {
    ValueMessage m(0x40, 0xffffffffu, 0, -1);
    m.object("Empty.", 65535, 0, 0xffffffffu, 7);
    ObjList *o = m.object(std::string(300, 'n').c_str(), 2, 3, 4, 5);
    ValueMessage::param(o, "neg", -1, "", 0xffffffffu);
    ValueMessage::param(o, std::string(255, 'p').c_str(), -32768, std::string(1023, 'v').c_str());
    m.object("Last.");
    TimerList list;
    // The first description appends three equal timers and the second one more, which matches the
    // four items: "Empty.", the two parameters of the long-named object, and "Last.". The timer
    // with the largest request type thus follows "Last.".
    list.add(1, 2, 3, 3).add(0xffffffffu, 0, 1);
    EXPECT_EQ(toHex(encodePolld(m, list)), toHex(reference(m, list)));
}

TEST(PolldEncoder, NoMsgSizeAndOnlyTheHeadWithoutValueBits) {
    for (uint32_t sub : {0x8u, 0x10u, 0x20u, 0x0u, 0x4u}) {
        SCOPED_TRACE(sub);
        // ValueMessage builds its list in the value flavour whatever sub is, so objects exist in
        // all five cases and their absence from the blob is the encoder's choice.
        ValueMessage m(sub);
        fillMix(m);
        TimerList list;
        list.add(1, 1, 1);
        blob_buf buf{};
        help_objListToBlobPolld(&buf, &m.msg, nullptr, nullptr, list.head());
        std::vector<std::string> names;
        blob_attr *a;
        size_t rem;
        blobmsg_for_each_attr(a, buf.head, rem) names.push_back(blobmsg_name(a));
        blob_buf_free(&buf);
        const std::vector<std::string> headOnly{"objflag", "Mgh"};
        if (sub == 0x4u)
            EXPECT_EQ(names, (std::vector<std::string>{"objflag", "Mgh", "A.", "B.", "C."}));
        else
            EXPECT_EQ(names, headOnly);
        EXPECT_EQ(toHex(encodePolld(m, list)), toHex(reference(m, list)));
    }
}

TEST(PolldEncoder, ObjectWithoutParametersIsLoggedByName) {
    ValueMessage m;
    fillMix(m);
    TimerList list;
    unlibvynhelperLogLevel = 7;
    SyslogCapture sys;
    encodePolld(m, list);
    // Lowered before the first ASSERT, which could otherwise leave the test with the level still
    // at 7.
    unlibvynhelperLogLevel = 5;
    std::vector<std::string> lines;
    for (const SyslogEntry &e : sys.entries())
        if (e.priority == LOG_DEBUG)
            lines.push_back(e.text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(
        "libvynhelper\\{help_objListToBlobPolld, [0-9]+\\}:ParamList is NULL for requested object: B\\. \n")))
        << lines[0];
}

TEST(PolldEncoder, LargeMessageWithoutRequestStaysInOneBufferWithANoticePerObject) {
    ValueMessage m;
    fillValueMessage(m.msg, 80, 10);
    TimerList list;
    list.add(3, 2, 1, 500);
    std::vector<int> before;
    blob_buf ref{};
    referencePolld(&ref, m, list, &before);
    size_t notices = 0;
    for (int len : before)
        notices += len >= VYN_PART_THRESHOLD;
    // Both bounds keep the test meaningful: many objects must cause a notice, and at least one
    // must start early enough to cause none.
    ASSERT_GT(notices, 10u);
    ASSERT_LT(notices, before.size());

    ::testing::internal::CaptureStderr();
    blob_buf buf{};
    help_objListToBlobPolld(&buf, &m.msg, nullptr, nullptr, list.head());
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string want;
    for (size_t i = 0; i < notices; ++i)
        want += "Your Msg May Not Be Sent Due To Overload \n";
    EXPECT_EQ(err, want);
    EXPECT_EQ(toHex(rootBytes(buf)), toHex(rootBytes(ref)));
    blob_buf_free(&buf);
    blob_buf_free(&ref);
}

TEST(PolldEncoder, UsedBufferIsStartedAfresh) {
    ValueMessage m;
    fillMix(m);
    TimerList list;
    list.add(1, 2, 3);
    blob_buf buf{};
    blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
    // This attribute must be gone afterwards; if the encoder appended to the buffer, the bytes
    // would differ from the reference.
    blobmsg_add_string(&buf, "stale", "data");
    help_objListToBlobPolld(&buf, &m.msg, nullptr, nullptr, list.head());
    EXPECT_EQ(toHex(rootBytes(buf)), toHex(reference(m, list)));
    blob_buf_free(&buf);
}

TEST(PolldEncoder, NullArgumentsWriteNothing) {
    ValueMessage m;
    fillMix(m);
    TimerList list;
    SyslogCapture sys;
    blob_buf buf{};
    EXPECT_EQ(help_objListToBlobPolld(nullptr, &m.msg, nullptr, nullptr, list.head()), 0);
    EXPECT_EQ(help_objListToBlobPolld(&buf, nullptr, nullptr, nullptr, list.head()), 0);
    EXPECT_EQ(help_objListToBlobPolld(&buf, &m.msg, nullptr, nullptr, nullptr), 0);
    // Still null, so the calls with a missing message or timer list were refused before the buffer
    // was even initialised.
    EXPECT_EQ(buf.buf, nullptr);
    size_t errors = 0;
    for (const SyslogEntry &e : sys.entries())
        errors += e.priority == LOG_ERR;
    EXPECT_EQ(errors, 3u);
}

}  // namespace
}  // namespace vyn::test
