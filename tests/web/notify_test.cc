// The notify codec: the message it writes, and what the decoder makes of
// any sequence of attributes (numbers by type, strings paired by order,
// texts cut, malformed input ending the walk).
#include <gtest/gtest.h>

#include <cstring>

#include <regex>

#include "test_support.h"
#include "web_test_util.h"

namespace vyn::test {
namespace {

// Encodes notify records and decodes them back, with most tests holding one direction to fixed
// expectations. encodeNotify returns the whole root as bytes; dropping the first 4 and wrapping
// the rest with Blob::raw gives the decoder its input. Decode tests describe their input as Attr
// values that build turns into a blob, or as raw hex for malformed attributes. decodeNotify starts
// from a given id and type, so a field the message does not set keeps a recognisable value.
// Decoding puts a new list into the record, which the test then frees.
std::string encodeNotify(uint32_t id, uint8_t type, ParamList *head) {
    NotifyList list{id, type, head};
    blob_buf buf{};
    EXPECT_EQ(help_notifyListToBlob(&buf, &list), 0);
    const std::vector<uint8_t> bytes = rootBytes(buf);
    blob_buf_free(&buf);
    return std::string(bytes.begin(), bytes.end());
}

// Lets expected and malformed messages be written as spaced hex pairs and compared or joined as
// strings, NUL bytes included.
std::string hexBytes(const std::string &hex) {
    const std::vector<uint8_t> b = fromHex(hex);
    return std::string(b.begin(), b.end());
}

// Decodes into a fresh record; the caller frees list.ParamListHead.
NotifyList decodeNotify(const Blob &blob, uint32_t id = 0, uint8_t type = 0) {
    // The head starts as null, so a list found afterwards was made by the decoder.
    NotifyList list{id, type, nullptr};
    EXPECT_EQ(help_blobToNotifyList(blob.attr(), &list), 0);
    return list;
}

// The lengths add up as follows: "nid" is 4 + 8 (padded name) + 4 = 16, "type" is 4 + 8 + 1 = 13,
// padded to 16 but recorded as 0x0d, and the root is 4 + 16 + 16 = 36, which is 0x24.
TEST(NotifyEncode, EmptyListIsIdAndTypeOnly) {
    // "nid" INT32 then "type" INT8 (one payload byte), nothing else.
    const std::string expected = hexBytes(
        "02 00 00 24  85 00 00 10 00 03 6e 69 64 00 00 00 ff ff ff ff"
        "  87 00 00 0d 00 04 74 79 70 65 00 00 ff 00 00 00");
    ParamList *head = makeParams({});
    EXPECT_EQ(encodeNotify(0xffffffff, 255, head), expected);
    help_delParam(head, HELP_DELPARAM_ALL);
    // No list at all, and a zero-filled head that was never linked, are empty too.
    EXPECT_EQ(encodeNotify(0xffffffff, 255, nullptr), expected);
    // Its link pointers are null rather than pointing at itself, so a plain list walk would follow
    // a null pointer; the encoder has to treat this as the end.
    ParamList zero{};
    EXPECT_EQ(encodeNotify(0xffffffff, 255, &zero), expected);
}

// The 9 and 3 given to makeParams do not travel, and the decoded entries carry 0 for both. An
// empty value survives the trip, unlike an empty name, which makes the decoder drop the pair.
TEST(NotifyEncode, PairsInListOrderAndBackWithIdAndFlagZero) {
    ParamList *head = makeParams({{"message", "ready"}, {"detail", ""}}, 9, 3);
    Blob blob = Blob::raw(encodeNotify(7, 2, head).substr(4));
    help_delParam(head, HELP_DELPARAM_ALL);

    NotifyList back = decodeNotify(blob);
    EXPECT_EQ(back.NotifyId, 7u);
    EXPECT_EQ(back.NotifyType, 2u);
    EXPECT_EQ(paramsOf(back.ParamListHead),
              (std::vector<Param>{{"message", "ready", 0, 0}, {"detail", "", 0, 0}}));
    help_delParam(back.ParamListHead, HELP_DELPARAM_ALL);
}

// The fields are filled to their last byte, so the encoder must stop at the width by itself. The
// 255 and 1023 characters seen after decoding are also the decoder's own limits.
TEST(NotifyEncode, FieldsWithoutTerminatorAreCutToTheirWidth) {
    ParamList *head = makeParams({});
    ParamList *p = help_paramListOnly(head, "x", 0, "y", 0);
    std::memset(p->ParamName, 'n', sizeof p->ParamName);
    std::memset(p->ParamValue, 'v', sizeof p->ParamValue);
    Blob blob = Blob::raw(encodeNotify(1, 1, head).substr(4));
    help_delParam(head, HELP_DELPARAM_ALL);
    NotifyList back = decodeNotify(blob);
    EXPECT_EQ(paramsOf(back.ParamListHead),
              (std::vector<Param>{{std::string(255, 'n'), std::string(1023, 'v'), 0, 0}}));
    help_delParam(back.ParamListHead, HELP_DELPARAM_ALL);
}

// The result is 0 here too, so it does not tell a caller whether a message was written; the null
// root does.
TEST(NotifyEncode, ABufferWithoutMemoryStaysWithoutARoot) {
    ParamList *head = makeParams({{"message", "ready"}});
    NotifyList list{1, 1, head};
    blob_buf buf{};
    limitGrowth(buf, 0);
    EXPECT_EQ(help_notifyListToBlob(&buf, &list), 0);
    EXPECT_EQ(buf.head, nullptr);
    blob_buf_free(&buf);
    help_delParam(head, HELP_DELPARAM_ALL);
}

// One attribute of a decode case: a string, an integer of a width, or a
// table holding a string.
struct Attr {
    // number is 64 bits wide to hold the largest kind, and build narrows it to the width that kind
    // selects. Strings and tables use text instead.
    enum Kind { Str, I8, I16, I32, I64, Table } kind;
    std::string key;
    std::string text;
    uint64_t number;
};
Attr str(std::string key, std::string text) { return {Attr::Str, std::move(key), std::move(text), 0}; }
Attr num(Attr::Kind k, std::string key, uint64_t v) { return {k, std::move(key), "", v}; }

Blob build(const std::vector<Attr> &attrs) {
    return Blob([&](blob_buf *b) {
        for (const Attr &a : attrs) {
            switch (a.kind) {
                case Attr::Str: blobmsg_add_string(b, a.key.c_str(), a.text.c_str()); break;
                case Attr::I8: blobmsg_add_u8(b, a.key.c_str(), static_cast<uint8_t>(a.number)); break;
                case Attr::I16: blobmsg_add_u16(b, a.key.c_str(), static_cast<uint16_t>(a.number)); break;
                case Attr::I32: blobmsg_add_u32(b, a.key.c_str(), static_cast<uint32_t>(a.number)); break;
                case Attr::I64: blobmsg_add_u64(b, a.key.c_str(), a.number); break;
                case Attr::Table: {
                    void *t = blobmsg_open_table(b, a.key.c_str());
                    // The table holds a complete pair. A decoder that descended into it would
                    // report one more parameter, and the case would fail.
                    blobmsg_add_string(b, "pn", a.text.c_str());
                    blobmsg_add_string(b, "pv", a.text.c_str());
                    blobmsg_close_table(b, t);
                    break;
                }
            }
        }
    });
}

// Keys play no part: an INT32 sets the id, an INT8 the type, and strings alternate between name
// and value. The record starts at 100 and 200, so those numbers in a row mean the field was not
// set. In the empty-name row both strings of the pair are used up; dropping the name alone would
// pair "lost" with "n".
TEST(NotifyDecode, NumbersByTypeAndStringsByOrder) {
    struct Case {
        const char *what;
        std::vector<Attr> attrs;
        uint32_t id;
        uint8_t type;
        Pairs pairs;
    };
    const Case cases[] = {
        {"three strings: the third has no partner",
         {num(Attr::I32, "nid", 1), num(Attr::I8, "type", 2), str("pn", "a"), str("pv", "1"), str("pn", "b")},
         1, 2, {{"a", "1"}}},
        {"an empty name drops its pair; the strings after it pair afresh",
         {str("pn", ""), str("pv", "lost"), str("pn", "n"), str("pv", "v")}, 100, 200, {{"n", "v"}}},
        {"no 8-bit integer keeps the type; the later 32-bit integer wins",
         {num(Attr::I32, "nid", 5), num(Attr::I32, "nid", 6)}, 6, 200, {}},
        {"other keys decode the same",
         {num(Attr::I32, "zz", 11), num(Attr::I8, "", 12), str("name?", "k"), str("", "v")}, 11, 12, {{"k", "v"}}},
        {"other types are ignored, tables with what they hold",
         {num(Attr::I16, "nid", 9), num(Attr::I64, "nid", 9), {Attr::Table, "t", "inner", 0},
          str("pn", "k"), str("pv", "v")},
         100, 200, {{"k", "v"}}},
        {"names cut to 255 bytes, values to 1023",
         {str("pn", std::string(300, 'n')), str("pv", std::string(2000, 'v'))}, 100, 200,
         {{std::string(255, 'n'), std::string(1023, 'v')}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Blob blob = build(c.attrs);
        NotifyList list = decodeNotify(blob, 100, 200);
        EXPECT_EQ(list.NotifyId, c.id);
        EXPECT_EQ(list.NotifyType, c.type);
        std::vector<Param> expected;
        for (const auto &p : c.pairs)
            expected.push_back({p.first, p.second, 0, 0});
        EXPECT_EQ(paramsOf(list.ParamListHead), expected);
        help_delParam(list.ParamListHead, HELP_DELPARAM_ALL);
    }
}

// The bad attribute claims 0x100 = 256 bytes, while 44 remain: its own 12 and the 32 of the pair
// after it. Its end is unknown, so there is no place to resume from, and the b pair must not
// appear.
TEST(NotifyDecode, MalformedAttributeEndsTheWalkKeepingWhatCameBefore) {
    Blob good = build({str("pn", "a"), str("pv", "1")});
    std::string payload = good.bytes().substr(4);
    // An attribute whose length runs past the end, then a pair that is not read.
    payload += hexBytes("83 00 01 00 00 02 70 6e 00 00 00 00");
    payload += build({str("pn", "b"), str("pv", "2")}).bytes().substr(4);
    Blob blob = Blob::raw(payload);
    NotifyList list = decodeNotify(blob);
    EXPECT_EQ(paramsOf(list.ParamListHead), (std::vector<Param>{{"a", "1", 0, 0}}));
    help_delParam(list.ParamListHead, HELP_DELPARAM_ALL);
}

// Each value's size is the recorded length less header and padded name: 15 - 12 gives "abc", 14 -
// 12 gives "xy". The INT32 has 2 bytes where it needs 4; reading on into the padding would give
// 0x12340000. Both short integers are ignored, so the preset 3 and 4 remain.
TEST(NotifyDecode, TextsWithoutTerminatorAndShortIntegersStayInBounds) {
    // "pn" STRING "abc" without its NUL; an INT32 with two payload bytes; an
    // INT8 without a payload byte.
    Blob blob = Blob::raw(hexBytes("83 00 00 0f 00 02 70 6e 00 00 00 00 61 62 63 00"
                                   "83 00 00 0e 00 02 70 76 00 00 00 00 78 79 00 00"
                                   "85 00 00 0e 00 03 6e 69 64 00 00 00 12 34 00 00"
                                   "87 00 00 08 00 01 74 00"));
    NotifyList list = decodeNotify(blob, 3, 4);
    EXPECT_EQ(list.NotifyId, 3u);
    EXPECT_EQ(list.NotifyType, 4u);
    EXPECT_EQ(paramsOf(list.ParamListHead), (std::vector<Param>{{"abc", "xy", 0, 0}}));
    help_delParam(list.ParamListHead, HELP_DELPARAM_ALL);
}

// The inner attribute carries a name ahead of its members, which the decoder must step over.
// Started at the name, the walk would take those bytes for an attribute header.
TEST(NotifyDecode, ANamedTableDecodesFromItsValue) {
    Blob blob([](blob_buf *b) {
        void *t = blobmsg_open_table(b, "inner");
        blobmsg_add_u32(b, "nid", 42);
        blobmsg_add_string(b, "pn", "k");
        blobmsg_add_string(b, "pv", "v");
        blobmsg_close_table(b, t);
    });
    auto *inner = static_cast<blob_attr *>(blob_data(blob.attr()));
    NotifyList list{};
    EXPECT_EQ(help_blobToNotifyList(inner, &list), 0);
    EXPECT_EQ(list.NotifyId, 42u);
    EXPECT_EQ(paramsOf(list.ParamListHead), (std::vector<Param>{{"k", "v", 0, 0}}));
    help_delParam(list.ParamListHead, HELP_DELPARAM_ALL);
}

// Decoding replaces the pointer without freeing or extending the list it pointed to. A caller
// reusing a record has to keep the old pointer and free that list itself, as done here for both.
TEST(NotifyDecode, TheEarlierListIsLeftAlone) {
    ParamList *earlier = makeParams({{"old", "1"}});
    NotifyList list{0, 0, earlier};
    Blob blob = build({str("pn", "new"), str("pv", "2")});
    EXPECT_EQ(help_blobToNotifyList(blob.attr(), &list), 0);
    EXPECT_NE(list.ParamListHead, earlier);
    EXPECT_EQ(paramsOf(earlier), (std::vector<Param>{{"old", "1", 0, 0}}));
    EXPECT_EQ(paramsOf(list.ParamListHead), (std::vector<Param>{{"new", "2", 0, 0}}));
    help_delParam(earlier, HELP_DELPARAM_ALL);
    help_delParam(list.ParamListHead, HELP_DELPARAM_ALL);
}

TEST(NotifyDecode, WithoutAHeadTheNumbersStillArriveAndNoPairIsKept) {
    Blob blob = build({num(Attr::I32, "nid", 8), num(Attr::I8, "type", 9), str("pn", "k"), str("pv", "v")});
    SyslogCapture log;
    // The head starts as a non-null address that is no list, so a decoder that left it in place,
    // or used it after the failed allocation, would be caught.
    NotifyList list{0, 0, reinterpret_cast<ParamList *>(&log)};  // replaced by NULL
    {
        // The inner scope ends the forced failure right after the decode, before the checks run.
        AllocFailure fail(1);
        EXPECT_EQ(help_blobToNotifyList(blob.attr(), &list), 0);
    }
    EXPECT_EQ(list.NotifyId, 8u);
    EXPECT_EQ(list.NotifyType, 9u);
    EXPECT_EQ(list.ParamListHead, nullptr);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].priority, LOG_CRIT);
    EXPECT_TRUE(std::regex_match(log.entries()[0].text,
                                 std::regex("libvynhelper\\{HELP_CREATE_PARAM, [0-9]+\\}: malloc failed\n")));
}

// Refusal looks like success by its result, so the checks are on what stayed untouched: no root in
// the buffer and no list made for the record.
TEST(NotifyCodec, NullArgumentsAreRefusedWithZero) {
    NotifyList list{};
    blob_buf buf{};
    Blob blob = build({});
    EXPECT_EQ(help_notifyListToBlob(nullptr, &list), 0);
    EXPECT_EQ(help_notifyListToBlob(&buf, nullptr), 0);
    EXPECT_EQ(buf.head, nullptr);
    EXPECT_EQ(help_blobToNotifyList(nullptr, &list), 0);
    EXPECT_EQ(list.ParamListHead, nullptr);
    EXPECT_EQ(help_blobToNotifyList(blob.attr(), nullptr), 0);
}

}  // namespace
}  // namespace vyn::test
