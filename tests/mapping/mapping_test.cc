// The struct mapping: every type code parsed and rendered (both conversions
// and the in-place rendering), writes kept inside their members, enumeration
// lookups in both modes, the prefix rule of name matching, the presence mask
// and its bit numbers, a short string that ends the caller's record, and the
// documented failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "libhelper.h"
#include "libvynhelper.h"
#include "test_support.h"
#include "test_util.h"

namespace vyn::test {
namespace {

// Builds small map tables, parameter lists and byte records, runs them through the conversions
// between list and record, and compares the result with the expected bytes or pairs. Object owns
// the list nodes, Record holds the raw bytes, and entry makes one map row; row 0 usually says
// where the presence mask lives. Going into the record, a stored member sets its mask bit, except
// an enumeration, which is stored without one. Going out, the set bits choose which rows are
// appended to the list. In-place rendering ignores the mask and picks the row by ParamId instead.
constexpr unsigned char kFill = 0xAA;

// An object with its own parameter list.
struct Object {
    // The list is circular: its last node points back at the head inside this member, and the
    // loops below stop by comparing with that address. An Object must therefore stay where it was
    // built and not be copied or moved.
    ObjList obj{};
    Object() { INIT_LIST_HEAD(&obj.ParamHead.ParamLink); }
    ~Object() {
        for (list_head *p = obj.ParamHead.ParamLink.next; p != &obj.ParamHead.ParamLink;) {
            // The link sits inside the block about to be freed, so the next pointer has to be read
            // first.
            list_head *next = p->next;
            // ParamLink is embedded in ParamList, so stepping back by its offset gives the start
            // of the block, which is the address free needs.
            std::free(reinterpret_cast<char *>(p) - offsetof(ParamList, ParamLink));
            p = next;
        }
    }
    // Returns the object itself so that calls can be chained. Several tests rely on the list
    // keeping the order of these calls.
    Object &param(const std::string &name, const std::string &value, int16_t id = 0, uint32_t flag = 0) {
        help_addParamList(&obj, name.c_str(), id, value.c_str(), flag);
        return *this;
    }
    // Turns each embedded link back into its ParamList. The pointers still belong to this Object
    // and dangle once it is destroyed, so callers must not free or keep them.
    std::vector<ParamList *> params() {
        std::vector<ParamList *> out;
        for (list_head *p = obj.ParamHead.ParamLink.next; p != &obj.ParamHead.ParamLink; p = p->next)
            out.push_back(reinterpret_cast<ParamList *>(reinterpret_cast<char *>(p) - offsetof(ParamList, ParamLink)));
        return out;
    }
    // "name=value" per parameter.
    std::vector<std::string> pairs() {
        std::vector<std::string> out;
        for (ParamList *p : params())
            out.push_back(std::string(p->ParamName) + "=" + p->ParamValue);
        return out;
    }
};

// The row starts zeroed and at most one byte less than the array is copied, so the name always
// ends in a terminator. The count has two uses: the number of table rows for an enumeration, the
// member's width in bytes for a string.
ParamMap entry(const char *name, int32_t index, uint32_t type, uint32_t offset,
               EnumMap *table = nullptr, int32_t count = 0) {
    ParamMap m{};
    std::strncpy(m.MapName, name, sizeof m.MapName - 1);
    m.MapIndex = index;
    m.MapType = type;
    m.MapOffset = offset;
    m.MapEnumTable = table;
    m.MapEnumCount = count;
    return m;
}

EnumMap enumEntry(const char *name, int32_t value) {
    EnumMap e{};
    std::strncpy(e.EnumName, name, sizeof e.EnumName - 1);
    e.EnumValue = value;
    return e;
}

// "ac" and "ax" share the value 3 on purpose: a lookup by value must return the first of them,
// while a lookup by name can reach either.
EnumMap gModes[] = {enumEntry("b", 1), enumEntry("g", 2), enumEntry("ac", 3), enumEntry("ax", 3)};
constexpr int32_t kModes = 4;

// Gives the value's bytes in the machine's own order, which is how the conversions see a member of
// that type.
template <class T>
std::vector<uint8_t> bytesOf(T v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// The width must be at least the text's length plus one, or the copy runs past the vector. "hello"
// in a width of 8 writes 6 bytes and leaves 2 fill bytes, so an expectation built here also
// demands that nothing is padded behind the terminator.
std::vector<uint8_t> textBytes(const std::string &s, size_t width) {
    std::vector<uint8_t> b(width, kFill);
    std::memcpy(b.data(), s.c_str(), s.size() + 1);
    return b;
}

// A record of raw bytes: the presence mask at offset 4, the member under
// test at offset 16, fill bytes everywhere else so that a write outside the
// member shows.
constexpr uint32_t kMaskAt = 4;
constexpr uint32_t kMemberAt = 16;
// Leaves 16 bytes ahead of the member, 1100 for the longest string rendered here, and 16 behind it
// to catch an overrun.
constexpr size_t kRecordSize = 16 + 1100 + 16;

// The mask bytes start as fill too, so a test that expects a zero mask proves that the conversion
// wrote it.
struct Record {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kRecordSize, kFill);
    uint32_t mask() const {
        uint32_t m;
        // Copied rather than read through a cast pointer, since the storage is an array of bytes
        // and not a uint32_t object.
        std::memcpy(&m, bytes.data() + kMaskAt, 4);
        return m;
    }
    void setMask(uint32_t m) { std::memcpy(bytes.data() + kMaskAt, &m, 4); }
    // Nothing is checked here: the member must fit into the bytes from kMemberAt to the end of the
    // record, 1116 in all.
    void set(const std::vector<uint8_t> &member) {
        std::copy(member.begin(), member.end(), bytes.begin() + kMemberAt);
    }
};

struct ParseCase {
    uint32_t type;
    std::string text;
    std::vector<uint8_t> member;  // the member's bytes afterwards (its width)
    int32_t stringWidth = 0;      // MapEnumCount of a string entry
};

TEST(StructMapping, ParseEveryTypeIntoItsMemberOnly) {
    const float inf = std::numeric_limits<float>::infinity();
    // Integers that are too wide keep their low bits: 65537 becomes 1 as a 16-bit value, 40000
    // becomes 40000 - 65536 = -25536, and 321 becomes 321 - 256 = 65. Leading blanks and a sign
    // are accepted, parsing stops at the first character that is no digit, and text without a
    // number gives 0. Only the word "true", in any case, makes a boolean 1; even "1" gives 0.
    const ParseCase cases[] = {
        {PARAM_TYPE_UINT, "4294967295", bytesOf<uint32_t>(4294967295u)},
        {PARAM_TYPE_UINT, "42", bytesOf<uint32_t>(42)},
        {PARAM_TYPE_UINT, "-1", bytesOf<uint32_t>(0xffffffffu)},
        {PARAM_TYPE_INT, "-5", bytesOf<int32_t>(-5)},
        {PARAM_TYPE_INT, " \t+12xyz", bytesOf<int32_t>(12)},
        {PARAM_TYPE_INT, "abc", bytesOf<int32_t>(0)},
        {PARAM_TYPE_INT, "007", bytesOf<int32_t>(7)},
        {PARAM_TYPE_USHORT, "65537", bytesOf<uint16_t>(1)},
        {PARAM_TYPE_USHORT, "-1", bytesOf<uint16_t>(65535)},
        {PARAM_TYPE_SHORT, "40000", bytesOf<int16_t>(-25536)},
        {PARAM_TYPE_SHORT, "-32768", bytesOf<int16_t>(-32768)},
        {PARAM_TYPE_ULONG, "4294967295", bytesOf<uint32_t>(0xffffffffu)},
        {PARAM_TYPE_LONG, "-2147483648", bytesOf<int32_t>(INT32_MIN)},
        {PARAM_TYPE_LONG, "99999999999999999999", bytesOf<int32_t>(-1)},  // saturates, low 32 bits
        {PARAM_TYPE_UCHAR, "65", bytesOf<uint8_t>(65)},
        {PARAM_TYPE_UCHAR, "321", bytesOf<uint8_t>(65)},
        {PARAM_TYPE_CHAR, "122", bytesOf<uint8_t>('z')},
        {PARAM_TYPE_FLOAT, "1.5", bytesOf<float>(1.5f)},
        {PARAM_TYPE_FLOAT, "1e300", bytesOf<float>(inf)},
        {PARAM_TYPE_FLOAT, "-1e300", bytesOf<float>(-inf)},
        {PARAM_TYPE_BOOL, "true", bytesOf<uint8_t>(1)},
        {PARAM_TYPE_BOOL, "TrUe", bytesOf<uint8_t>(1)},
        {PARAM_TYPE_BOOL, "1", bytesOf<uint8_t>(0)},
        {PARAM_TYPE_BOOL, "yes", bytesOf<uint8_t>(0)},
        {PARAM_TYPE_BOOL, "truer", bytesOf<uint8_t>(0)},
        {PARAM_TYPE_ENUM, "ac", bytesOf<int32_t>(3)},
        {PARAM_TYPE_STRING, "hello", textBytes("hello", 8), 8},
        {PARAM_TYPE_STRING, "longer than eight", textBytes("longer ", 8), 8},
        {PARAM_TYPE_STRING, std::string(1023, 's'), textBytes(std::string(1023, 's'), 1024), 0},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " \"" + c.text.substr(0, 20) + "\"");
        ParamMap map[] = {entry("xParamMap", 0, PARAM_TYPE_SKIP, kMaskAt),
                          entry("Value", 1, c.type, kMemberAt, gModes, kModes)};
        // For a string this field is the member's width, so the enumeration row count put there by
        // entry has to be replaced. Width 8 keeps 7 characters and a terminator; width 0 sets no
        // such limit, and 1023 characters still arrive whole.
        if (c.type == PARAM_TYPE_STRING)
            map[1].MapEnumCount = c.stringWidth;
        Object o;
        o.param("Value", c.text);
        Record rec;
        ASSERT_EQ(help_objlistToStructConv(&o.obj, rec.bytes.data(), map, 2), 0);
        // The expectation covers the whole record, so a stray write on either side of the member
        // or the mask fails the comparison.
        std::vector<uint8_t> want(kRecordSize, kFill);
        std::memcpy(want.data() + kMemberAt, c.member.data(), c.member.size());
        // The row has index 1 and the first row index 0, so its bit is 1 - 0 + 1 = 2. An
        // enumeration is stored but sets no bit, and the mask is then written as 0.
        const uint32_t bits = c.type == PARAM_TYPE_ENUM ? 0u : 1u << 2;
        std::memcpy(want.data() + kMaskAt, &bits, 4);
        EXPECT_EQ(toHex(rec.bytes), toHex(want));
    }
}

TEST(StructMapping, TypesWithoutMemberStoreNothingAndTheSearchGoesOn) {
    for (uint32_t type : {uint32_t{PARAM_TYPE_NONE}, uint32_t{PARAM_TYPE_SKIP}, 14u, 200u}) {
        SCOPED_TRACE(type);
        // Two rows carry the same name. The first has a type that stores nothing, so the value
        // must pass it by and land in the second, 8 bytes further on, with bit 2 - 0 + 1 = 3.
        ParamMap map[] = {entry("xParamMap", 0, PARAM_TYPE_SKIP, kMaskAt),
                          entry("Value", 1, type, kMemberAt),
                          entry("Value", 2, PARAM_TYPE_UINT, kMemberAt + 8)};
        Object o;
        o.param("Value", "9");
        Record rec;
        ASSERT_EQ(help_objlistToStructConv(&o.obj, rec.bytes.data(), map, 3), 0);
        std::vector<uint8_t> want(kRecordSize, kFill);
        const std::vector<uint8_t> nine = bytesOf<uint32_t>(9);
        std::memcpy(want.data() + kMemberAt + 8, nine.data(), 4);
        const uint32_t bits = 1u << 3;
        std::memcpy(want.data() + kMaskAt, &bits, 4);
        EXPECT_EQ(toHex(rec.bytes), toHex(want));
    }
}

// An empty string is a genuine result, for instance for a character member of 0, so "nothing was
// rendered" needs a marker of its own.
constexpr const char kNothing[] = "(nothing)";

struct RenderCase {
    uint32_t type;
    std::vector<uint8_t> member;
    std::string conv;     // help_structToObjlistConv's value; kNothing: nothing appended
    std::string inPlace;  // help_structToObjlistMapping's value; kNothing: unchanged
    int32_t stringWidth = 0;
};

TEST(StructMapping, RenderEveryTypeBothWays) {
    const std::string big(1100, 'r');
    // The two directions treat some types differently. Character members are parsed as numbers but
    // rendered as the character itself, so 65 gives "A". An enumeration becomes its name in the
    // appended list but stays a number in place, and PARAM_TYPE_NONE appends an empty value but
    // leaves an existing one alone. Strings are cut at 1023 characters even when the member is
    // 1100 wide.
    const RenderCase cases[] = {
        {PARAM_TYPE_NONE, {}, "", kNothing},
        {PARAM_TYPE_UINT, bytesOf<uint32_t>(4294967295u), "4294967295", "4294967295"},
        {PARAM_TYPE_INT, bytesOf<int32_t>(-5), "-5", "-5"},
        {PARAM_TYPE_USHORT, bytesOf<uint16_t>(65535), "65535", "65535"},
        {PARAM_TYPE_SHORT, bytesOf<int16_t>(-1), "-1", "-1"},
        {PARAM_TYPE_ULONG, bytesOf<uint32_t>(4000000000u), "4000000000", "4000000000"},
        {PARAM_TYPE_LONG, bytesOf<int32_t>(INT32_MIN), "-2147483648", "-2147483648"},
        {PARAM_TYPE_UCHAR, bytesOf<uint8_t>(65), "A", "A"},
        {PARAM_TYPE_UCHAR, bytesOf<uint8_t>(0), "", ""},
        {PARAM_TYPE_CHAR, bytesOf<uint8_t>('z'), "z", "z"},
        {PARAM_TYPE_FLOAT, bytesOf<float>(1.5f), "1.500000", "1.500000"},
        {PARAM_TYPE_FLOAT, bytesOf<float>(-0.25f), "-0.250000", "-0.250000"},
        {PARAM_TYPE_BOOL, bytesOf<uint8_t>(1), "1", "1"},
        {PARAM_TYPE_BOOL, bytesOf<uint8_t>(0), "0", "0"},
        {PARAM_TYPE_BOOL, bytesOf<uint8_t>(200), "200", "200"},
        {PARAM_TYPE_ENUM, bytesOf<int32_t>(3), "ac", "3"},
        {PARAM_TYPE_SKIP, {}, kNothing, kNothing},
        {14, {}, kNothing, kNothing},
        {PARAM_TYPE_STRING, textBytes("hi", 3), "hi", "hi", 3},
        {PARAM_TYPE_STRING, std::vector<uint8_t>(big.begin(), big.end()), std::string(1023, 'r'),
         std::string(1023, 'r'), 1100},
        // An array without terminator renders its own bytes only.
        {PARAM_TYPE_STRING, {'a', 'b', 'c', 'd'}, "abcd", "abcd", 4},
    };
    for (const RenderCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.conv.substr(0, 12));
        ParamMap map[] = {entry("xParamMap", 0, PARAM_TYPE_SKIP, kMaskAt),
                          entry("Value", 1, c.type, kMemberAt, gModes, kModes)};
        if (c.type == PARAM_TYPE_STRING)
            map[1].MapEnumCount = c.stringWidth;
        Record rec;
        rec.set(c.member);
        // Without this bit the row would not be rendered at all, and each case would look like one
        // that appends nothing.
        rec.setMask(1u << 2);
        Object conv;
        ASSERT_EQ(help_structToObjlistConv(&conv.obj, rec.bytes.data(), map, 2), 0);
        if (c.conv != kNothing) {
            ASSERT_EQ(conv.params().size(), 1u);
            ParamList *p = conv.params()[0];
            EXPECT_STREQ(p->ParamName, "Value");
            // Appended parameters get id 0 and flag 0; the row's index is not carried over into
            // the list.
            EXPECT_EQ(p->ParamId, 0);
            EXPECT_EQ(p->ParamFlag, 0u);
            EXPECT_EQ(std::string(p->ParamValue), c.conv);
        } else {
            EXPECT_TRUE(conv.params().empty());
        }
        Object inPlace;
        inPlace.param("Name", "old", 8, 5);  // selects entry 8 - 7 = 1
        // Same rows with indexes that do not start at 0, so the subtraction of the first row's
        // index is really put to the test.
        ParamMap shifted[] = {map[0], map[1]};
        shifted[0].MapIndex = 7;
        shifted[1].MapIndex = 8;
        rec.setMask(0);  // not read here
        ASSERT_EQ(help_structToObjlistMapping(&inPlace.obj, rec.bytes.data(), shifted), 0);
        ParamList *p = inPlace.params()[0];
        // Only the value may change; the name, id and flag checked next must survive the
        // rendering.
        EXPECT_EQ(std::string(p->ParamValue), c.inPlace != kNothing ? c.inPlace : "old");
        EXPECT_STREQ(p->ParamName, "Name");
        EXPECT_EQ(p->ParamId, 8);
        EXPECT_EQ(p->ParamFlag, 5u);
    }
}

