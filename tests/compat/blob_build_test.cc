// Building with blob_buf: exact bytes of blob and blobmsg attributes, the
// growth rule, re-initialisation, nesting cookies and blob_parse.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ubox.h"

#include "compat_test_util.h"

using namespace compat_test;

// Follows one small table through the length functions. Field "a" takes 4 header bytes, 4 for its
// name and 4 for the value, 12 in all; "b" takes 4 + 4 + 2 = 10, padded to 12. The root counts its
// children padded: 4 + 12 + 12 = 28 (0x1c).
TEST(BlobBuild, WorkedTableExampleBytesAndLengths)
{
    Buf buf;
    blob_buf *b = &buf.b;
    ASSERT_EQ(0, blob_buf_init(b, BLOBMSG_TYPE_TABLE));
    ASSERT_EQ(0, blobmsg_add_u32(b, "a", 1));
    ASSERT_EQ(0, blobmsg_add_string(b, "b", "x"));

    EXPECT_EQ(28u, blob_raw_len(b->head));
    EXPECT_EQ(256, b->buflen);
    EXPECT_EQ(norm("02 00 00 1c 85 00 00 0c 00 01 61 00 00 00 00 01"
                   " 83 00 00 0a 00 01 62 00 78 00 00 00"),
              toHex(b->head, blob_raw_len(b->head)));

    blob_attr *a = static_cast<blob_attr *>(blob_data(b->head));
    blob_attr *s = blob_next(a);
    // blob_len takes the 4-byte attribute header off the raw 12; blobmsg_data_len takes the 4-byte
    // name header off as well.
    EXPECT_EQ(8u, blob_len(a));
    EXPECT_EQ(4u, blobmsg_data_len(a));
    EXPECT_EQ(12u, blob_pad_len(a));
    EXPECT_EQ(6u, blob_len(s));
    EXPECT_EQ(2u, blobmsg_data_len(s));
    EXPECT_EQ(10u, blob_raw_len(s));
    EXPECT_EQ(12u, blob_pad_len(s));
    // The extended bit is the top bit of the first byte and marks a name header: 0x85 is that bit
    // plus type 5, which is why blob_id gives 5.
    EXPECT_TRUE(blob_is_extended(a));
    EXPECT_FALSE(blob_is_extended(b->head));
    EXPECT_EQ(5u, blob_id(a));
    EXPECT_STREQ("a", blobmsg_name(a));
    EXPECT_STREQ("x", blobmsg_get_string(s));
    EXPECT_EQ(1u, blobmsg_get_u32(a));
    // The root is not extended: blobmsg_data falls back to blob_data.
    EXPECT_EQ(blob_data(b->head), blobmsg_data(b->head));
    EXPECT_EQ(24u, blobmsg_data_len(b->head));
}

// One way of filling an initialised root, with the bytes it must leave there; the root's own
// 4-byte header is not part of payload.
struct BuildCase {
    const char *what;
    std::function<void(blob_buf *)> build;
    const char *payload;  // expected root payload
};

