// The decoder's state machine, its counters, and its handling of hostile input.
#include <gtest/gtest.h>

#include <regex>
#include <cstring>
#include <string>
#include <vector>

#include "libhelper.h"
#include "blob_builder.h"
#include "libvynhelper.h"
#include "test_support.h"

namespace {

using vyn::test::Blob;
using vyn::test::newMessage;
using vyn::test::SyslogCapture;

struct Decoded {
    MsgHeader msg;
    explicit Decoded(uint32_t subOper) : msg(newMessage(subOper, 0, 0, 0)) {
        msg.MainOper = msg.Owner = 0;
        msg.ReservdFlag = 0;
    }
    ~Decoded() { help_delMsg(&msg, 1); }
    std::vector<ObjList *> values() const {
        std::vector<ObjList *> out;
        ObjList *o;
        list_for_each_entry(o, &static_cast<ObjList *>(msg.ObjListHead)->ObjLink, ObjLink) out.push_back(o);
        return out;
    }
    static std::vector<ParamList *> params(ObjList *o) {
        std::vector<ParamList *> out;
        ParamList *p;
        list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) out.push_back(p);
        return out;
    }
};

void expectCountersCleared() {
    EXPECT_EQ(nMsgHeaderCount, 0);
    EXPECT_EQ(nObjParamCount, 0);
}

TEST(Decoder, SampleMessageDecodesInOrder) {
    Blob b;
    b.header(1, 4, 4, 1).valueObject("A.B.", 3, 7, 2, 0).valueParam("Enable", 1, "1", 0)
        .valueParam("Mode", 2, "x", 0).close().u32("MsgSize", 512);
    Decoded d(4);
    unlibvynhelperLogLevel = 7;  // the DEBUG trace must not disturb anything
    SyslogCapture sys;
    EXPECT_EQ(help_blobToObjList(b.root(), &d.msg), 0);
    unlibvynhelperLogLevel = 5;
    expectCountersCleared();
    EXPECT_EQ(d.msg.MainOper, 1u);
    EXPECT_EQ(d.msg.SubOper, 4u);
    EXPECT_EQ(d.msg.Owner, 4u);
    EXPECT_EQ(d.msg.ReservdFlag, 1);
    EXPECT_EQ(d.msg.MsgSize, 512u);
    auto objs = d.values();
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_STREQ(objs[0]->ObjName, "A.B.");
    EXPECT_EQ(objs[0]->Sid, 3);
    EXPECT_EQ(objs[0]->Oid, 7);
    EXPECT_EQ(objs[0]->ObjOper, 2u);
    auto ps = Decoded::params(objs[0]);
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_STREQ(ps[0]->ParamName, "Enable");
    EXPECT_EQ(ps[0]->ParamId, 1);
    EXPECT_STREQ(ps[0]->ParamValue, "1");
    EXPECT_STREQ(ps[1]->ParamName, "Mode");
    EXPECT_STREQ(ps[1]->ParamValue, "x");

    std::vector<std::string> trace;
    for (const auto &e : sys.entries())
        trace.push_back(e.text);
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_TRUE(std::regex_match(trace[0], std::regex("libvynhelper\\{help_fillTableValue, [0-9]+\\}:Msg Header\\[1:4:4:1\\]\n")));
    EXPECT_TRUE(std::regex_match(trace[1], std::regex("libvynhelper\\{help_fillTableValue, [0-9]+\\}: ObjList A.B.:3:7:2:0\n")));
    EXPECT_TRUE(std::regex_match(trace[2], std::regex("libvynhelper\\{help_fillTableValue, [0-9]+\\}: ParamList  Enable:1:1:0\n")));
}

TEST(Decoder, NoFlavourAddsNothing) {
    Blob b;
    b.header(1, 4, 4, 1).valueObject("A.", 1, 1, 1, 1).close().u32("MsgSize", 256);
    MsgHeader msg{};
    msg.SubOper = 0x20;
    EXPECT_EQ(help_blobToObjList(b.root(), &msg), 0);
    EXPECT_EQ(msg.MainOper, 0u);
    EXPECT_EQ(msg.MsgSize, 0u);
    expectCountersCleared();
}