TEST(StructMapping, RoundTripThroughTheRecord) {
    ParamMap map[] = {entry("xParamMap", 0, PARAM_TYPE_SKIP, kMaskAt),
                      entry("Channel", 1, PARAM_TYPE_USHORT, 16),
                      entry("Power", 2, PARAM_TYPE_SHORT, 18),
                      entry("Mode", 3, PARAM_TYPE_ENUM, 20, gModes, kModes),
                      entry("Ssid", 4, PARAM_TYPE_STRING, 24, nullptr, 33),
                      entry("Gain", 5, PARAM_TYPE_FLOAT, 60),
                      entry("Enable", 6, PARAM_TYPE_BOOL, 64)};
    Object in;
    // The parameters are given out of map order and Mode is left out, so the order seen at the end
    // can only come from the map.
    in.param("Enable", "TRUE").param("Ssid", "home").param("Power", "-3").param("Channel", "36")
        .param("Gain", "2.5");
    Record rec;
    ASSERT_EQ(help_objlistToStructConv(&in.obj, rec.bytes.data(), map, 7), 0);
    // Bits are index + 1 here: Channel 2, Power 3, Ssid 5, Gain 6 and Enable 7. Bit 4 stays clear
    // because Mode was not given.
    EXPECT_EQ(rec.mask(), (1u << 2) | (1u << 3) | (1u << 5) | (1u << 6) | (1u << 7));
    Object out;
    ASSERT_EQ(help_structToObjlistConv(&out.obj, rec.bytes.data(), map, 7), 0);
    // In map order, one per bit.
    EXPECT_EQ(out.pairs(), (std::vector<std::string>{"Channel=36", "Power=-3", "Ssid=home", "Gain=2.500000",
                                                     "Enable=1"}));
}

