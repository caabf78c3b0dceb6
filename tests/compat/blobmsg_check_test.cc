// Validation and parsing of untrusted blobmsg data: every length is checked
// against what remains, malformed input stops iteration and is rejected.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ubox.h"

#include "compat_test_util.h"

using namespace compat_test;

namespace {

// One input with the three verdicts expected for it. They are separate because they answer
// different questions: is the first attribute well formed, does a parse of the whole area succeed,
// and how far does a plain walk get. "string without NUL" gives false, -1 and 1: its length fits,
// so the walk steps over it, but its payload breaks the rule for strings.
struct AreaCase {
    const char *what;
    const char *area;    // one or more attributes, exactly the bytes available
    // Judges the first attribute alone: "good then string without NUL" is true here although its
    // second attribute makes the parse fail.
    bool check;          // blobmsg_check_attr_len(first, false, area size)
    // 0 does not mean that something was found or that the whole area was used: "length zero" and
    // "only 3 bytes" also give 0. -1 means an attribute was reached and found malformed.
    int parse;           // blobmsg_parse result
    // The walk looks at lengths, not contents: an attribute counts if its length covers the 4-byte
    // header and fits in what remains.
    int visited;         // attributes the iteration macros visit
};

// Reading the bytes: the top bit of the first byte marks an extended (blobmsg) attribute, the low
// seven bits are the type, and the next three are the big-endian length, header included and
// padding excluded. An extended attribute goes on with a two-byte name length, the name, a NUL and
// padding to 4 bytes. So "85 00 00 0c 00 01 61 00 00 00 00 01" is type 5, 12 bytes long, named
// "a", with value 1.
const AreaCase kAreaCases[] = {
    {"valid u32", "85 00 00 0c 00 01 61 00 00 00 00 01", true, 0, 1},
    {"valid then 2 trailing bytes", "85 00 00 0c 00 01 61 00 00 00 00 01 00 00", true, 0, 1},
    {"plain blob attribute is skipped by parse", "03 00 00 06 61 00 00 00", true, 0, 1},
    // parse gives 0 where the walk ends at an attribute that does not fit (upstream's result)
    {"truncated: header says 12, 8 present", "85 00 00 0c 00 01 61 00", false, 0, 0},
    {"length past the end", "85 00 00 10 00 01 61 00 00 00 00 01", false, 0, 0},
    {"length below the header", "85 00 00 02 00 01 61 00 00 00 00 01", false, -1, 0},
    {"length zero", "00 00 00 00 00 00 00 00", false, 0, 0},
    {"only 3 bytes", "85 00 00", false, 0, 0},
    {"string without NUL", "83 00 00 0a 00 01 62 00 78 79 00 00", false, -1, 1},
    {"string with no bytes", "83 00 00 08 00 01 62 00", false, -1, 1},
    {"int32 of 2 bytes", "85 00 00 0a 00 01 61 00 00 01 00 00", false, -1, 1},
    {"int32 of 8 bytes", "85 00 00 10 00 01 61 00 00 00 00 01 00 00 00 01", false, -1, 1},
    {"int8 of 2 bytes", "87 00 00 0a 00 01 61 00 01 02 00 00", false, -1, 1},
    {"int16 of 4 bytes", "86 00 00 0c 00 01 61 00 00 00 00 01", false, -1, 1},
    {"int64 of 4 bytes", "84 00 00 0c 00 01 61 00 00 00 00 01", false, -1, 1},
    {"double of 4 bytes", "88 00 00 0c 00 01 61 00 00 00 00 01", false, -1, 1},
    // A double is at least 8 bytes, as upstream's: its value is the first 8.
    {"double of 12 bytes", "88 00 00 14 00 01 61 00 00 00 00 00 00 00 00 00 00 00 00 00", true, 0, 1},
    {"name length past the payload", "85 00 00 0c 00 09 61 00 00 00 00 01", false, -1, 1},
    {"name not NUL-terminated", "85 00 00 0c 00 01 61 62 00 00 00 01", false, -1, 1},
    {"extended with 1 payload byte", "83 00 00 05 00 00 00 00", false, -1, 1},
    {"type 9 is unknown", "89 00 00 08 00 01 61 00", false, -1, 1},
    {"good then truncated", "85 00 00 0c 00 01 61 00 00 00 00 01 85 00 00 0c 00 01 62 00", true, 0, 1},
    {"good then string without NUL",
     "85 00 00 0c 00 01 61 00 00 00 00 01 83 00 00 0a 00 01 62 00 78 79 00 00", true, -1, 2},
    {"unspec of any length", "80 00 00 0b 00 01 61 00 01 02 03 00", true, 0, 1},
    {"table is not descended into", "82 00 00 10 00 01 74 00 85 00 00 02 00 00 00 00", true, 0, 1},
};

// Walks a bare area that has no enclosing attribute. Rem is a parameter because the macro both
// subtracts from and compares the caller's remainder, which behaves differently for signed and
// unsigned types.
template <typename Rem>
int countArea(const std::vector<uint8_t> &area)
{
    blob_attr *pos;
    Rem rem = static_cast<Rem>(area.size());
    int n = 0;
    __blob_for_each_attr(pos, area.data(), rem) n++;
    return n;
}

// Walks the same bytes as children of a root attribute, through four container macros that must
// agree on the count. The result is comparable with countArea(), since the root itself is not
// counted.
template <typename Rem>
int countWrapped(const std::vector<uint8_t> &area)
{
    // The root's length is the area plus 4 with no rounding, so a 3-byte area becomes a 7-byte
    // root with a 3-byte payload and the truncation is still there to be detected.
    std::vector<uint8_t> root = wrap(area);
    blob_attr *attr = reinterpret_cast<blob_attr *>(root.data());
    blob_attr *pos;
    Rem rem;
    int a = 0, b = 0, c = 0, d = 0;
    blob_for_each_attr(pos, attr, rem) a++;
    blobmsg_for_each_attr(pos, attr, rem) b++;
    // Unlike the other three loops, this macro starts from the remainder it is given. Without this
    // line it would start with what the previous loop left over.
    rem = static_cast<Rem>(blobmsg_data_len(attr));
    __blobmsg_for_each_attr(pos, attr, rem) c++;
    // Also takes the bytes available for the root, here exactly its own length.
    blob_for_each_attr_len(pos, attr, root.size(), rem) d++;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, d);
    return a;
}

}  // namespace