TEST(Decoder, EmptyMessagesFillTheHeaderAndTheSize) {
    // The ACS flavour would take a top-level "MsgSize" arriving after a
    // complete header as a pending object field; it must count as the size.
    for (uint32_t sub : {0x4u, 0x8u, 0x10u}) {
        SCOPED_TRACE(sub);
        Blob b;
        b.header(2, sub, 3, -1).u32("MsgSize", 256);
        Decoded d(sub);
        help_blobToObjList(b.root(), &d.msg);
        EXPECT_EQ(d.msg.MainOper, 2u);
        EXPECT_EQ(d.msg.Owner, 3u);
        EXPECT_EQ(d.msg.ReservdFlag, -1);
        EXPECT_EQ(d.msg.MsgSize, 256u);
        EXPECT_EQ(vyn::test::countObjects(d.msg), 0u);
        expectCountersCleared();
    }
}

TEST(Decoder, AcsObjectsNeedTheHeaderTable) {
    auto acsBody = [](Blob &b) {
        b.open("Acs.").u32("oo", 1).u32("of", 2).str("pn", "n").str("pv", "v").u32("pf", 3).close();
    };
    Blob with, without;
    with.header(1, 0x10, 1, 1);
    acsBody(with);
    without.u32("objflag", 0x10);
    acsBody(without);
    Decoded a(0x10), b(0x10);
    help_blobToObjList(with.root(), &a.msg);
    help_blobToObjList(without.root(), &b.msg);
    EXPECT_EQ(vyn::test::countObjects(a.msg), 1u);
    EXPECT_EQ(vyn::test::countObjects(b.msg), 0u);

    // The value and attribute flavours decode objects without a header.
    Blob v;
    v.u32("objflag", 4).valueObject("V.", 1, 2, 3, 4).valueParam("p", 1, "x", 0).close();
    Decoded dv(4);
    help_blobToObjList(v.root(), &dv.msg);
    EXPECT_EQ(vyn::test::countObjects(dv.msg), 1u);
    Blob t;
    t.open("T.").str("wn", "rw").u32("fg", 1).close();
    Decoded dt(8);
    help_blobToObjList(t.root(), &dt.msg);
    EXPECT_EQ(vyn::test::countObjects(dt.msg), 1u);
}

TEST(Decoder, LongTextsAreCutToTheirFields) {
    const std::string name300(300, 'n');
    Blob b;
    b.header(1, 4, 1, 1).valueObject(name300.c_str(), 1, 1, 1, 1)
        .valueParam(name300, 1, std::string(2000, 'v'), 0).close();
    Decoded d(4);
    help_blobToObjList(b.root(), &d.msg);
    auto objs = d.values();
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(std::string(objs[0]->ObjName), std::string(255, 'n'));
    auto ps = Decoded::params(objs[0]);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(std::string(ps[0]->ParamName), std::string(255, 'n'));
    EXPECT_EQ(std::string(ps[0]->ParamValue), std::string(1023, 'v'));

    Blob a;
    a.open("A.").str("wn", std::string(200, 'w')).u32("fg", 1)
        .str("pn", "p").str("pr", std::string(100, 'r')).str("pw", "w").str("pvv", "").str("pv", "")
        .u32("pmiv", 1).u32("pmav", 2).u32("pmil", 3).u32("pmal", 4).u32("pf", 5).close();
    Decoded da(8);
    help_blobToObjList(a.root(), &da.msg);
    auto *o = list_first_entry(&static_cast<ObjAttrList *>(da.msg.ObjListHead)->ObjLink, ObjAttrList, ObjLink);
    EXPECT_EQ(std::string(o->ObjWn), std::string(127, 'w'));
    auto *p = list_first_entry(&o->ParamHead.ParamLink, ParamAttrList, ParamLink);
    EXPECT_EQ(std::string(p->ParamPr), std::string(63, 'r'));
    EXPECT_EQ(p->ParamMaxLen, 4);
    EXPECT_EQ(p->ParamFlag, 5u);
}