TEST(EnumMapGet, LooksUpByNameOrByValue) {
    int32_t v = -7;
    char text[HELP_NAME_LEN] = "ac";
    EXPECT_EQ(enumMapGet(gModes, kModes, text, &v, ENUM_MAP_BY_NAME), 0);
    EXPECT_EQ(v, 3);
    // Each row misses for one reason: wrong case, a name that is too short or too long, a count
    // that ends before the match ("ac" is the third row, the count is 2), a count of zero or less,
    // or a mode that is neither of the two known ones.
    struct Miss {
        int32_t count;
        const char *text;
        int32_t mode;
    } misses[] = {{kModes, "AC", ENUM_MAP_BY_NAME}, {kModes, "a", ENUM_MAP_BY_NAME},
                  {kModes, "acx", ENUM_MAP_BY_NAME}, {2, "ac", ENUM_MAP_BY_NAME},
                  {0, "b", ENUM_MAP_BY_NAME}, {-1, "b", ENUM_MAP_BY_NAME}, {kModes, "b", 3},
                  {kModes, "b", 0}};
    for (const Miss &m : misses) {
        SCOPED_TRACE(std::string(m.text) + " " + std::to_string(m.count) + " " + std::to_string(m.mode));
        // A value that no row of gModes holds, so a failed lookup that still wrote its output
        // would show.
        int32_t untouched = -7;
        std::strcpy(text, m.text);
        EXPECT_EQ(enumMapGet(gModes, m.count, text, &untouched, m.mode), -1);
        EXPECT_EQ(untouched, -7);
    }
    // By value: the first of two entries with the value.
    v = 3;
    // Leaves the buffer without a terminator, so the comparison below passes only if the lookup
    // writes one.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(enumMapGet(gModes, kModes, text, &v, ENUM_MAP_BY_VALUE), 0);
    EXPECT_STREQ(text, "ac");
    v = 9;
    std::strcpy(text, "kept");
    EXPECT_EQ(enumMapGet(gModes, kModes, text, &v, ENUM_MAP_BY_VALUE), -1);
    EXPECT_STREQ(text, "kept");
    v = 1;
    EXPECT_EQ(enumMapGet(gModes, 0, text, &v, ENUM_MAP_BY_VALUE), -1);
    EXPECT_STREQ(text, "kept");
}