TEST(BlobmsgCheck, MalformedAreasAreRejectedAndStopIteration)
{
    // Both names accept any type, so a -1 comes from validation and not from a type mismatch with
    // the policy.
    static const blobmsg_policy policy[] = {{"a", BLOBMSG_TYPE_UNSPEC}, {"b", BLOBMSG_TYPE_UNSPEC}};
    for (const AreaCase &c : kAreaCases) {
        SCOPED_TRACE(c.what);
        // Exactly sized heap copy, so any read past the end is a real overrun.
        std::vector<uint8_t> area = hex(c.area);
        const blob_attr *first = reinterpret_cast<const blob_attr *>(area.data());
        EXPECT_EQ(c.check, blobmsg_check_attr_len(first, false, area.size()));

        blob_attr *tb[2];
        EXPECT_EQ(c.parse, blobmsg_parse(policy, 2, tb, area.data(), static_cast<unsigned>(area.size())));

        // The same count is expected for a signed, an unsigned and a pointer-sized remainder, bare
        // and wrapped, so the end of a walk must not depend on the remainder going negative.
        EXPECT_EQ(c.visited, countArea<int>(area));
        EXPECT_EQ(c.visited, countArea<unsigned>(area));
        EXPECT_EQ(c.visited, countArea<size_t>(area));
        EXPECT_EQ(c.visited, countWrapped<int>(area));
        EXPECT_EQ(c.visited, countWrapped<unsigned>(area));
        EXPECT_EQ(c.visited, countWrapped<size_t>(area));
    }
}