static const BuildCase kBuildCases[] = {
    {"table t {p:u16 0x1234, q:u8 1}",
     [](blob_buf *b) {
         // The u16 is 10 bytes raw and the u8 is 9, both padded to 12, so the table is 4 + 4 + 12
         // + 12 = 32 (0x20) long.
         void *c = blobmsg_open_table(b, "t");
         blobmsg_add_u16(b, "p", 0x1234);
         blobmsg_add_u8(b, "q", 1);
         blobmsg_close_table(b, c);
     },
     "82 00 00 20 00 01 74 00 86 00 00 0a 00 01 70 00 12 34 00 00 87 00 00 09 00 01 71 00 01 00 00 00"},
    {"array element u64", [](blob_buf *b) { blobmsg_add_u64(b, NULL, 0x0102030405060708ull); },
     "84 00 00 10 00 00 00 00 01 02 03 04 05 06 07 08"},
    {"array element double 1.5", [](blob_buf *b) { blobmsg_add_double(b, "", 1.5); },
     "88 00 00 10 00 00 00 00 3f f8 00 00 00 00 00 00"},
    {"array element empty string", [](blob_buf *b) { blobmsg_add_string(b, NULL, ""); },
     "83 00 00 09 00 00 00 00 00 00 00 00"},
    {"UNSPEC without value", [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "n", NULL, 0); },
     "80 00 00 08 00 01 6e 00"},
    {"u32 neg = -5", [](blob_buf *b) { blobmsg_add_u32(b, "neg", static_cast<uint32_t>(-5)); },
     "85 00 00 10 00 03 6e 65 67 00 00 00 ff ff ff fb"},
    {"u8 0xff", [](blob_buf *b) { blobmsg_add_u8(b, "b", 0xff); }, "87 00 00 09 00 01 62 00 ff 00 00 00"},
    {"u16 keeps the low 16 bits",
     [](blob_buf *b) { blobmsg_add_u16(b, "c", static_cast<uint16_t>(0x12345)); },
     "86 00 00 0a 00 01 63 00 23 45 00 00"},
    {"u64 max", [](blob_buf *b) { blobmsg_add_u64(b, "d", UINT64_MAX); },
     "84 00 00 10 00 01 64 00 ff ff ff ff ff ff ff ff"},
    {"double -2", [](blob_buf *b) { blobmsg_add_double(b, "d", -2.0); },
     "88 00 00 10 00 01 64 00 c0 00 00 00 00 00 00 00"},
    {"odd string, no padding left", [](blob_buf *b) { blobmsg_add_string(b, "s", "abc"); },
     "83 00 00 0c 00 01 73 00 61 62 63 00"},
    {"string needing 3 padding bytes", [](blob_buf *b) { blobmsg_add_string(b, "s", "abcd"); },
     "83 00 00 0d 00 01 73 00 61 62 63 64 00 00 00 00"},
    {"4-byte name: 8-byte header", [](blob_buf *b) { blobmsg_add_u8(b, "abcd", 1); },
     "87 00 00 0d 00 04 61 62 63 64 00 00 01 00 00 00"},
    {"6-byte name: 12-byte header", [](blob_buf *b) { blobmsg_add_u32(b, "status", 0); },
     "85 00 00 14 00 06 73 74 61 74 75 73 00 00 00 00 00 00 00 00"},
    {"empty table x",
     [](blob_buf *b) { blobmsg_close_table(b, blobmsg_open_table(b, "x")); }, "82 00 00 08 00 01 78 00"},
    {"empty unnamed array",
     [](blob_buf *b) { blobmsg_close_array(b, blobmsg_open_array(b, NULL)); }, "81 00 00 08 00 00 00 00"},
    {"table t { array a [u8 1, u8 2] }",
     [](blob_buf *b) {
         // Containers close innermost first, since each close makes the parent current again. The
         // array is 8 + 12 + 12 = 32 bytes (0x20), and the table around it 8 + 32 = 40 (0x28).
         void *t = blobmsg_open_table(b, "t");
         void *a = blobmsg_open_array(b, "a");
         blobmsg_add_u8(b, NULL, 1);
         blobmsg_add_u8(b, NULL, 2);
         blobmsg_close_array(b, a);
         blobmsg_close_table(b, t);
     },
     "82 00 00 28 00 01 74 00 81 00 00 20 00 01 61 00"
     " 87 00 00 09 00 00 00 00 01 00 00 00 87 00 00 09 00 00 00 00 02 00 00 00"},
    {"printf", [](blob_buf *b) { EXPECT_EQ(3, blobmsg_printf(b, "p", "%d-%s", 7, "x")); },
     "83 00 00 0c 00 01 70 00 37 2d 78 00"},
    {"printf then another field",
     [](blob_buf *b) {
         // The text with its NUL makes 13 raw bytes (0x0d), so the next field has to start after
         // three bytes of padding, at 16.
         blobmsg_printf(b, "p", "%s", "abcd");
         blobmsg_add_u8(b, "q", 1);
     },
     "83 00 00 0d 00 01 70 00 61 62 63 64 00 00 00 00 87 00 00 09 00 01 71 00 01 00 00 00"},
    {"UNSPEC with 3 bytes",
     [](blob_buf *b) {
         const uint8_t v[] = {1, 2, 3};
         blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "n", v, 3);
     },
     "80 00 00 0b 00 01 6e 00 01 02 03 00"},
    {"blob_put_u32 id 6", [](blob_buf *b) { blob_put_u32(b, BLOB_ATTR_INT32, 0x01020304); },
     "06 00 00 08 01 02 03 04"},
    {"blob_put_int16 / u8 / string",
     [](blob_buf *b) {
         // Plain blob attributes carry neither the extended bit nor a name: 4 + 2 = 6 bytes, 4 + 1
         // = 5 and 4 + 3 = 7, with the string's NUL counted.
         blob_put_int16(b, BLOB_ATTR_INT16, 0xabcd);
         blob_put_u8(b, BLOB_ATTR_INT8, 5);
         blob_put_string(b, BLOB_ATTR_STRING, "hi");
     },
     "05 00 00 06 ab cd 00 00 04 00 00 05 05 00 00 00 03 00 00 07 68 69 00 00"},
    {"blob_put_u64", [](blob_buf *b) { blob_put_u64(b, BLOB_ATTR_INT64, 0x1122334455667788ull); },
     "07 00 00 0c 11 22 33 44 55 66 77 88"},
    {"blob nest",
     [](blob_buf *b) {
         // The nested attribute holds one padded u8, so its length is 4 + 8 = 12; the second u8
         // shows that blob_nest_end returned to the root.
         void *c = blob_nest_start(b, BLOB_ATTR_NESTED);
         blob_put_u8(b, BLOB_ATTR_INT8, 1);
         blob_nest_end(b, c);
         blob_put_u8(b, BLOB_ATTR_INT8, 2);
     },
     "01 00 00 0c 04 00 00 05 01 00 00 00 04 00 00 05 02 00 00 00"},
    {"blob_put_raw",
     [](blob_buf *b) {
         // The raw bytes are a complete attribute with its own header. The u8 added behind them
         // lands in the right place only if the root's length moved on by those 8 bytes.
         const std::vector<uint8_t> raw = hex("06 00 00 08 00 00 00 2a");
         blob_put_raw(b, raw.data(), static_cast<unsigned>(raw.size()));
         blob_put_u8(b, BLOB_ATTR_INT8, 1);
     },
     "06 00 00 08 00 00 00 2a 04 00 00 05 01 00 00 00"},
    {"blobmsg_add_blob copies type, name and value",
     [](blob_buf *b) {
         blob_buf src{};
         blobmsg_buf_init(&src);
         blobmsg_add_u32(&src, "k", 7);
         blobmsg_add_blob(b, static_cast<blob_attr *>(blob_data(src.head)));
         // Releasing the source before the bytes are compared shows that the new field does not
         // point into it.
         blob_buf_free(&src);
     },
     "85 00 00 0c 00 01 6b 00 00 00 00 07"},
};