TEST(EnumMapGet, NamesWithoutTerminatorAndNullArguments) {
    EnumMap full{};
    // Fills the name to its last byte. The lookup by value must then hand out 255 characters and a
    // terminator, and that shortened text must still find the same row by name.
    std::memset(full.EnumName, 'n', sizeof full.EnumName);
    full.EnumValue = 5;
    char text[HELP_NAME_LEN];
    int32_t v = 5;
    EXPECT_EQ(enumMapGet(&full, 1, text, &v, ENUM_MAP_BY_VALUE), 0);
    EXPECT_EQ(std::string(text), std::string(255, 'n'));
    EXPECT_EQ(enumMapGet(&full, 1, text, &v, ENUM_MAP_BY_NAME), 0);  // the cut name matches
    // With a count, a NULL argument is a logged error; without one there is
    // nothing to look at, whatever else is NULL.
    struct NullCase {
        EnumMap *table;
        int32_t count;
        char *text;
        int32_t *value;
        int32_t mode;
        bool logged;
    } cases[] = {
        {nullptr, 1, text, &v, ENUM_MAP_BY_NAME, true},
        {gModes, 1, nullptr, &v, ENUM_MAP_BY_NAME, true},
        {gModes, 1, text, nullptr, ENUM_MAP_BY_VALUE, true},
        {nullptr, 0, nullptr, nullptr, ENUM_MAP_BY_NAME, false},
        {gModes, 0, nullptr, &v, ENUM_MAP_BY_NAME, false},
        {gModes, -1, nullptr, &v, ENUM_MAP_BY_NAME, false},
        {gModes, 0, nullptr, nullptr, ENUM_MAP_BY_VALUE, false},
    };
    for (const NullCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "table " << (c.table != nullptr) << ", count " << c.count << ", text "
                                        << (c.text != nullptr) << ", value " << (c.value != nullptr));
        // A new capture per case keeps the log lines of one case out of the count of the next.
        SyslogCapture sys;
        EXPECT_EQ(enumMapGet(c.table, c.count, c.text, c.value, c.mode), -1);
        EXPECT_EQ(sys.entries().size(), c.logged ? 1u : 0u);
    }
}