TEST(Decoder, UnusedIntegersArePrinted) {
    Blob b;
    b.header(1, 8, 1, 1).u8("flag", 200).u64("big", 0xffffffffffffffffull).u16("short", 0xfffe);
    Decoded d(8);  // the attribute flavour prints 16-bit integers too
    ::testing::internal::CaptureStdout();
    help_blobToObjList(b.root(), &d.msg);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "200\n18446744073709551615\n65534\n");

    Decoded v(4), acs(0x10);  // the value flavour uses them, ACS ignores them
    ::testing::internal::CaptureStdout();
    Blob s;
    s.u16("short", 5);
    help_blobToObjList(s.root(), &v.msg);
    help_blobToObjList(s.root(), &acs.msg);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Decoder, PartsGatherIntoOneHeader) {
    Blob p1, p2;
    p1.header(1, 4, 1, 1).valueObject("A.", 1, 1, 1, 1).close();
    p2.header(1, 4, 1, 1).valueObject("B.", 2, 2, 2, 2).close().u32("MsgSize", 20224 + 256);
    Decoded d(4);
    help_blobToObjList(p1.root(), &d.msg);
    help_blobToObjList(p2.root(), &d.msg);
    ASSERT_EQ(d.values().size(), 2u);
    EXPECT_STREQ(d.values()[1]->ObjName, "B.");
    EXPECT_EQ(d.msg.MsgSize, 20480u);
    // Decoding the same part again adds it again.
    help_blobToObjList(p2.root(), &d.msg);
    EXPECT_EQ(d.values().size(), 3u);
    EXPECT_EQ(d.msg.MsgSize, 40960u);
}

TEST(Decoder, HeaderSubOperOfAnotherFlavourIsNotStored) {
    // "objflag" says value, "so" says attribute: the list is of value
    // records, so SubOper must keep selecting the value flavour, or teardown
    // would read value records as attribute records.
    Blob b;
    b.u32("objflag", 4).open("Mgh").u32("mo", 1).u32("so", 8).u32("ow", 2).u32("rf", 3).close()
        .valueObject("A.", 1, 1, 1, 1).valueParam("p", 1, "v", 0).close();
    Decoded d(4);
    SyslogCapture sys;
    help_blobToObjList(b.root(), &d.msg);
    EXPECT_EQ(d.msg.SubOper, 4u);
    EXPECT_EQ(d.msg.MainOper, 1u);
    EXPECT_EQ(d.msg.Owner, 2u);
    EXPECT_EQ(d.values().size(), 1u);
    ASSERT_EQ(sys.entries().size(), 1u);
    EXPECT_EQ(sys.entries()[0].priority, LOG_ERR);

    // Another value-flavour SubOper is stored as sent.
    Blob same;
    same.header(1, 0x104, 1, 1);
    help_blobToObjList(same.root(), &d.msg);
    EXPECT_EQ(d.msg.SubOper, 0x104u);
}

TEST(Decoder, ParameterWithoutObjectIsDroppedAndLogged) {
    // Level2 creates an object and leaves the shared position at 4; back in
    // Level1, which has no object of its own, a parameter group arrives.
    Blob b;
    b.header(1, 4, 1, 1).open("Level1.")
        .valueObject("Level2.", 1, 1, 1, 1).close()
        .valueParam("orphan", 1, "v", 0)
        .close();
    SyslogCapture sys;
    Decoded d(4);
    help_blobToObjList(b.root(), &d.msg);
    ASSERT_EQ(d.values().size(), 1u);
    EXPECT_STREQ(d.values()[0]->ObjName, "Level2.");
    EXPECT_TRUE(Decoded::params(d.values()[0]).empty());
    ASSERT_EQ(sys.entries().size(), 1u);
    EXPECT_EQ(sys.entries()[0].priority, LOG_ERR);
    EXPECT_NE(sys.entries()[0].text.find("orphan"), std::string::npos);
    expectCountersCleared();
}