// Runs each case on a buffer whose spare bytes are 0xee, so a padding byte that the builder leaves
// unwritten shows up in the comparison.
TEST(BlobBuild, FixtureBytes)
{
    for (const BuildCase &c : kBuildCases) {
        SCOPED_TRACE(c.what);
        Buf buf;
        // Dirty, reused allocation: padding must still be written as zero.
        ASSERT_EQ(0, blobmsg_buf_init(&buf.b));
        std::memset(buf.b.buf, 0xee, static_cast<size_t>(buf.b.buflen));
        // Starts a new root on the same allocation; the 0xee bytes behind the root header stay.
        ASSERT_EQ(0, blobmsg_buf_init(&buf.b));
        c.build(&buf.b);
        EXPECT_EQ(norm(c.payload), payloadHex(buf.b));
        EXPECT_EQ(4u + hex(c.payload).size(), blob_raw_len(buf.b.head));
    }
}

TEST(BlobBuild, HeaderAccessorsAndHdrlen)
{
    // The name header is a 2-byte length, the name and its NUL, rounded up to a multiple of 4: a
    // 1-byte name needs 4, a 2-byte name 5 and so 8, a 5-byte name exactly 8, a 6-byte name 9 and
    // so 12.
    EXPECT_EQ(4, blobmsg_hdrlen(0));
    EXPECT_EQ(4, blobmsg_hdrlen(1));
    EXPECT_EQ(8, blobmsg_hdrlen(2));
    EXPECT_EQ(8, blobmsg_hdrlen(4));
    EXPECT_EQ(8, blobmsg_hdrlen(5));
    EXPECT_EQ(12, blobmsg_hdrlen(6));
    EXPECT_EQ(8, BLOBMSG_PADDING(5));
    EXPECT_EQ(8, BLOBMSG_PADDING(8));

    // First byte 0xfe is the extended bit plus id 0x7e. The length 0x0b is 11, which leaves 7
    // bytes of payload and puts the next attribute at the padded 12.
    std::vector<uint8_t> a = hex("fe 00 00 0b 00 00 00 00 00 00 00 00");
    blob_attr *attr = reinterpret_cast<blob_attr *>(a.data());
    EXPECT_EQ(0x7eu, blob_id(attr));
    EXPECT_TRUE(blob_is_extended(attr));
    EXPECT_EQ(11u, blob_raw_len(attr));
    EXPECT_EQ(7u, blob_len(attr));
    EXPECT_EQ(12u, blob_pad_len(attr));
    EXPECT_EQ(reinterpret_cast<uint8_t *>(attr) + 12, reinterpret_cast<uint8_t *>(blob_next(attr)));

    // The accessors accept a null attribute and answer with null or 0.
    EXPECT_EQ(nullptr, blobmsg_data(nullptr));
    EXPECT_EQ(0u, blobmsg_data_len(nullptr));
    EXPECT_EQ(nullptr, blobmsg_get_string(nullptr));
}

// Reads one 8-byte payload at each width. The narrower getters take the leading bytes, not the
// low-order ones, so 80 00 ... 01 gives the smallest signed value at 32, 16 and 8 bits, and that
// value plus 1 at 64.
TEST(BlobBuild, BlobGettersDecodeBigEndian)
{
    std::vector<uint8_t> a = hex("07 00 00 0c 80 00 00 00 00 00 00 01");
    blob_attr *attr = reinterpret_cast<blob_attr *>(a.data());
    EXPECT_EQ(0x8000000000000001ull, blob_get_u64(attr));
    EXPECT_EQ(INT64_MIN + 1, blob_get_int64(attr));
    EXPECT_EQ(0x80000000u, blob_get_u32(attr));
    EXPECT_EQ(INT32_MIN, blob_get_int32(attr));
    EXPECT_EQ(0x8000u, blob_get_u16(attr));
    EXPECT_EQ(INT16_MIN, blob_get_int16(attr));
    EXPECT_EQ(0x80u, blob_get_u8(attr));
    EXPECT_EQ(INT8_MIN, blob_get_int8(attr));
}

