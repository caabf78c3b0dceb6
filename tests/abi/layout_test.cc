// Freezes the layout of the public records: field order, widths and offsets on
// this ABI, so a change that would break callers' compiled code fails here.
#include <gtest/gtest.h>

#include <cstddef>

#include "libvynhelper.h"

// Each use expands to two static_asserts, so a mismatch stops the build with a text such as
// "MsgHeader.MainOper offset". Both checks are needed: if the two-byte ParamId at 1280 grew to
// four bytes, ParamFlag would still sit at 1284 and only the width check would notice. The last
// assert has no semicolon, so the caller supplies it.
#define EXPECT_FIELD(Rec, member, offset, width)     \
    static_assert(offsetof(Rec, member) == (offset), #Rec "." #member " offset"); \
    static_assert(sizeof(Rec::member) == (width), #Rec "." #member " width")

#if __SIZEOF_POINTER__ == 8
// MsgSize ends at 20, but the eight-byte ObjListHead needs a multiple of eight, so four bytes of
// padding put it at 24 and the record ends at 32.
EXPECT_FIELD(MsgHeader, MainOper, 0, 4);
EXPECT_FIELD(MsgHeader, SubOper, 4, 4);
EXPECT_FIELD(MsgHeader, Owner, 8, 4);
EXPECT_FIELD(MsgHeader, ReservdFlag, 12, 4);
EXPECT_FIELD(MsgHeader, MsgSize, 16, 4);
EXPECT_FIELD(MsgHeader, ObjListHead, 24, 8);
static_assert(sizeof(MsgHeader) == 32, "MsgHeader size");

EXPECT_FIELD(ParamList, ParamName, 0, 256);
EXPECT_FIELD(ParamList, ParamValue, 256, 1024);
EXPECT_FIELD(ParamList, ParamId, 1280, 2);
EXPECT_FIELD(ParamList, ParamFlag, 1284, 4);
EXPECT_FIELD(ParamList, ParamLink, 1288, 16);
static_assert(sizeof(ParamList) == 1304, "ParamList size");

// ParamHead is a whole embedded record, not a pointer: its 1304 bytes match the ParamList size
// checked above, which puts ObjLink at 272 + 1304 = 1576. Growth of ParamList therefore breaks
// these lines too.
EXPECT_FIELD(ObjList, ObjName, 0, 256);
EXPECT_FIELD(ObjList, Sid, 256, 2);
EXPECT_FIELD(ObjList, Oid, 258, 2);
EXPECT_FIELD(ObjList, ObjOper, 260, 4);
EXPECT_FIELD(ObjList, ObjFlag, 264, 4);
EXPECT_FIELD(ObjList, ParamHead, 272, 1304);
EXPECT_FIELD(ObjList, ObjLink, 1576, 16);

EXPECT_FIELD(ParamAttrList, ParamName, 0, 256);
EXPECT_FIELD(ParamAttrList, ParamPr, 256, 64);
EXPECT_FIELD(ParamAttrList, ParamPw, 320, 128);
EXPECT_FIELD(ParamAttrList, ParamPvv, 448, 1024);
EXPECT_FIELD(ParamAttrList, ParamValue, 1472, 1024);
EXPECT_FIELD(ParamAttrList, ParamMinVal, 2496, 4);
EXPECT_FIELD(ParamAttrList, ParamMaxVal, 2500, 4);
EXPECT_FIELD(ParamAttrList, ParamMinLen, 2504, 4);
EXPECT_FIELD(ParamAttrList, ParamMaxLen, 2508, 4);
EXPECT_FIELD(ParamAttrList, ParamFlag, 2512, 4);
EXPECT_FIELD(ParamAttrList, ParamLink, 2520, 16);

EXPECT_FIELD(ObjAttrList, ObjName, 0, 256);
EXPECT_FIELD(ObjAttrList, ObjWn, 256, 128);
EXPECT_FIELD(ObjAttrList, ObjAttrFlag, 384, 4);
// The width and the next offset are written with sizeof because ParamAttrList is embedded by value
// and its fields are pinned above. ObjAttrFlag ends at 388, rounded up to 392 for alignment.
EXPECT_FIELD(ObjAttrList, ParamHead, 392, sizeof(ParamAttrList));
EXPECT_FIELD(ObjAttrList, ObjLink, 392 + sizeof(ParamAttrList), 16);

EXPECT_FIELD(ParamACSList, ParamName, 0, 256);
EXPECT_FIELD(ParamACSList, ParamValue, 256, 1024);
EXPECT_FIELD(ParamACSList, ParamFlag, 1280, 4);
EXPECT_FIELD(ParamACSList, ParamLink, 1288, 16);

EXPECT_FIELD(ObjACSList, ObjName, 0, 256);
EXPECT_FIELD(ObjACSList, ObjOper, 256, 4);
EXPECT_FIELD(ObjACSList, ObjFlag, 260, 4);
EXPECT_FIELD(ObjACSList, ParamHead, 264, sizeof(ParamACSList));
EXPECT_FIELD(ObjACSList, ObjLink, 264 + sizeof(ParamACSList), 16);

EXPECT_FIELD(DataModStat, ObjCnt, 0, 4);
EXPECT_FIELD(DataModStat, PramCnt, 4, 4);

EXPECT_FIELD(NotifyList, NotifyId, 0, 4);
EXPECT_FIELD(NotifyList, NotifyType, 4, 1);
// NotifyType ends at 5, so three bytes of padding come before the pointer.
EXPECT_FIELD(NotifyList, ParamListHead, 8, 8);
static_assert(sizeof(NotifyList) == 16, "NotifyList size");

EXPECT_FIELD(WsdData, WsProtoId, 0, 4);
EXPECT_FIELD(WsdData, Action, 4, 4);
EXPECT_FIELD(WsdData, Timer, 8, 4);
EXPECT_FIELD(WsdData, Instance, 12, 4);
EXPECT_FIELD(WsdData, Msg, 16, 32);
static_assert(sizeof(WsdData) == 48, "WsdData size");

EXPECT_FIELD(TimeInfo, unRequest_type, 0, 4);
EXPECT_FIELD(TimeInfo, unOccurrence, 4, 4);
EXPECT_FIELD(TimeInfo, unTimeOut, 8, 4);
EXPECT_FIELD(TimeInfo, nReferenceCount, 12, 4);
EXPECT_FIELD(TimeInfo, xLink, 16, 16);
static_assert(sizeof(TimeInfo) == 32, "TimeInfo size");

EXPECT_FIELD(EnumMap, EnumName, 0, 256);
EXPECT_FIELD(EnumMap, EnumValue, 256, 4);
static_assert(sizeof(EnumMap) == 260, "EnumMap size");

EXPECT_FIELD(ParamMap, MapName, 0, 256);
EXPECT_FIELD(ParamMap, MapIndex, 256, 4);
EXPECT_FIELD(ParamMap, MapType, 260, 4);
EXPECT_FIELD(ParamMap, MapOffset, 264, 4);
EXPECT_FIELD(ParamMap, MapEnumTable, 272, 8);
// The count ends at 284; four bytes of tail padding make 288, which keeps MapEnumTable aligned in
// each element of an array.
EXPECT_FIELD(ParamMap, MapEnumCount, 280, 4);
static_assert(sizeof(ParamMap) == 288, "ParamMap size");
#endif

// Holds for any pointer width, so it stands outside the 64-bit guard.
TEST(Layout, LinksAreNextThenPrev) {
    EXPECT_EQ(offsetof(list_head, next), 0u);
    EXPECT_EQ(offsetof(list_head, prev), sizeof(void *));
}

TEST(Layout, SettingsAreSixteenBitsWide) {
    EXPECT_EQ(sizeof(unlibvynhelperLogLevel), 2u);
    EXPECT_EQ(sizeof(unlibvynhelperLogType), 2u);
    EXPECT_EQ(sizeof(nMsgHeaderCount), sizeof(int));
}