TEST(StructMapping, NameMatchingTakesTheFirstEntryThatBeginsWithTheName) {
    // "EnableTimer" stands before "Enable" on purpose. The parameter "Enable" is a prefix of both,
    // so the earlier row takes it and bit 2 is set, not bit 3. Row order therefore decides the
    // result, and a parameter name longer than the row's name never matches.
    ParamMap map[] = {entry("xParamMap", 0, PARAM_TYPE_SKIP, kMaskAt),
                      entry("EnableTimer", 1, PARAM_TYPE_BOOL, 16),
                      entry("Enable", 2, PARAM_TYPE_INT, 20),
                      entry("Mode", 3, PARAM_TYPE_INT, 24)};
    struct Case {
        const char *name;
        uint32_t bits;
    } cases[] = {{"Enable", 1u << 2}, {"EnableTimer", 1u << 2}, {"", 1u << 1 /* the mask entry, skipped */},
                 {"Mod", 1u << 4}, {"Modes", 0}, {"mode", 0}, {"EnableTimerX", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.name + "\"");
        Object o;
        // The text suits the boolean row. For the integer row it parses as 0, which still counts
        // as stored and sets the bit.
        o.param(c.name, "true");
        Record rec;
        ASSERT_EQ(help_objlistToStructConv(&o.obj, rec.bytes.data(), map, 4), 0);
        // An empty name matches every entry: the mask entry (skipped), then
        // EnableTimer.
        EXPECT_EQ(rec.mask(), std::string(c.name).empty() ? 1u << 2 : c.bits);
    }
}

TEST(StructMapping, PresenceMaskHoldsExactlyTheStoredEntries) {
    ParamMap map[] = {entry("xParamMap", 0, PARAM_TYPE_SKIP, kMaskAt),
                      entry("A", 1, PARAM_TYPE_UINT, 16),
                      entry("M", 2, PARAM_TYPE_ENUM, 20, gModes, kModes),
                      entry("M", 3, PARAM_TYPE_INT, 24),  // matches too: the enumeration went on
                      entry("N", 4, PARAM_TYPE_NONE, 28),
                      entry("C", 5, PARAM_TYPE_UINT, 32)};
    Object o;
    // "g" is stored as 2 in the enumeration row without a bit, then the search goes on to the
    // integer row of the same name, which sets bit 4. "N" stores nothing and "Zz" matches no row,
    // yet neither makes the call fail.
    o.param("A", "1").param("M", "g").param("N", "1").param("Zz", "1");
    Record rec;
    // Starts with all bits set, so the check shows that the mask is replaced and not merely added
    // to.
    rec.setMask(0xffffffffu);
    ASSERT_EQ(help_objlistToStructConv(&o.obj, rec.bytes.data(), map, 6), 0);
    EXPECT_EQ(rec.mask(), (1u << 2) | (1u << 4));
    int32_t mode = 0, asInt = -1;
    std::memcpy(&mode, rec.bytes.data() + 20, 4);
    std::memcpy(&asInt, rec.bytes.data() + 24, 4);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(asInt, 0);  // "g" as a number
    EXPECT_EQ(rec.bytes[32], kFill);  // C was never given

    // Rendering back: one parameter per set bit, in map order.
    rec.setMask((1u << 2) | (1u << 3) | (1u << 5));
    Object out;
    ASSERT_EQ(help_structToObjlistConv(&out.obj, rec.bytes.data(), map, 6), 0);
    EXPECT_EQ(out.pairs(), (std::vector<std::string>{"A=1", "M=g", "N="}));
    rec.setMask(0);
    Object none;
    ASSERT_EQ(help_structToObjlistConv(&none.obj, rec.bytes.data(), map, 6), 0);
    EXPECT_TRUE(none.params().empty());
}