TEST(BlobBuild, BlobmsgGettersAndCasts)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    blobmsg_add_u8(b, "u8", 0xff);
    blobmsg_add_u16(b, "u16", 0xfffe);
    blobmsg_add_u32(b, "u32", 0xffffffffu);
    blobmsg_add_u64(b, "u64", 0xfffffffffffffffdull);
    blobmsg_add_double(b, "d", -0.25);
    blobmsg_add_string(b, "s", "str");

    // The value each cast must give, in the order the fields were added. The unsigned cast widens
    // with zeros and the signed one extends the sign, so the u8 0xff becomes 255 or -1; the double
    // and the string give 0 in both.
    struct Want {
        uint64_t u;
        int64_t s;
    } const want[] = {{255, -1}, {65534, -2}, {4294967295u, -1}, {0xfffffffffffffffdull, -3}, {0, 0}, {0, 0}};
    blob_attr *pos;
    size_t rem;
    size_t i = 0;
    blobmsg_for_each_attr(pos, b->head, rem) {
        SCOPED_TRACE(blobmsg_name(pos));
        ASSERT_LT(i, sizeof(want) / sizeof(want[0]));
        EXPECT_EQ(want[i].u, blobmsg_cast_u64(pos));
        EXPECT_EQ(want[i].s, blobmsg_cast_s64(pos));
        i++;
    }
    // Without this count, a loop that ended early would pass unnoticed.
    EXPECT_EQ(6u, i);

    blob_attr *first = static_cast<blob_attr *>(blob_data(b->head));
    EXPECT_TRUE(blobmsg_get_bool(first));
    EXPECT_EQ(0xffu, blobmsg_get_u8(first));
    // Four steps from "u8" pass over the three wider integers and reach the double.
    blob_attr *d = blob_next(blob_next(blob_next(blob_next(first))));
    EXPECT_EQ(-0.25, blobmsg_get_double(d));
    EXPECT_STREQ("str", blobmsg_get_string(blob_next(d)));
    EXPECT_EQ(4u, blobmsg_data_len(blob_next(d)));
}

// --- growth ---

TEST(BlobGrowth, InitOnZeroedStructAllocates256)
{
    Buf buf;
    ASSERT_EQ(0, blob_buf_init(&buf.b, 0));
    EXPECT_EQ(256, buf.b.buflen);
    EXPECT_NE(nullptr, buf.b.grow);
    // The root attribute lies at the very start of the allocation. Its header word holds id 0 and
    // length 4, which is the header itself.
    EXPECT_EQ(buf.b.buf, static_cast<void *>(buf.b.head));
    EXPECT_EQ(norm("00 00 00 04"), toHex(buf.b.head, 4));
}

TEST(BlobGrowth, SixteenByteAttributesStepBy256)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    for (int k = 1; k <= 50; k++) {
        SCOPED_TRACE(k);
        ASSERT_EQ(0, blobmsg_add_u64(b, "a", static_cast<uint64_t>(k)));
        // Attribute k ends at 4 + 16 k; growth happens only when that passes buflen.
        int end = 4 + 16 * k;
        // Rounds the end up to a multiple of 256. Attribute 15 ends at 244 and still fits;
        // attribute 16 ends at 260, and (260 - 1) / 256 + 1 = 2 steps give 512.
        int want = (end <= 256) ? 256 : ((end - 1) / 256 + 1) * 256;
        EXPECT_EQ(want, b->buflen);
        EXPECT_EQ(0, b->buflen % 256);
    }
    EXPECT_EQ(static_cast<size_t>(4 + 16 * 50), blob_raw_len(b->head));
    // Every value survived the reallocations.
    blob_attr *pos;
    int rem;
    uint64_t expect = 1;
    blobmsg_for_each_attr(pos, b->head, rem) EXPECT_EQ(expect++, blobmsg_get_u64(pos));
    // The counter started at 1 and moved once for each of the 50 values, so 51 also proves that
    // none was skipped.
    EXPECT_EQ(51u, expect);
}

TEST(BlobGrowth, LargeStringGrowsBySeveralSteps)
{
    Buf buf;
    blobmsg_buf_init(&buf.b);
    // Needs 4 bytes for the root, 4 + 4 for the headers and 1000 for the text with its NUL, 1012
    // in all. That is 756 more than the first 256, so the buffer grows by three steps at once.
    std::string s(999, 's');
    ASSERT_EQ(0, blobmsg_add_string(&buf.b, "s", s.c_str()));
    EXPECT_EQ(1024, buf.b.buflen);
    // Newly grown bytes are zero-filled: the unused tail reads as zero.
    const uint8_t *p = static_cast<const uint8_t *>(buf.b.buf);
    for (int i = static_cast<int>(blob_pad_len(buf.b.head)); i < buf.b.buflen; i++)
        ASSERT_EQ(0, p[i]) << i;
}