// Compares three ways of storing an integer: extended with a name, extended with an empty name,
// and plain. The second argument of the check decides whether a name is required.
TEST(BlobmsgCheck, CheckAttrUsesOwnLengthAndNameRule)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    blobmsg_add_u32(b, "a", 1);
    blobmsg_add_u32(b, NULL, 2);
    blob_put_u32(b, BLOBMSG_TYPE_INT32, 3);  // plain attribute, blobmsg type number
    // Taken after the last add, because adding can reallocate the buffer and leave earlier
    // attribute pointers dangling.
    blob_attr *named = static_cast<blob_attr *>(blob_data(b->head));
    blob_attr *unnamed = blob_next(named);
    blob_attr *plain = blob_next(unnamed);

    EXPECT_TRUE(blobmsg_check_attr(named, true));
    EXPECT_TRUE(blobmsg_check_attr(named, false));
    EXPECT_FALSE(blobmsg_check_attr(unnamed, true));
    EXPECT_TRUE(blobmsg_check_attr(unnamed, false));
    // Not extended: only passes when no name is required.
    EXPECT_FALSE(blobmsg_check_attr(plain, true));
    EXPECT_TRUE(blobmsg_check_attr(plain, false));
    // Available length shorter than the attribute.
    EXPECT_FALSE(blobmsg_check_attr_len(named, false, 11));
    EXPECT_TRUE(blobmsg_check_attr_len(named, false, 12));
    // Three bytes cannot hold even the 4-byte header, so the length field must not be relied on.
    EXPECT_FALSE(blobmsg_check_attr_len(named, false, 3));
    EXPECT_FALSE(blobmsg_check_attr(nullptr, false));
}

// The accessors take no available length, so they have to limit a false name length by the
// attribute's own length: 0x7fff is 32767, but only 8 bytes follow the header.
TEST(BlobmsgCheck, BogusNameLengthKeepsAccessorsInside)
{
    // Name length 0x7fff in a 12-byte attribute.
    std::vector<uint8_t> a = hex("82 00 00 0c 7f ff 61 00 85 00 00 0c");
    blob_attr *attr = reinterpret_cast<blob_attr *>(a.data());
    EXPECT_FALSE(blobmsg_check_attr(attr, false));
    EXPECT_EQ(0u, blobmsg_data_len(attr));
    // Equality is allowed: a pointer just past the end is valid as long as the data length is 0.
    EXPECT_LE(static_cast<uint8_t *>(blobmsg_data(attr)), a.data() + a.size());
    blob_attr *pos;
    int rem;
    int n = 0;
    blobmsg_for_each_attr(pos, attr, rem) n++;
    EXPECT_EQ(0, n);
    EXPECT_EQ(-1, blobmsg_check_array(attr, BLOBMSG_TYPE_UNSPEC));
}

// Duplicate names are kept and visited separately; the walk does no lookup or merging.
TEST(BlobmsgCheck, IterationVisitsInStorageOrderWithDuplicates)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    const char *names[] = {"x", "y", "x", "z"};
    for (const char *n : names)
        blobmsg_add_string(b, n, n);
    blob_attr *pos;
    unsigned rem;
    std::string seen;
    blobmsg_for_each_attr(pos, b->head, rem) seen += blobmsg_name(pos);
    EXPECT_EQ("xyxz", seen);
    // Stored attributes are padded to 4 bytes and the walk subtracts padded sizes, so a
    // well-formed container ends at exactly 0.
    EXPECT_EQ(0u, rem);

    // A null container is treated as empty by both macros.
    blob_attr *none = nullptr;
    int n = 0;
    int irem;
    blob_for_each_attr(pos, none, irem) n++;
    blobmsg_for_each_attr(pos, none, irem) n++;
    EXPECT_EQ(0, n);
}