TEST(StructMapping, BitNumbersOutsideTheMaskConvertNothing) {
    // Bit numbers are MapIndex - first MapIndex + 1: -1 and 32 own no bit.
    ParamMap map[] = {entry("xParamMap", 10, PARAM_TYPE_SKIP, kMaskAt),
                      entry("Low", 8, PARAM_TYPE_UINT, 16),
                      entry("High", 41, PARAM_TYPE_UINT, 20),
                      entry("High", 40, PARAM_TYPE_UINT, 24),  // bit 31
                      entry("Huge", INT32_MIN, PARAM_TYPE_UINT, 28)};
    // The indexes set from here on replace those in the table above. With INT32_MAX as the first
    // index, INT32_MIN gives a bit number far below zero; a 32-bit subtraction would wrap to 1
    // and, with 1 added, wrongly choose bit 2.
    map[0].MapIndex = INT32_MAX;
    map[1].MapIndex = INT32_MAX - 2;   // bit -1
    map[2].MapIndex = INT32_MIN;       // far outside, no overflow
    map[3].MapIndex = INT32_MAX - 1;   // bit 0
    Object o;
    // "High" meets a row without a valid bit first. Nothing is stored there, and the search goes
    // on to the next row of that name, which owns bit 0.
    o.param("Low", "1").param("High", "2").param("Huge", "3");
    Record rec;
    ASSERT_EQ(help_objlistToStructConv(&o.obj, rec.bytes.data(), map, 5), 0);
    EXPECT_EQ(rec.mask(), 1u << 0);
    uint32_t high = 0;
    std::memcpy(&high, rec.bytes.data() + 24, 4);
    EXPECT_EQ(high, 2u);
    for (uint32_t at : {16u, 20u, 28u})
        EXPECT_EQ(rec.bytes[at], kFill) << at;

    // Even with all bits set, only the row whose bit number lies within 0 to 31 is rendered.
    rec.setMask(0xffffffffu);
    Object out;
    ASSERT_EQ(help_structToObjlistConv(&out.obj, rec.bytes.data(), map, 5), 0);
    EXPECT_EQ(out.pairs(), (std::vector<std::string>{"High=2"}));
}

TEST(StructMapping, MissingMaskEntry) {
    ParamMap noMask[] = {entry("A", 1, PARAM_TYPE_UINT, 16)};
    ParamMap zeroOffset[] = {entry("xParamMapX", 0, PARAM_TYPE_SKIP, 0), entry("A", 1, PARAM_TYPE_UINT, 16)};
    Object o;
    o.param("A", "5");
    for (ParamMap *map : {noMask, zeroOffset}) {
        // Both arrays have decayed to pointers here, so the row count has to be chosen by
        // comparing addresses.
        const int32_t n = map == noMask ? 1 : 2;
        Record rec;
        // The two directions answer differently when there is no mask: parsing succeeds but writes
        // nothing at all, while rendering fails because it cannot tell which rows are present.
        EXPECT_EQ(help_objlistToStructConv(&o.obj, rec.bytes.data(), map, n), 0);
        EXPECT_EQ(toHex(rec.bytes), toHex(std::vector<uint8_t>(kRecordSize, kFill)));
        Object out;
        EXPECT_EQ(help_structToObjlistConv(&out.obj, rec.bytes.data(), map, n), -1);
        EXPECT_TRUE(out.params().empty());
    }
    // The mask entry found beyond count does not count.
    ParamMap late[] = {entry("A", 1, PARAM_TYPE_UINT, 16), entry("xParamMap", 2, PARAM_TYPE_SKIP, kMaskAt)};
    Record rec;
    EXPECT_EQ(help_objlistToStructConv(&o.obj, rec.bytes.data(), late, 1), 0);
    EXPECT_EQ(rec.bytes[16], kFill);
}