// A string buffer holds maxlen characters and their NUL: filling it to the
// last byte stays inside the allocation (under ASan a short reserve is a
// heap-buffer-overflow), and the sizes are upstream's.
TEST(BlobGrowth, StringBufferHoldsMaxlenAndTheNul)
{
    // The text starts at byte 12, behind the root header, the attribute header and the empty
    // name's 4 bytes. So 243 characters and the NUL end exactly at 256, while 244 reach 257 and
    // need 512.
    const struct {
        const char *what;
        unsigned maxlen;
        int buflen;
    } cases[] = {
        {"fits the first block with its NUL only", 243, 256},
        {"the NUL needs the next step", 244, 512},
        {"several steps", 1000, 1024},
        {"empty", 0, 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Buf buf;
        blobmsg_buf_init(&buf.b);
        char *p = static_cast<char *>(blobmsg_alloc_string_buffer(&buf.b, "", c.maxlen));
        ASSERT_NE(nullptr, p);
        std::memset(p, 'x', c.maxlen);
        p[c.maxlen] = 0;
        // The field joins the root here, and its length comes from the text's NUL, so the
        // terminator must be in place before the call.
        blobmsg_add_string_buffer(&buf.b);
        EXPECT_EQ(c.buflen, buf.b.buflen);
        blob_attr *a = static_cast<blob_attr *>(blob_data(buf.b.head));
        EXPECT_EQ(std::string(c.maxlen, 'x'), blobmsg_get_string(a));
        // The string is the root's one child, so the root's payload must equal the child's padded
        // length.
        EXPECT_EQ(blob_pad_len(a), blob_len(buf.b.head));
    }

    // realloc_string_buffer gives the same room.
    Buf buf;
    blobmsg_buf_init(&buf.b);
    ASSERT_NE(nullptr, blobmsg_alloc_string_buffer(&buf.b, "", 1));
    // Growing may move the allocation, so the pointer from the first call must not be used after
    // this one.
    char *p = static_cast<char *>(blobmsg_realloc_string_buffer(&buf.b, 600));
    ASSERT_NE(nullptr, p);
    std::memset(p, 'y', 600);
    p[600] = 0;
    blobmsg_add_string_buffer(&buf.b);
    EXPECT_EQ(std::string(600, 'y'), blobmsg_get_string(static_cast<blob_attr *>(blob_data(buf.b.head))));

    // printf formatting reserves exactly its text.
    Buf pb;
    blobmsg_buf_init(&pb.b);
    // Returns the number of characters without the NUL. With 12 bytes of headers and the NUL the
    // end is at 257, one byte past the first block.
    EXPECT_EQ(244, blobmsg_printf(&pb.b, "", "%s", std::string(244, 'z').c_str()));
    EXPECT_EQ(512, pb.b.buflen);
}

// A growth of 0 bytes still takes one step, as upstream's; a negative one
// changes nothing.
TEST(BlobGrowth, GrowByZeroTakesOneStep)
{
    Buf buf;
    blob_buf_init(&buf.b, 0);
    EXPECT_TRUE(blob_buf_grow(&buf.b, 0));
    EXPECT_EQ(512, buf.b.buflen);
    // The growth is (n / 256 + 1) * 256 in integer arithmetic: -300 / 256 truncates to -1, so the
    // sum is 0, nothing is added and the call still succeeds.
    EXPECT_TRUE(blob_buf_grow(&buf.b, -300));
    EXPECT_EQ(512, buf.b.buflen);
    // An exact multiple takes one step more than its size: 256 / 256 + 1 = 2 steps, so 512 becomes
    // 1024.
    EXPECT_TRUE(blob_buf_grow(&buf.b, 256));
    EXPECT_EQ(1024, buf.b.buflen);
}

// 78 steps give 19968 and 79 give 20224, the first size to reach 20000. Since each of these
// attributes is far smaller than one step, the figure is the same whichever kind fills the buffer.
TEST(BlobGrowth, FirstBuflenReaching20000Is20224)
{
    const struct {
        const char *what;
        std::function<void(blob_buf *)> add;
    } cases[] = {
        {"u8", [](blob_buf *b) { blobmsg_add_u8(b, "x", 1); }},
        {"u32", [](blob_buf *b) { blobmsg_add_u32(b, "x", 1); }},
        {"u64", [](blob_buf *b) { blobmsg_add_u64(b, "x", 1); }},
        {"string", [](blob_buf *b) { blobmsg_add_string(b, "name", "twenty characters..."); }},
        {"blob u32", [](blob_buf *b) { blob_put_u32(b, 1, 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Buf buf;
        blobmsg_buf_init(&buf.b);
        int prev = buf.b.buflen;
        while (buf.b.buflen < 20000) {
            c.add(&buf.b);
            // One small attribute may add no step or a single one, never two.
            ASSERT_TRUE(buf.b.buflen == prev || buf.b.buflen == prev + 256);
            prev = buf.b.buflen;
        }
        EXPECT_EQ(20224, buf.b.buflen);
    }
}

TEST(BlobGrowth, ReinitKeepsAllocationAndOldBytes)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    while (b->buflen < 1536)
        blobmsg_add_u32(b, "v", 0xabcdef01);
    ASSERT_EQ(1536, b->buflen);
    // Kept to show that the second init neither moves nor replaces the allocation.
    void *mem = b->buf;

    ASSERT_EQ(0, blob_buf_init(b, 0));
    EXPECT_EQ(1536, b->buflen);
    EXPECT_EQ(mem, b->buf);
    EXPECT_EQ(4u, blob_raw_len(b->head));
    EXPECT_EQ(0u, blob_id(b->head));
    // Bytes past the new root are not cleared.
    EXPECT_EQ(norm("85 00 00 0c"), toHex(static_cast<uint8_t *>(b->buf) + 4, 4));

    // Building again on the kept allocation gives clean bytes.
    blobmsg_add_string(b, "b", "x");
    // The new string lies over the first old field. Its last two padding bytes held ef 01 from the
    // old value, so zeros here prove that padding is written and not taken over.
    EXPECT_EQ(norm("83 00 00 0a 00 01 62 00 78 00 00 00"), payloadHex(*b));
    EXPECT_EQ(1536, b->buflen);
}

TEST(BlobGrowth, FreeThenInitAgain)
{
    blob_buf b{};
    ASSERT_EQ(0, blobmsg_buf_init(&b));
    blobmsg_add_string(&b, "k", std::string(600, 'v').c_str());
    // Freeing clears the storage fields but leaves the grow callback, so a buffer can be
    // initialised again with the callback it had.
    auto grow = b.grow;
    blob_buf_free(&b);
    EXPECT_EQ(nullptr, b.buf);
    EXPECT_EQ(nullptr, b.head);
    EXPECT_EQ(0, b.buflen);
    EXPECT_EQ(grow, b.grow);
    blob_buf_free(&b);  // releasing twice is harmless

    ASSERT_EQ(0, blobmsg_buf_init(&b));
    EXPECT_EQ(256, b.buflen);
    EXPECT_EQ(2u, blob_id(b.head));
    EXPECT_EQ(4u, blob_raw_len(b.head));
    blob_buf_free(&b);
}

// Counts calls to exactGrow, which gets no argument of the test's own to count in; the test resets
// it before use.
static int g_exact_grow_calls;

// Grows by exactly the deficit, to show a caller-installed grow is kept and used.
static bool exactGrow(blob_buf *buf, int minlen)
{
    g_exact_grow_calls++;
    // minlen is the number of bytes missing. On the first growth buf is null and realloc acts as
    // malloc; on failure the old block and both fields stay as they were.
    void *p = realloc(buf->buf, static_cast<size_t>(buf->buflen + minlen));
    if (!p)
        return false;
    buf->buf = p;
    buf->buflen += minlen;
    return true;
}

static bool failGrow(blob_buf *, int) { return false; }

TEST(BlobGrowth, CustomGrowFunctionIsKept)
{
    blob_buf b{};
    b.grow = exactGrow;
    g_exact_grow_calls = 0;
    // The first growth is for the 4 bytes of the root header alone. The u32 field then asks for
    // its 12, which makes 16 bytes after two calls.
    ASSERT_EQ(0, blob_buf_init(&b, 0));
    EXPECT_EQ(4, b.buflen);
    blobmsg_add_u32(&b, "a", 1);
    EXPECT_EQ(16, b.buflen);
    EXPECT_EQ(2, g_exact_grow_calls);
    EXPECT_EQ(exactGrow, b.grow);
    blob_buf_free(&b);
}

// 16 of the 256 bytes are in use when the failing callback goes in, so each 300-byte name or value
// below needs a growth and is refused.
TEST(BlobGrowth, FailedGrowthLeavesBufferUnchanged)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    blobmsg_add_u32(b, "a", 1);
    const std::string before = payloadHex(*b);
    b->grow = failGrow;

    const std::string big(300, 'n');
    EXPECT_EQ(-1, blobmsg_add_string(b, "s", big.c_str()));
    EXPECT_EQ(nullptr, blobmsg_open_table(b, big.c_str()));
    EXPECT_EQ(nullptr, blob_put(b, 1, big.data(), 300));
    EXPECT_EQ(-1, blobmsg_printf(b, "p", "%s", big.c_str()));
    EXPECT_EQ(256, b->buflen);
    // The refused open must not leave the buffer inside a half-made table: head still points at
    // the root.
    EXPECT_EQ(b->buf, static_cast<void *>(b->head));
    EXPECT_EQ(before, payloadHex(*b));

    blob_buf z{};
    // A zeroed buffer has no storage, so init itself needs the callback and is the call that
    // reports the failure.
    z.grow = failGrow;
    EXPECT_EQ(-ENOMEM, blob_buf_init(&z, 0));
}

TEST(BlobGrowth, AttributeLengthLimitIsRefused)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    // 0xffffff bytes is the most an attribute length can express.
    EXPECT_EQ(-1, blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "", nullptr, 0xfffffa));
    // This attribute alone would be 0xfffffc bytes and could be expressed, but the root has to
    // count it too and would need 0x1000000.
    EXPECT_EQ(nullptr, blob_put(b, 1, nullptr, 0xfffff8));
    EXPECT_EQ(nullptr, blob_new(b, 1, 0x1000000));
    // The refusals come without a growth, so an oversized request costs no memory.
    EXPECT_EQ(256, b->buflen);
    EXPECT_EQ(4u, blob_raw_len(b->head));
}

