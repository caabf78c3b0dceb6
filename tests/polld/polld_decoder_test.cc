// The polling decoder: objects, parameters and timers in item order, the
// timer state machine's name rules, what it ignores or only logs, and
// hostile input (truncation, long texts, deep nesting, a "so" of another
// flavour, leftovers of a truncated message).
#include <gtest/gtest.h>

#include <regex>

#include "blob_builder.h"
#include "polld_test_support.h"

namespace vyn::test {
namespace {

// Blobs go through help_blobToObjListPolld into a Decoded, whose header fields, shape() text and
// timer entries the tests then read. A Decoded owns its message and its timer list, so two decodes
// in one test share no output. MainOper and Owner start at zero, which tells a decoded header from
// an untouched one. The log level is global: tests that expect info lines raise it to 6 before
// decoding, and the fixture puts it back to 5. A SyslogCapture must exist before the call whose
// lines it counts.
struct Decoded {
    ValueMessage m{4, 0, 0, 0};
    TimerList timers;

    Decoded() { m.msg.MainOper = m.msg.Owner = 0; }
    int decode(blob_attr *attr) { return help_blobToObjListPolld(attr, &m.msg, timers.head()); }

    // "name(sid,oid,oo,of)[pn=pv#id/flag ...]" per object.
    std::string shape() {
        std::string s;
        for (ObjList *o : m.objects()) {
            s += std::string(o->ObjName) + "(" + std::to_string(o->Sid) + "," + std::to_string(o->Oid) +
                 "," + std::to_string(o->ObjOper) + "," + std::to_string(o->ObjFlag) + ")[";
            // The last parameter is followed by a space too, so one parameter reads "[p=v#1/0 ]"
            // and none reads "[]".
            for (ParamList *p : ValueMessage::params(o))
                s += std::string(p->ParamName) + "=" + p->ParamValue + "#" + std::to_string(p->ParamId) +
                     "/" + std::to_string(p->ParamFlag) + " ";
            s += "]";
        }
        return s;
    }
};

class PolldDecoder : public ::testing::Test {
  protected:
    void TearDown() override { unlibvynhelperLogLevel = 5; }
};

TEST_F(PolldDecoder, EncodedMessageDecodesBackWithItsTimers) {
    // fillMix has four items (a1, a2, B and c1), so these counts put timers after none, the first
    // two and all of them. A fifth timer would not be carried, and the two lists would differ.
    for (size_t n : {0u, 2u, 4u}) {
        SCOPED_TRACE(n);
        ValueMessage m(4, 7, 9, -3);
        fillMix(m);
        TimerList list;
        for (uint32_t i = 0; i < n; ++i)
            list.add(i + 1, i + 5, 0xfffffff0u + i);
        blob_buf buf{};
        help_objListToBlobPolld(&buf, &m.msg, nullptr, nullptr, list.head());
        Decoded d;
        unlibvynhelperLogLevel = 7;  // a full trace must not disturb anything
        EXPECT_EQ(d.decode(buf.head), 0);
        unlibvynhelperLogLevel = 5;
        // The blob is released before the checks, so names, values and timers must have been
        // copied out of it and not point into it.
        blob_buf_free(&buf);
        EXPECT_EQ(d.m.msg.MainOper, 7u);
        EXPECT_EQ(d.m.msg.SubOper, 4u);
        EXPECT_EQ(d.m.msg.Owner, 9u);
        EXPECT_EQ(d.m.msg.ReservdFlag, -3);
        EXPECT_EQ(d.m.msg.MsgSize, 0u);
        EXPECT_EQ(d.shape(), "A.(1,1,0,0)[a1=x#1/0 a2=y#2/0 ]B.(2,2,0,0)[]C.(3,3,0,0)[c1=z#3/0 ]");
        EXPECT_EQ(d.timers.entries(), list.entries());
    }
}

// After a parameter, "rt" alone starts a timer and the next two integers are taken by position:
// "rt", "x", "y" with 11, 22, 33 gives {11, 22, 33}. After an object without parameters all three
// names must fit, so "rt", "xx", "to" gives none.
TEST_F(PolldDecoder, TimerNamesAreCheckedAfterAnObjectButOnlyRtAfterAParameter) {
    struct Case {
        const char *what;
        std::vector<const char *> names;  // three INT32 after the item
        bool afterParam;
        size_t entries;
    } cases[] = {
        {"param, rt and two other names", {"rt", "x", "y"}, true, 1},
        {"param, first name not rt", {"xx", "oc", "to"}, true, 0},
        {"object, rt then not oc", {"rt", "xx", "to"}, false, 0},
        {"object, rt oc then not to", {"rt", "oc", "xx"}, false, 0},
        {"object, all three", {"rt", "oc", "to"}, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Blob b;
        b.header(1, 4, 4, 0).valueObject("O.", 1, 1, 0, 0);
        if (c.afterParam)
            b.valueParam("p", 1, "v", 0);
        b.u32(c.names[0], 11).u32(c.names[1], 22).u32(c.names[2], 33).close();
        Decoded d;
        d.decode(b.root());
        const auto e = d.timers.entries();
        ASSERT_EQ(e.size(), c.entries);
        if (c.entries == 1) {
            EXPECT_EQ(e[0], (Timer{11, 22, 33}));
        }
    }
}

// The extra attributes stand before the object, between the object and its parameter, and after
// the table. The parameter must still find its object.
TEST_F(PolldDecoder, MsgSizeAndUnknownTypesChangeNothing) {
    Blob b;
    b.header(1, 4, 4, 0).u32("MsgSize", 512).valueObject("O.", 1, 1, 0, 0);
    blobmsg_add_double(&b.buf(), "d", 1.5);
    b.valueParam("p", 1, "v", 0).close().u32("MsgSize", 1024);
    Decoded d;
    d.decode(b.root());
    EXPECT_EQ(d.m.msg.MsgSize, 0u);
    EXPECT_EQ(d.shape(), "O.(1,1,0,0)[p=v#1/0 ]");
}

TEST_F(PolldDecoder, Int8AndInt64AreOnlyLoggedAtInfo) {
    Blob b;
    // 200 must be printed unsigned, not as -56. The 64-bit value is 81985529216486895 in decimal,
    // which does not fit in 32 bits.
    b.header(1, 4, 4, 0).u8("b", 200).u64("q", 0x123456789abcdefull).valueObject("O.", 1, 1, 0, 0)
        .u8("b", 7).close();
    Decoded d;
    unlibvynhelperLogLevel = 6;
    SyslogCapture sys;
    d.decode(b.root());
    const auto info = logTexts(sys, LOG_INFO);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_TRUE(std::regex_match(info[0], std::regex("libvynhelper\\{help_fillTableValuePolld, [0-9]+\\}:200\n")));
    EXPECT_TRUE(std::regex_match(info[1], std::regex("libvynhelper\\{help_fillTableValuePolld, [0-9]+\\}:81985529216486895\n")));
    EXPECT_TRUE(std::regex_match(info[2], std::regex("libvynhelper\\{help_fillTableValuePolld, [0-9]+\\}:7\n")));
    EXPECT_EQ(d.shape(), "O.(1,1,0,0)[]");
}

// The SubOper already in the record decides here, not the 4 in the blob. With 8 the decoder logs
// one info line, returns 0 and leaves even the header alone: MainOper stays 0 although the blob
// says 1.
TEST_F(PolldDecoder, RecordWithoutValueBitsDecodesNothing) {
    Blob b;
    b.header(1, 4, 4, 0).valueObject("O.", 1, 1, 0, 0).timer(1, 2, 3).close();
    Decoded d;
    // Set after construction, when the list already exists in the value flavour. The destructor of
    // ValueMessage puts a value SubOper back before it releases the list.
    d.m.msg.SubOper = 8;
    unlibvynhelperLogLevel = 6;
    SyslogCapture sys;
    EXPECT_EQ(d.decode(b.root()), 0);
    EXPECT_EQ(d.m.msg.MainOper, 0u);
    EXPECT_EQ(d.m.msg.SubOper, 8u);
    EXPECT_EQ(d.shape(), "");
    EXPECT_TRUE(d.timers.entries().empty());
    const auto info = logTexts(sys, LOG_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_TRUE(std::regex_match(info[0], std::regex(
        "libvynhelper\\{help_blobToObjListPolld, [0-9]+\\}:Message header created with wrong sub "
        "operation, ideally should not reach here...\n")));
}

TEST_F(PolldDecoder, SubOperOfAnotherFlavourIsNotStored) {
    Blob b;
    // The head is spelled out by hand with 8 as "so". That one value is refused with an error
    // line; the other members of "Mgh" are still stored.
    b.u32("objflag", 8).open("Mgh").u32("mo", 1).u32("so", 8).u32("ow", 2).u32("rf", 3).close()
        .valueObject("O.", 1, 1, 0, 0).close();
    Decoded d;
    SyslogCapture sys;
    d.decode(b.root());
    EXPECT_EQ(d.m.msg.SubOper, 4u);  // the list stays readable in the flavour SubOper selects
    EXPECT_EQ(d.m.msg.MainOper, 1u);
    EXPECT_EQ(d.m.msg.Owner, 2u);
    EXPECT_EQ(d.m.msg.ReservdFlag, 3);
    EXPECT_EQ(logTexts(sys, LOG_ERR).size(), 1u);
    // Another value-flavour SubOper is stored.
    Blob b2;
    b2.header(1, 0x100, 2, 3);
    Decoded d2;
    d2.decode(b2.root());
    EXPECT_EQ(d2.m.msg.SubOper, 0x100u);
}

TEST_F(PolldDecoder, TruncatedLastAttributeIsNotDecoded) {
    Blob b;
    b.header(1, 4, 4, 0).valueObject("O.", 1, 1, 0, 0).valueParam("p", 1, "v", 0).timer(1, 2, 3).close();
    std::vector<uint8_t> bytes = rootBytes(b.buf());
    // Make the object table claim 8 bytes more than the message holds.
    blob_attr *root = reinterpret_cast<blob_attr *>(bytes.data());
    blob_attr *last = nullptr;
    blob_attr *a;
    size_t rem;
    // The walk stays on the top level, so last ends at the table of "O.".
    blobmsg_for_each_attr(a, root, rem) last = a;
    ASSERT_NE(last, nullptr);
    // id_len is big-endian and holds the length in its low 24 bits. Converting, adding 8 and
    // converting back raises the length and leaves the id bits alone. The root keeps its old
    // length, so the table now runs past the end of the message.
    last->id_len = cpu_to_be32(be32_to_cpu(last->id_len) + 8);
    Decoded d;
    d.decode(root);
    EXPECT_EQ(d.m.msg.MainOper, 1u);  // "Mgh" before it is decoded
    EXPECT_EQ(d.shape(), "");
    EXPECT_TRUE(d.timers.entries().empty());
}

// Both names keep 255 of 300 characters and the value 1023 of 1100. The fields are compared as C
// strings, so a terminator must follow the cut text.
TEST_F(PolldDecoder, TextsAreCutToTheirFields) {
    Blob b;
    b.header(1, 4, 4, 0).valueObject(std::string(300, 'o').c_str(), 1, 1, 0, 0)
        .valueParam(std::string(300, 'n'), 1, std::string(1100, 'v'), 0).close();
    Decoded d;
    d.decode(b.root());
    auto objs = d.m.objects();
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(std::string(objs[0]->ObjName), std::string(255, 'o'));
    auto ps = ValueMessage::params(objs[0]);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(std::string(ps[0]->ParamName), std::string(255, 'n'));
    EXPECT_EQ(std::string(ps[0]->ParamValue), std::string(1023, 'v'));
}

TEST_F(PolldDecoder, UnterminatedStringIsReadWithinItsAttribute) {
    Blob b;
    b.header(1, 4, 4, 0).valueObject("O.", 1, 1, 0, 0).str("pn", "name").u16("pi", 1);
    // The attribute holds exactly four bytes and "pf" follows directly, so a reader that looks for
    // a NUL would run on into it. The attribute's length has to bound the copy.
    blobmsg_add_field(&b.buf(), BLOBMSG_TYPE_STRING, "pv", "abcd", 4);  // no NUL
    b.u32("pf", 0).close();
    Decoded d;
    d.decode(b.root());
    EXPECT_EQ(d.shape(), "O.(1,1,0,0)[name=abcd#1/0 ]");
}

TEST_F(PolldDecoder, ObjectOutsideAnyTableHasAnEmptyName) {
    Blob b;
    // The object's members stand at the top level, where there is no table to take a name from.
    // The object is still made, and the parameter joins it.
    b.header(1, 4, 4, 0).u16("sid", 5).u16("oid", 6).u32("oo", 7).u32("of", 8).valueParam("p", 1, "v", 2);
    Decoded d;
    d.decode(b.root());
    EXPECT_EQ(d.shape(), "(5,6,7,8)[p=v#1/2 ]");
}

// The object below 40 tables must not appear, so the descent stops before that depth. "Shallow."
// comes later in the same message and shows that giving up on one branch does not end the
// decoding.
TEST_F(PolldDecoder, DeepNestingIsBoundedAndShallowTablesStillDecode) {
    Blob b;
    b.header(1, 4, 4, 0);
    for (int i = 0; i < 40; ++i)
        b.open("deep");
    b.u16("sid", 1).u16("oid", 1).u32("oo", 0).u32("of", 0);
    // Closes as many tables as were opened; one left open would take "Shallow." into the nested
    // part.
    for (int i = 0; i < 40; ++i)
        b.close();
    b.valueObject("Shallow.", 2, 2, 0, 0).valueParam("p", 1, "v", 0).timer(1, 2, 3).close();
    Decoded d;
    d.decode(b.root());
    EXPECT_EQ(d.shape(), "Shallow.(2,2,0,0)[p=v#1/0 ]");
    EXPECT_EQ(d.timers.entries(), (std::vector<Timer>{{1, 2, 3}}));
}

TEST_F(PolldDecoder, ParameterOfALevelWithoutObjectIsDropped) {
    // The inner table makes its own object; the parameter after it belongs
    // to the outer table, which has none.
    Blob b;
    b.header(1, 4, 4, 0).open("Outer.").valueObject("Inner.", 1, 1, 0, 0).close()
        .valueParam("p", 1, "v", 0).close();
    Decoded d;
    SyslogCapture sys;
    d.decode(b.root());
    // If the decoder simply used the last object made, p would show up inside the brackets of
    // "Inner.".
    EXPECT_EQ(d.shape(), "Inner.(1,1,0,0)[]");
    const auto err = logTexts(sys, LOG_ERR);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_NE(err[0].find("Parameter p without object dropped"), std::string::npos) << err[0];
}

TEST_F(PolldDecoder, LeftoversOfATruncatedMessageDoNotReachTheNext) {
    // Messages cut inside a parameter's timer triple, after an object's
    // "oo", after a parameter's "pv", and inside "Mgh".
    auto cutAfterRt = [](Blob &b) { b.header(1, 4, 4, 0).valueObject("X.", 1, 1, 0, 0).valueParam("p", 1, "v", 0).u32("rt", 5); };
    auto cutAfterOo = [](Blob &b) { b.header(1, 4, 4, 0).open("X.").u16("sid", 1).u16("oid", 1).u32("oo", 0); };
    auto cutAfterPv = [](Blob &b) { b.header(1, 4, 4, 0).valueObject("X.", 1, 1, 0, 0).str("pn", "p").u16("pi", 1).str("pv", "v"); };
    auto cutInMgh = [](Blob &b) { b.u32("objflag", 4).open("Mgh").u32("mo", 1); };
    const std::vector<void (*)(Blob &)> cuts{cutAfterRt, cutAfterOo, cutAfterPv, cutInMgh};
    Blob good;
    good.header(9, 4, 8, 7).valueObject("A.", 1, 1, 0, 0).valueParam("a", 1, "x", 0).timer(1, 2, 3).close();
    // Decoded ahead of this test's cut messages, as the result to expect without their leftovers.
    Decoded fresh;
    fresh.decode(good.root());
    for (size_t i = 0; i < cuts.size(); ++i) {
        SCOPED_TRACE(i);
        Blob cut;
        cuts[i](cut);
        // first and next are separate records, so whatever crosses over must have been kept inside
        // the decoder. A kept "rt" of 5, for example, could shift or add a timer beside {1, 2, 3}.
        Decoded first;
        first.decode(cut.root());
        Decoded next;
        next.decode(good.root());
        EXPECT_EQ(next.shape(), fresh.shape());
        EXPECT_EQ(next.timers.entries(), fresh.timers.entries());
        EXPECT_EQ(next.m.msg.MainOper, 9u);
        EXPECT_EQ(next.m.msg.Owner, 8u);
    }
}

TEST_F(PolldDecoder, NullArgumentsDecodeNothing) {
    Blob b;
    b.header(1, 4, 4, 0).valueObject("O.", 1, 1, 0, 0).timer(1, 2, 3).close();
    Decoded d;
    SyslogCapture sys;
    EXPECT_EQ(help_blobToObjListPolld(nullptr, &d.m.msg, d.timers.head()), 0);
    EXPECT_EQ(help_blobToObjListPolld(b.root(), nullptr, d.timers.head()), 0);
    EXPECT_EQ(help_blobToObjListPolld(b.root(), &d.m.msg, nullptr), 0);
    // Zero-initialised, so ObjListHead is null. SubOper 4 is a value-flavour operation, which
    // leaves the absent list as the reason for the refusal.
    MsgHeader noList{};
    noList.SubOper = 4;
    EXPECT_EQ(help_blobToObjListPolld(b.root(), &noList, d.timers.head()), 0);
    EXPECT_EQ(noList.MainOper, 0u);
    EXPECT_EQ(logTexts(sys, LOG_ERR).size(), 4u);
    EXPECT_EQ(d.shape(), "");
    EXPECT_TRUE(d.timers.entries().empty());
}

}  // namespace
}  // namespace vyn::test