TEST(StructMapping, UnknownEnumerationsFailWithTheirLogLine) {
    ParamMap map[] = {entry("xParamMap", 0, PARAM_TYPE_SKIP, kMaskAt),
                      entry("A", 1, PARAM_TYPE_UINT, 16),
                      entry("M", 2, PARAM_TYPE_ENUM, 20, gModes, kModes),
                      entry("T", 3, PARAM_TYPE_ENUM, 24, nullptr, 0)};
    SyslogCapture sys;
    Object o;
    // The unknown name stands between two values for A. Conversion stops there, so A keeps 7 and
    // the 8 is never stored.
    o.param("A", "7").param("M", "n").param("A", "8");
    Record rec;
    rec.setMask(0x1234);
    EXPECT_EQ(help_objlistToStructConv(&o.obj, rec.bytes.data(), map, 4), -1);
    uint32_t a = 0;
    std::memcpy(&a, rec.bytes.data() + 16, 4);
    EXPECT_EQ(a, 7u);               // stored before the failure
    // The mask is written only after the whole list has been converted, so a failed call leaves
    // the old mask beside members that may already have changed.
    EXPECT_EQ(rec.mask(), 0x1234u);  // not written
    ASSERT_EQ(sys.entries().size(), 1u);
    EXPECT_EQ(sys.entries()[0].priority, LOG_ERR);
    // The number in braces is matched by a pattern, so the test does not depend on its value. The
    // line break at the end is part of the logged text.
    EXPECT_TRUE(std::regex_match(sys.entries()[0].text, std::regex(
        "libvynhelper\\{help_objlistToStructConv, [0-9]+\\}:Failed to identify corresponding int value for enum str \\[n\\]\n")));

    // No row of gModes has the value 9, so rendering must fail at M, after A was appended and
    // before T is reached. That is why only one more log line is expected.
    int32_t bad = 9;
    std::memcpy(rec.bytes.data() + 20, &bad, 4);
    rec.setMask((1u << 2) | (1u << 3) | (1u << 4));
    Object out;
    EXPECT_EQ(help_structToObjlistConv(&out.obj, rec.bytes.data(), map, 4), -1);
    EXPECT_EQ(out.pairs(), (std::vector<std::string>{"A=7"}));  // appended before stay
    ASSERT_EQ(sys.entries().size(), 2u);
    EXPECT_TRUE(std::regex_match(sys.entries()[1].text, std::regex(
        "libvynhelper\\{help_structToObjlistConv, [0-9]+\\}:Failed to identify corresponding string value for enum int \\[9\\]\n")));
    // An entry without a table finds nothing either.
    rec.setMask(1u << 4);
    Object noTable;
    EXPECT_EQ(help_structToObjlistConv(&noTable.obj, rec.bytes.data(), map, 4), -1);
}

TEST(StructMapping, InPlaceRenderingSelectsByParamId) {
    ParamMap map[] = {entry("xParamMap", 5, PARAM_TYPE_SKIP, kMaskAt),
                      entry("A", 6, PARAM_TYPE_UINT, 16),
                      entry("B", 7, PARAM_TYPE_INT, 20)};
    Record rec;
    const auto a = bytesOf<uint32_t>(11);
    const auto b = bytesOf<int32_t>(-22);
    std::memcpy(rec.bytes.data() + 16, a.data(), 4);
    std::memcpy(rec.bytes.data() + 20, b.data(), 4);
    Object o;
    o.param("any", "x", 7).param("other", "y", 6).param("mask", "z", 5);
    ASSERT_EQ(help_structToObjlistMapping(&o.obj, rec.bytes.data(), map), 0);
    EXPECT_EQ(o.pairs(), (std::vector<std::string>{"any=-22", "other=11", "mask=z"}));
    Object counted;
    counted.param("any", "x", 7).param("other", "y", 6);
    ASSERT_EQ(help_structToObjlistMappingCount(&counted.obj, rec.bytes.data(), map, 3), 0);
    EXPECT_EQ(counted.pairs(), (std::vector<std::string>{"any=-22", "other=11"}));
}

// A ParamId as a peer may send it, behind a good one, against a map of three
// entries that ends at an inaccessible page: a position outside 0..31 (both
// calls) or outside the map (the counted call) is refused before anything is
// read, with one ERROR line, and the good parameter keeps its value too.
TEST(StructMapping, ParamIdsOutsideTheMapAreRefusedBeforeAnyRead) {
    struct Case {
        int16_t id;
        bool counted;
    };
    const Case cases[] = {{-1, false}, {32, false}, {100, false}, {32000, false},
                          {-1, true},  {32, true},  {100, true},  {32000, true},
                          {3, true},   {5, true},   {-32768, true}, {32767, false}};
    const ParamMap entries[] = {entry("xParamMap", 0, PARAM_TYPE_SKIP, kMaskAt),
                                entry("A", 1, PARAM_TYPE_UINT, 16),
                                entry("B", 2, PARAM_TYPE_INT, 20)};
    GuardedBytes guarded(sizeof entries);
    auto *map = reinterpret_cast<ParamMap *>(guarded.data());
    std::memcpy(map, entries, sizeof entries);
    Record rec;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.counted ? "counted" : "uncounted") + ", ParamId " + std::to_string(c.id));
        Object o;
        o.param("A", "old", 1).param("Bad", "kept", c.id);
        SyslogCapture sys;
        const int rc = c.counted ? help_structToObjlistMappingCount(&o.obj, rec.bytes.data(), map, 3)
                                 : help_structToObjlistMapping(&o.obj, rec.bytes.data(), map);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(o.pairs(), (std::vector<std::string>{"A=old", "Bad=kept"}));
        ASSERT_EQ(sys.entries().size(), 1u);
        EXPECT_EQ(sys.entries()[0].priority, LOG_ERR);
        EXPECT_NE(sys.entries()[0].text.find("ParamId " + std::to_string(c.id) + " selects position"),
                  std::string::npos) << sys.entries()[0].text;
    }
    // The last entry of the map is inside it; with no entries the map is
    // not read at all (here it would be the guard page).
    Object last;
    last.param("B", "old", 2);
    EXPECT_EQ(help_structToObjlistMappingCount(&last.obj, rec.bytes.data(), map, 3), 0);
    EXPECT_EQ(last.pairs(), std::vector<std::string>{"B=-1431655766"});  // the fill bytes
    Object none;
    none.param("A", "old", 0);
    EXPECT_EQ(help_structToObjlistMappingCount(&none.obj, rec.bytes.data(), map + 3, 0), -1);
    EXPECT_EQ(help_structToObjlistMappingCount(&none.obj, rec.bytes.data(), map + 3, -4), -1);
    EXPECT_EQ(none.pairs(), std::vector<std::string>{"A=old"});
    Object empty;
    EXPECT_EQ(help_structToObjlistMappingCount(&empty.obj, rec.bytes.data(), map + 3, 0), 0);
}