// --- nesting and cookies ---

TEST(BlobNest, CookieIsParentOffsetPlusConstant)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    blobmsg_add_u32(b, "a", 1);  // 12 bytes at offset 4

    // A cookie is the parent's offset in the buffer plus BLOB_COOKIE. The root is at offset 0, so
    // the cookie is the constant alone; the constant also keeps it apart from the null that a
    // failed open returns.
    void *outer = blobmsg_open_table(b, "t");
    EXPECT_EQ(reinterpret_cast<void *>(static_cast<uintptr_t>(BLOB_COOKIE)), outer);
    // While open, the parent has grown by the container's header word only.
    EXPECT_EQ(4u + 12u + 4u, blob_raw_len(static_cast<blob_attr *>(b->buf)));
    // While a container is open, head points at it and not at the root. It starts at 4 + 12 = 16
    // and is 8 bytes long, header word and name; the root counts the name once the container is
    // closed.
    blob_attr *t = b->head;
    EXPECT_EQ(8u, blob_raw_len(t));
    EXPECT_EQ(16, reinterpret_cast<char *>(t) - static_cast<char *>(b->buf));

    void *inner = blobmsg_open_array(b, "arr");
    // The parent is now table t at offset 16, so its offset shows in the cookie.
    EXPECT_EQ(reinterpret_cast<void *>(static_cast<uintptr_t>(16 + BLOB_COOKIE)), inner);
    blobmsg_add_u8(b, NULL, 1);
    blobmsg_close_array(b, inner);
    blobmsg_close_table(b, outer);
    EXPECT_EQ(b->buf, static_cast<void *>(b->head));

    // blob_nest_start follows the same cookie rule, and an empty nest is just its 4-byte header.
    void *c = blob_nest_start(b, 1);
    EXPECT_EQ(reinterpret_cast<void *>(static_cast<uintptr_t>(BLOB_COOKIE)), c);
    blob_nest_end(b, c);

    EXPECT_EQ(norm("85 00 00 0c 00 01 61 00 00 00 00 01"
                   " 82 00 00 20 00 01 74 00"
                   " 81 00 00 18 00 03 61 72 72 00 00 00 87 00 00 09 00 00 00 00 01 00 00 00"
                   " 01 00 00 04"),
              payloadHex(*b));
}