// The array check returns the number of children, or -1 if the container or a child is
// unacceptable. The list check reduces that to true or false.
TEST(BlobmsgCheck, CheckArrayCountsAndTypes)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    // The returned cookie must go back to the matching close call, which completes the container.
    // Reusing one variable works because these containers are siblings, not nested.
    void *c = blobmsg_open_array(b, "arr");
    blobmsg_add_u32(b, NULL, 1);
    blobmsg_add_u32(b, NULL, 2);
    blobmsg_add_u32(b, NULL, 3);
    blobmsg_close_array(b, c);
    c = blobmsg_open_table(b, "tbl");
    blobmsg_add_string(b, "k", "v");
    blobmsg_add_u8(b, "b", 1);
    blobmsg_close_table(b, c);
    c = blobmsg_open_table(b, "unnamed-child");
    blobmsg_add_u8(b, NULL, 1);
    blobmsg_close_table(b, c);
    c = blobmsg_open_array(b, "empty");
    blobmsg_close_array(b, c);
    blobmsg_add_u32(b, "scalar", 1);

    // The pointers follow the order of the adds above, so a container inserted there shifts those
    // after it.
    blob_attr *arr = static_cast<blob_attr *>(blob_data(b->head));
    blob_attr *tbl = blob_next(arr);
    blob_attr *unnamed = blob_next(tbl);
    blob_attr *empty = blob_next(unnamed);
    blob_attr *scalar = blob_next(empty);

    EXPECT_EQ(3, blobmsg_check_array(arr, BLOBMSG_TYPE_UNSPEC));
    EXPECT_EQ(3, blobmsg_check_array(arr, BLOBMSG_TYPE_INT32));
    EXPECT_EQ(-1, blobmsg_check_array(arr, BLOBMSG_TYPE_STRING));
    EXPECT_TRUE(blobmsg_check_attr_list(arr, BLOBMSG_TYPE_INT32));
    EXPECT_FALSE(blobmsg_check_attr_list(arr, BLOBMSG_TYPE_INT8));
    EXPECT_EQ(2, blobmsg_check_array(tbl, BLOBMSG_TYPE_UNSPEC));
    // One child of another type is enough to fail: "k" is a string, but "b" is an int8.
    EXPECT_EQ(-1, blobmsg_check_array(tbl, BLOBMSG_TYPE_STRING));
    EXPECT_EQ(-1, blobmsg_check_array(unnamed, BLOBMSG_TYPE_UNSPEC));  // table children need names
    // An empty container is valid for any element type, so callers must test for a negative
    // result, not for zero.
    EXPECT_EQ(0, blobmsg_check_array(empty, BLOBMSG_TYPE_STRING));
    EXPECT_EQ(-1, blobmsg_check_array(scalar, BLOBMSG_TYPE_UNSPEC));
    // A type number outside the known range is refused even though the array itself is well
    // formed.
    EXPECT_EQ(-1, blobmsg_check_array(arr, 99));
}