TEST(Decoder, DeepNestingIsBoundedAndDoesNotCrash) {
    Blob b;
    b.header(1, 4, 1, 1);
    for (int i = 0; i < 40; ++i)
        b.open(("L" + std::to_string(i)).c_str()).u16("sid", 1).u16("oid", 1).u32("oo", 1).u32("of", 1);
    for (int i = 0; i < 40; ++i)
        b.close();
    Decoded d(4);
    help_blobToObjList(b.root(), &d.msg);
    // Levels 1 .. 15 are walked; deeper tables are skipped.
    EXPECT_EQ(d.values().size(), 15u);
    expectCountersCleared();
}

// Raw bytes: a root table with the given payload.
std::vector<uint8_t> rootWith(const std::vector<uint8_t> &payload, size_t claimed = 0) {
    size_t len = 4 + (claimed ? claimed : payload.size());
    std::vector<uint8_t> out(4 + payload.size());
    out[0] = 0x02;
    out[1] = static_cast<uint8_t>(len >> 16);
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

TEST(Decoder, HostileInputIsWalkedWithinItsLengths) {
    using vyn::test::fromHex;
    // "Mgh" with four header words, then one attribute each, broken in turn.
    const std::string mgh =
        "82 00 00 4c 00 03 4d 67 68 00 00 00"
        " 85 00 00 10 00 02 6d 6f 00 00 00 00 00 00 00 01"
        " 85 00 00 10 00 02 73 6f 00 00 00 00 00 00 00 04"
        " 85 00 00 10 00 02 6f 77 00 00 00 00 00 00 00 04"
        " 85 00 00 10 00 02 72 66 00 00 00 00 00 00 00 01";
    struct Case {
        const char *what;
        std::string tail;
        uint32_t msgSize;
    } cases[] = {
        {"size attribute fits", " 85 00 00 14 00 07 4d 73 67 53 69 7a 65 00 00 00 00 00 01 00", 256},
        {"int32 with 2 value bytes", " 85 00 00 12 00 07 4d 73 67 53 69 7a 65 00 00 00 00 01 00 00", 0},
        {"length past the end", " 85 00 00 24 00 07 4d 73 67 53 69 7a 65 00 00 00 00 00 01 00", 0},
        {"length below a header", " 85 00 00 02 00 07 4d 73 67 53 69 7a 65 00 00 00 00 00 01 00", 0},
        {"name longer than the attribute", " 85 00 00 14 00 ff 4d 73 67 53 69 7a 65 00 00 00 00 00 01 00", 0},
        {"truncated header word", " 85 00", 0},
        {"zero length", " 00 00 00 00 00 00 00 00", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Copy into a buffer of exactly the claimed size so over-reads trap
        // under the sanitizers.
        std::vector<uint8_t> bytes = rootWith(fromHex(mgh + c.tail));
        auto *heap = static_cast<uint8_t *>(std::malloc(bytes.size()));
        std::memcpy(heap, bytes.data(), bytes.size());
        Decoded d(4);
        help_blobToObjList(reinterpret_cast<blob_attr *>(heap), &d.msg);
        EXPECT_EQ(d.msg.MainOper, 1u);
        EXPECT_EQ(d.msg.MsgSize, c.msgSize);
        expectCountersCleared();
        std::free(heap);
    }
}

TEST(Decoder, StringsWithoutTerminatorAreCopiedBounded) {
    // Object "O" with sid, oid, oo, of, then "pn" whose value "abc" has no NUL
    // inside its length, then pi, pv, pf.
    const std::string obj =
        "82 00 00 84 00 01 4f 00"
        " 86 00 00 0e 00 03 73 69 64 00 00 00 00 01 00 00"
        " 86 00 00 0e 00 03 6f 69 64 00 00 00 00 01 00 00"
        " 85 00 00 10 00 02 6f 6f 00 00 00 00 00 00 00 02"
        " 85 00 00 10 00 02 6f 66 00 00 00 00 00 00 00 03"
        " 83 00 00 0f 00 02 70 6e 00 00 00 00 61 62 63 00"
        " 86 00 00 0e 00 02 70 69 00 00 00 00 ff ff 00 00"
        " 83 00 00 0c 00 02 70 76 00 00 00 00"
        " 85 00 00 10 00 02 70 66 00 00 00 00 00 00 00 00";
    std::vector<uint8_t> bytes = rootWith(vyn::test::fromHex(obj));
    Decoded d(4);
    help_blobToObjList(reinterpret_cast<blob_attr *>(bytes.data()), &d.msg);
    ASSERT_EQ(d.values().size(), 1u);
    auto ps = Decoded::params(d.values()[0]);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_STREQ(ps[0]->ParamName, "abc");
    EXPECT_STREQ(ps[0]->ParamValue, "");  // an empty value without any byte
    EXPECT_EQ(ps[0]->ParamId, -1);
}

TEST(Decoder, FailedAllocationsDropRecordsWithoutCrashing) {
    Blob b;
    b.header(1, 4, 1, 1);
    for (int i = 0; i < 3; ++i)
        b.valueObject("O.", 1, 1, 1, 1).valueParam("p", 1, "v", 0).valueParam("q", 2, "w", 0).close();
    // Fail each allocation in turn: whatever fails, the rest decodes.
    for (int nth = 1; nth <= 9; ++nth) {
        SCOPED_TRACE(nth);
        Decoded d(4);
        SyslogCapture sys;
        {
            vyn::test::AllocFailure fail(nth);
            help_blobToObjList(b.root(), &d.msg);
        }
        size_t records = 0;
        for (ObjList *o : d.values())
            records += 1 + Decoded::params(o).size();
        EXPECT_LT(records, 9u);
        EXPECT_GE(records, 6u);
        expectCountersCleared();
    }
}

// Found by fuzzing: a table whose name field is "Mgh", a NUL and more bytes
// (name length 35). A C caller reads its name as "Mgh", so the decoder takes
// it as the header too; reading it as an object named "Mgh" made the message
// change on every decode/encode round.
TEST(Decoder, NameWithNulInsideReadsAsItsTextBeforeTheNul) {
    const std::vector<uint8_t> input = vyn::test::fromHex(
        "0200009c8200004c00034d676800ff298500001000026d6f0000000000000006"
        "850000100002736f0000000000000001850000100002000061100012ab740005"
        "850000100000000000000000007000108200004c00234d676800000085000010"
        "00026d6f0000000000000006850000100002736f000000000000000185000010"
        "00026f77000000000000000585000010000000000000000000707600");
    auto decode = [](const uint8_t *root, Decoded &d) {
        help_blobToObjList(reinterpret_cast<blob_attr *>(const_cast<uint8_t *>(root)), &d.msg);
        expectCountersCleared();
    };
    auto encode = [](Decoded &d) {
        blob_buf buf{};
        help_objListToBlob(&buf, &d.msg, nullptr, nullptr);
        std::vector<uint8_t> bytes = vyn::test::rootBytes(buf);
        blob_buf_free(&buf);
        return bytes;
    };

    Decoded first(0x10);
    decode(input.data(), first);
    // The second table restarts the header: its words "ow" 5 and "" 0 are
    // the first two header words (the 0 selects no flavour and is not stored).
    EXPECT_EQ(first.msg.MainOper, 5u);
    EXPECT_EQ(first.msg.SubOper, 0x10u);
    EXPECT_EQ(first.msg.Owner, 0xab740005u);
    EXPECT_EQ(first.msg.ReservdFlag, 0);
    EXPECT_EQ(first.msg.MsgSize, 0u);
    EXPECT_EQ(vyn::test::countObjects(first.msg), 0u);

    const std::vector<uint8_t> once = encode(first);
    Decoded second(0x10);
    decode(once.data(), second);
    EXPECT_EQ(second.msg.MainOper, first.msg.MainOper);
    EXPECT_EQ(second.msg.Owner, first.msg.Owner);
    EXPECT_EQ(second.msg.ReservdFlag, first.msg.ReservdFlag);
    EXPECT_EQ(encode(second), once);
}

TEST(Decoder, NullArgumentsAreRefused) {
    SyslogCapture sys;
    MsgHeader msg{};
    EXPECT_EQ(help_blobToObjList(nullptr, &msg), 0);
    Blob b;
    EXPECT_EQ(help_blobToObjList(b.root(), nullptr), 0);
    EXPECT_EQ(sys.entries().size(), 2u);
    expectCountersCleared();
}

}  // namespace