// The table is opened in the first block and closed after the buffer has grown several times. An
// offset stays valid when the storage moves, where a pointer to the parent would not.
TEST(BlobNest, CookiesSurviveReallocation)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    void *t = blobmsg_open_table(b, "t");
    for (int i = 0; i < 100; i++)
        blobmsg_add_u32(b, "v", static_cast<uint32_t>(i));
    blobmsg_close_table(b, t);
    EXPECT_GT(b->buflen, 256);
    blob_attr *tt = static_cast<blob_attr *>(blob_data(b->head));
    // Header and name take 8 bytes and each u32 field 12, so the closed table is 1208 bytes long.
    EXPECT_EQ(8u + 100u * 12u, blob_raw_len(tt));
    EXPECT_EQ(100, blobmsg_check_array(tt, BLOBMSG_TYPE_INT32));
}

// --- blob_parse ---

TEST(BlobParse, LastDuplicateWinsAndBadIdsDropped)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blob_buf_init(b, 0);
    blob_put_u32(b, 1, 10);
    blob_put_string(b, 2, "first");
    blob_put_u32(b, 1, 20);
    blob_put_u16(b, 1, 30);                   // wrong size for INT32: dropped
    blob_put(b, 2, "no-nul", 6);              // string without NUL: dropped
    blob_put_u32(b, 5, 1);                    // id past max: dropped
    blob_put_u8(b, 3, 0);                     // BLOB_ATTR_LAST type: not checked

    // Indexed by attribute id, so four entries cover ids 0 to 3; id 0 does not occur in the
    // buffer.
    static const blob_attr_info info[4] = {
        {BLOB_ATTR_LAST, 0, 0, nullptr},
        {BLOB_ATTR_INT32, 0, 0, nullptr},
        {BLOB_ATTR_STRING, 0, 0, nullptr},
        {BLOB_ATTR_LAST, 0, 0, nullptr},
    };
    blob_attr *tb[4];
    // Filling the table with garbage first shows that blob_parse clears the entries it finds
    // nothing for.
    std::memset(tb, 0xab, sizeof(tb));
    // The result counts filled entries, not accepted attributes: id 1 is accepted twice, with 10
    // and then 20, and counts once.
    EXPECT_EQ(3, blob_parse(b->head, tb, info, 4));
    EXPECT_EQ(nullptr, tb[0]);
    ASSERT_NE(nullptr, tb[1]);
    EXPECT_EQ(20u, blob_get_u32(tb[1]));
    ASSERT_NE(nullptr, tb[2]);
    EXPECT_STREQ("first", blob_get_string(tb[2]));
    ASSERT_NE(nullptr, tb[3]);
    EXPECT_EQ(0u, blob_get_u8(tb[3]));

    // Without info, the last of each id is taken as is.
    EXPECT_EQ(3, blob_parse(b->head, tb, nullptr, 4));
    // With no type check the later u16 (2 bytes) and the unterminated string (6 bytes) replace the
    // earlier ones. Id 5 is still dropped, being past the table's end.
    EXPECT_EQ(2u, blob_len(tb[1]));
    EXPECT_EQ(6u, blob_len(tb[2]));
}