TEST(BlobmsgCheck, CheckArrayRejectsBadChildren)
{
    // In the first three cases the container's 20 bytes are 4 of header, 4 of empty name and 12
    // for the child. The child then claims 10 bytes (an int32 with 2 bytes of value), 16 (more
    // than 12) or 1 (less than a header). In the last case the child is valid, but the container
    // claims 24 of 20 bytes.
    const struct {
        const char *what;
        const char *attr;
    } cases[] = {
        {"child int32 of 2 bytes", "81 00 00 14 00 00 00 00 85 00 00 0a 00 00 00 00 00 01 00 00"},
        {"child runs past the container", "81 00 00 14 00 00 00 00 85 00 00 10 00 00 00 00 00 00 00 01"},
        {"child length below the header", "81 00 00 14 00 00 00 00 85 00 00 01 00 00 00 00 00 00 00 01"},
        {"container longer than the area", "81 00 00 18 00 00 00 00 85 00 00 0c 00 00 00 00 00 00 00 01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> a = hex(c.attr);
        const blob_attr *attr = reinterpret_cast<const blob_attr *>(a.data());
        // Stricter than blobmsg_parse(): a child that does not fit gives -1 here, whereas the
        // parse ends quietly with 0.
        EXPECT_EQ(-1, blobmsg_check_array_len(attr, BLOBMSG_TYPE_UNSPEC, a.size()));
        EXPECT_FALSE(blobmsg_check_attr_list_len(attr, BLOBMSG_TYPE_UNSPEC, a.size()));
    }
}

// --- blobmsg_parse ---

class BlobmsgParse : public ::testing::Test {
  protected:
    // The order matters: "a" occurs as 1, then 2, then the string "later", so a test can tell
    // which occurrence was picked. "ab" shows that names are compared whole and not by prefix.
    void SetUp() override
    {
        b = &buf.b;
        blobmsg_buf_init(b);
        blobmsg_add_u32(b, "a", 1);
        blobmsg_add_u32(b, "a", 2);
        blobmsg_add_string(b, "b", "bee");
        blobmsg_add_string(b, "a", "later");
        blobmsg_add_u16(b, "n16", 7);
        blobmsg_add_u8(b, "ab", 9);
        void *t = blobmsg_open_table(b, "t");
        blobmsg_add_string(b, "inner", "v");
        blobmsg_close_table(b, t);
    }
    // Passes the head's payload, not the head itself. The pointers stored in tb refer into buf, so
    // they hold only while the buffer is neither changed nor freed.
    int parse(const blobmsg_policy *p, int n, blob_attr **tb)
    {
        return blobmsg_parse(p, n, tb, blob_data(b->head), static_cast<unsigned>(blob_len(b->head)));
    }
    Buf buf;
    blob_buf *b = nullptr;
};

// Policy entries are filled independently: each takes the first attribute that matches both its
// name and its type, and several entries may share one attribute.
TEST_F(BlobmsgParse, FirstMatchingAttributeWins)
{
    const blobmsg_policy p[] = {
        {"a", BLOBMSG_TYPE_INT32},  {"a", BLOBMSG_TYPE_STRING}, {"a", BLOBMSG_TYPE_UNSPEC},
        {"b", BLOBMSG_TYPE_INT32},  {"n16", BLOBMSG_CAST_INT64}, {"b", BLOBMSG_CAST_INT64},
        {"missing", BLOBMSG_TYPE_UNSPEC}, {nullptr, BLOBMSG_TYPE_UNSPEC}, {"ab", BLOBMSG_TYPE_INT8},
        {"t", BLOBMSG_TYPE_TABLE},
    };
    const int n = sizeof(p) / sizeof(p[0]);
    blob_attr *tb[n];
    ASSERT_EQ(0, parse(p, n, tb));
    ASSERT_NE(nullptr, tb[0]);
    EXPECT_EQ(1u, blobmsg_get_u32(tb[0]));
    ASSERT_NE(nullptr, tb[1]);
    // The two int32 attributes named "a" are passed over, since the type is part of the match.
    EXPECT_STREQ("later", blobmsg_get_string(tb[1]));
    EXPECT_EQ(tb[0], tb[2]);
    EXPECT_EQ(nullptr, tb[3]);  // type mismatch
    ASSERT_NE(nullptr, tb[4]);
    // The cast type accepts integers of other widths, here an int16, so the value must be read
    // with the cast accessor and not with a fixed-width getter.
    EXPECT_EQ(7u, blobmsg_cast_u64(tb[4]));
    EXPECT_EQ(nullptr, tb[5]);  // string is not an integer
    EXPECT_EQ(nullptr, tb[6]);
    // An entry without a name matches nothing in a parse by name.
    EXPECT_EQ(nullptr, tb[7]);
    ASSERT_NE(nullptr, tb[8]);
    EXPECT_EQ(9u, blobmsg_get_u8(tb[8]));
    ASSERT_NE(nullptr, tb[9]);

    const blobmsg_policy inner[] = {{"inner", BLOBMSG_TYPE_STRING}};
    blob_attr *itb[1];
    // This form takes the container attribute and finds its payload and length itself.
    ASSERT_EQ(0, blobmsg_parse_attr(inner, 1, itb, tb[9]));
    ASSERT_NE(nullptr, itb[0]);
    EXPECT_STREQ("v", blobmsg_get_string(itb[0]));
}

TEST_F(BlobmsgParse, NoDataIsEinvalAndClearsTable)
{
    const blobmsg_policy p[] = {{"a", BLOBMSG_TYPE_UNSPEC}, {"b", BLOBMSG_TYPE_UNSPEC}};
    blob_attr *tb[2];
    // Filled with a non-null pattern so that a null entry afterwards proves the parse cleared it;
    // repeated before each call because the previous one left nulls.
    std::memset(tb, 0x5a, sizeof(tb));
    EXPECT_EQ(-EINVAL, blobmsg_parse(p, 2, tb, nullptr, 12));
    EXPECT_EQ(nullptr, tb[0]);
    EXPECT_EQ(nullptr, tb[1]);
    std::memset(tb, 0x5a, sizeof(tb));
    // A valid pointer with length 0 counts as no data too, so an empty message is an error here
    // and not an empty success.
    EXPECT_EQ(-EINVAL, blobmsg_parse(p, 2, tb, blob_data(b->head), 0));
    EXPECT_EQ(nullptr, tb[0]);
    std::memset(tb, 0x5a, sizeof(tb));
    EXPECT_EQ(-EINVAL, blobmsg_parse_attr(p, 2, tb, nullptr));
    EXPECT_EQ(nullptr, tb[1]);
}

// The second attribute is an int16 with 4 bytes of value, hence -1. Entries set before the failure
// are not undone, so a non-null entry says nothing about success; the return value must be
// checked.
TEST_F(BlobmsgParse, EntriesBeforeABadAttributeStay)
{
    std::vector<uint8_t> area = hex("85 00 00 0c 00 01 61 00 00 00 00 01 86 00 00 0c 00 01 62 00 00 00 00 00");
    const blobmsg_policy p[] = {{"a", BLOBMSG_TYPE_INT32}, {"b", BLOBMSG_TYPE_UNSPEC}};
    blob_attr *tb[2];
    EXPECT_EQ(-1, blobmsg_parse(p, 2, tb, area.data(), static_cast<unsigned>(area.size())));
    // The entry points into the input itself, so the area must outlive the table.
    EXPECT_EQ(reinterpret_cast<blob_attr *>(area.data()), tb[0]);
    EXPECT_EQ(nullptr, tb[1]);
}

// Array parsing goes by position with one forward cursor: an entry skips elements of other types,
// and skipped elements are not offered to later entries.
TEST(BlobmsgParseArray, EachEntryTakesTheNextElementOfItsType)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    void *c = blobmsg_open_array(b, "arr");
    blobmsg_add_string(b, NULL, "zero");
    blobmsg_add_u32(b, NULL, 1);
    blobmsg_add_u8(b, NULL, 2);
    blobmsg_close_array(b, c);
    blob_attr *arr = static_cast<blob_attr *>(blob_data(b->head));

    // Which element (by index, -1: none) each of three policy entries gets.
    struct Case {
        const char *what;
        int types[3];
        // For int32, int8, string: the first entry skips element 0 and takes 1, the second takes
        // 2, and the string entry finds nothing because element 0 is already behind the cursor.
        // With table first, the search runs through all three elements, leaving none for the
        // string entries.
        int want[3];
    } cases[] = {
        {"in order", {BLOBMSG_TYPE_STRING, BLOBMSG_TYPE_INT32, BLOBMSG_TYPE_INT8}, {0, 1, 2}},
        {"others passed over", {BLOBMSG_TYPE_INT32, BLOBMSG_TYPE_INT8, BLOBMSG_TYPE_STRING}, {1, 2, -1}},
        {"none of the type", {BLOBMSG_TYPE_TABLE, BLOBMSG_TYPE_STRING, BLOBMSG_TYPE_STRING}, {-1, -1, -1}},
        {"unspec takes any", {BLOBMSG_TYPE_UNSPEC, BLOBMSG_TYPE_UNSPEC, BLOBMSG_TYPE_UNSPEC}, {0, 1, 2}},
        {"cast int64 matches none", {BLOBMSG_CAST_INT64, BLOBMSG_TYPE_UNSPEC, BLOBMSG_TYPE_UNSPEC}, {-1, -1, -1}},
    };
    std::vector<blob_attr *> elems;
    blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, arr, rem) elems.push_back(pos);
    // Must stop the test on failure, since the expected indexes below go up to 2.
    ASSERT_EQ(3u, elems.size());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Names stay null because elements are matched by type and order.
        blobmsg_policy p[3];
        for (int i = 0; i < 3; i++)
            p[i] = {nullptr, static_cast<decltype(blobmsg_policy::type)>(k.types[i])};
        blob_attr *tb[3];
        ASSERT_EQ(0, blobmsg_parse_array(p, 3, tb, blobmsg_data(arr),
                                         static_cast<unsigned>(blobmsg_data_len(arr))));
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(k.want[i] < 0 ? nullptr : elems[k.want[i]], tb[i]) << "entry " << i;
    }
    const blobmsg_policy one[] = {{nullptr, BLOBMSG_TYPE_STRING}};
    blob_attr *tb[1];
    ASSERT_EQ(0, blobmsg_parse_array_attr(one, 1, tb, arr));
    EXPECT_EQ(elems[0], tb[0]);
    // bundled only: no entries, nothing read (upstream reads policy[0])
    EXPECT_EQ(0, blobmsg_parse_array(one, 0, tb, blobmsg_data(arr),
                                     static_cast<unsigned>(blobmsg_data_len(arr))));
}