TEST(StructMapping, UnterminatedMapNamesAreCut) {
    ParamMap map[] = {entry("xParamMap", 0, PARAM_TYPE_SKIP, kMaskAt), entry("", 1, PARAM_TYPE_NONE, 16)};
    // Overwrites the terminator that entry put there, so the name has no end inside its array and
    // the conversion has to cut it to 255 characters.
    std::memset(map[1].MapName, 'm', sizeof map[1].MapName);
    Record rec;
    rec.setMask(1u << 2);
    Object out;
    ASSERT_EQ(help_structToObjlistConv(&out.obj, rec.bytes.data(), map, 2), 0);
    ASSERT_EQ(out.params().size(), 1u);
    EXPECT_EQ(std::string(out.params()[0]->ParamName), std::string(255, 'm'));
}

// A caller's record that ends right after a short string member, whose
// entry leaves the width at 0 as callers do: the member is read up to its
// terminator only, in every direction. On the heap (an over-read is an
// ASan report) and against an inaccessible page (a fault with or without it).
TEST(StructMapping, AShortStringEndingTheRecordIsReadUpToItsTerminator) {
    struct Rec {
        uint32_t pad, mask;
        char name[4];
    };
    ParamMap map[] = {entry("xParamMap", 0, PARAM_TYPE_SKIP, offsetof(Rec, mask)),
                      entry("Name", 1, PARAM_TYPE_STRING, offsetof(Rec, name))};
    std::vector<uint8_t> heapBytes(sizeof(Rec));
    GuardedBytes guarded(sizeof(Rec));
    // The same checks run on both buffers, each exactly sizeof(Rec) bytes long, so the byte after
    // name already lies outside the record.
    for (uint8_t *bytes : {heapBytes.data(), guarded.data()}) {
        SCOPED_TRACE(bytes == guarded.data() ? "before a guard page" : "on the heap");
        auto *r = reinterpret_cast<Rec *>(bytes);
        r->mask = 1u << 2;
        // Three characters and the terminator fill name exactly, so reading one byte past the
        // terminator leaves the record.
        std::memcpy(r->name, "abc", 4);
        Object out;
        ASSERT_EQ(help_structToObjlistConv(&out.obj, r, map, 2), 0);
        EXPECT_EQ(out.pairs(), std::vector<std::string>{"Name=abc"});

        Object inPlace;
        // The first row's index is 0, so id 1 selects the string row.
        inPlace.param("Name", "old", 1);
        ASSERT_EQ(help_structToObjlistMapping(&inPlace.obj, r, map), 0);
        EXPECT_EQ(inPlace.pairs(), std::vector<std::string>{"Name=abc"});

        Object in;
        // With width 0 the map does not tell the conversion how small the member is, so the text
        // itself must fit: "xyz" and its terminator take all 4 bytes.
        in.param("Name", "xyz");
        r->mask = 0;
        ASSERT_EQ(help_objlistToStructConv(&in.obj, r, map, 2), 0);
        EXPECT_STREQ(r->name, "xyz");
        EXPECT_EQ(r->mask, 1u << 2);
    }
}

TEST(StructMapping, NullArgumentsFailWithoutALogLine) {
    ParamMap map[] = {entry("xParamMap", 0, PARAM_TYPE_SKIP, kMaskAt)};
    Object o;
    Record rec;
    SyslogCapture sys;
    EXPECT_EQ(help_objlistToStructConv(nullptr, rec.bytes.data(), map, 1), -1);
    EXPECT_EQ(help_objlistToStructConv(&o.obj, nullptr, map, 1), -1);
    EXPECT_EQ(help_objlistToStructConv(&o.obj, rec.bytes.data(), nullptr, 1), -1);
    EXPECT_EQ(help_structToObjlistConv(nullptr, rec.bytes.data(), map, 1), -1);
    EXPECT_EQ(help_structToObjlistConv(&o.obj, nullptr, map, 1), -1);
    EXPECT_EQ(help_structToObjlistConv(&o.obj, rec.bytes.data(), nullptr, 1), -1);
    EXPECT_EQ(help_structToObjlistMapping(nullptr, rec.bytes.data(), map), -1);
    EXPECT_EQ(help_structToObjlistMapping(&o.obj, nullptr, map), -1);
    EXPECT_EQ(help_structToObjlistMapping(&o.obj, rec.bytes.data(), nullptr), -1);
    EXPECT_EQ(help_structToObjlistMappingCount(nullptr, rec.bytes.data(), map, 1), -1);
    EXPECT_EQ(help_structToObjlistMappingCount(&o.obj, nullptr, map, 1), -1);
    EXPECT_EQ(help_structToObjlistMappingCount(&o.obj, rec.bytes.data(), nullptr, 1), -1);
    EXPECT_TRUE(sys.entries().empty());
}

}  // namespace
}  // namespace vyn::test