TEST(BlobParse, MinMaxAndUntrustedLength)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blob_buf_init(b, 0);
    blob_put(b, 1, "abc", 3);
    blob_put(b, 2, "abcdefgh", 8);
    // The bounds apply to the raw length, header included, as upstream's:
    // id 1 (raw 7) passes a minimum of 6, id 2 (raw 12) fails a maximum of 10,
    // where bounds on the payload (3 and 8 bytes) would give the reverse.
    const blob_attr_info info[3] = {
        {BLOB_ATTR_LAST, 0, 0, nullptr},
        {BLOB_ATTR_BINARY, 6, 0, nullptr},
        {BLOB_ATTR_BINARY, 0, 10, nullptr},
    };
    blob_attr *tb[3];
    EXPECT_EQ(1, blob_parse(b->head, tb, info, 3));
    EXPECT_NE(nullptr, tb[1]);
    EXPECT_EQ(nullptr, tb[2]);

    size_t raw = blob_raw_len(b->head);
    // The root claims 4 + 8 + 12 = 24 bytes; given a limit of 23, the parser refuses it whole and
    // clears the entries of the previous call.
    EXPECT_EQ(0, blob_parse_untrusted(b->head, raw - 1, tb, info, 3));
    EXPECT_EQ(nullptr, tb[1]);
    EXPECT_EQ(1, blob_parse_untrusted(b->head, raw, tb, info, 3));
}

TEST(BlobMisc, MemdupAndEqual)
{
    Buf buf;
    blobmsg_buf_init(&buf.b);
    blobmsg_add_string(&buf.b, "k", "value");
    blob_attr *a = static_cast<blob_attr *>(blob_data(buf.b.head));
    blob_attr *copy = blob_memdup(a);
    ASSERT_NE(nullptr, copy);
    EXPECT_TRUE(blob_attr_equal(a, copy));
    // Changes one byte of the copy and leaves the length alone, so the comparison has to look at
    // the contents; the original keeps its "value".
    static_cast<char *>(blobmsg_data(copy))[0] = 'V';
    EXPECT_FALSE(blob_attr_equal(a, copy));
    // blob_memdup returns a heap block that belongs to the caller.
    free(copy);
}

// Programs compiled against the headers reach these fields and constants directly, so a changed
// offset or number would break them without a compile error.
TEST(BlobMisc, StructLayout)
{
    EXPECT_EQ(4u, sizeof(blob_attr));
    EXPECT_EQ(0u, offsetof(blob_attr, id_len));
    EXPECT_EQ(0u, offsetof(blob_buf, head));
    EXPECT_EQ(sizeof(void *), offsetof(blob_buf, grow));
    EXPECT_EQ(2 * sizeof(void *), offsetof(blob_buf, buflen));
    // buflen is an int but takes a pointer-sized slot: with 8-byte pointers it is at 16, buf at
    // 24, and the struct is 32 bytes.
    EXPECT_EQ(3 * sizeof(void *), offsetof(blob_buf, buf));
    EXPECT_EQ(4 * sizeof(void *), sizeof(blob_buf));
    EXPECT_EQ(2u, sizeof(blobmsg_hdr));
    EXPECT_EQ(0x01234567, BLOB_COOKIE);
    EXPECT_EQ(9, BLOB_ATTR_LAST);
    EXPECT_EQ(8, BLOBMSG_TYPE_LAST);
    EXPECT_EQ(9, __BLOBMSG_TYPE_LAST);
    EXPECT_EQ(9, BLOBMSG_CAST_INT64);
    // Booleans share the number of the 8-bit integer, which is why u8 fields start with 0x87.
    EXPECT_EQ(7, BLOBMSG_TYPE_BOOL);
}