// Upstream's return values on areas whose last attribute does not fit: the
// attributes before it are filled and the result is 0 (a daemon answering
// UBUS_STATUS_INVALID_ARGUMENT on a non-zero result accepts them, as on a
// device); an attribute of length 1 to 3 is still malformed (-1).
TEST(BlobmsgParseTail, ReturnsUpstreamsResultOnATailThatDoesNotFit)
{
    // Two policies for the same bytes: by name for blobmsg_parse(), by position for
    // blobmsg_parse_array().
    const blobmsg_policy p[] = {{"a", BLOBMSG_TYPE_INT32}, {"b", BLOBMSG_TYPE_INT32}};
    const blobmsg_policy pa[] = {{nullptr, BLOBMSG_TYPE_INT32}, {nullptr, BLOBMSG_TYPE_INT32}};
    struct Case {
        const char *what;
        const char *area;
        // The results differ in the last case. The parse by name validates the length-3 attribute
        // and gives -1; the array parse wants int32, passes over type 3 and ends with 0. In the
        // first case 8 bytes remain after the first attribute while the second claims 12, so both
        // stop with 0.
        int parse, parseArray;
        bool firstFilled;
    } cases[] = {
        {"second longer than what remains",
         "85 00 00 0c 00 01 61 00 00 00 00 01 85 00 00 0c 00 01 62 00", 0, 0, true},
        {"three bytes after the first", "85 00 00 0c 00 01 61 00 00 00 00 01 85 00 00", 0, 0, true},
        {"second of length zero", "85 00 00 0c 00 01 61 00 00 00 00 01 00 00 00 00", 0, 0, true},
        {"second of length 3", "85 00 00 0c 00 01 61 00 00 00 00 01 85 00 00 03", -1, -1, true},
        {"type 3 of length 3 in an array of int32", "85 00 00 0c 00 01 61 00 00 00 00 01 83 00 00 03", -1, 0,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> area = hex(c.area);
        blob_attr *tb[2];
        EXPECT_EQ(c.parse, blobmsg_parse(p, 2, tb, area.data(), static_cast<unsigned>(area.size())));
        // The first attribute starts the area, so its entry must equal the area's own address.
        EXPECT_EQ(c.firstFilled, tb[0] == reinterpret_cast<blob_attr *>(area.data()));
        EXPECT_EQ(nullptr, tb[1]);
        EXPECT_EQ(c.parseArray, blobmsg_parse_array(pa, 2, tb, area.data(), static_cast<unsigned>(area.size())));
        EXPECT_EQ(c.firstFilled, tb[0] == reinterpret_cast<blob_attr *>(area.data()));
        EXPECT_EQ(nullptr, tb[1]);
    }
}
