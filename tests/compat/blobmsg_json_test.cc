// blobmsg_json: formatting (compact, pretty, escapes, empty containers) and
// the JSON text -> blobmsg mapping.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "compat_test_util.h"

using namespace compat_test;

namespace {

// Takes ownership of a malloc'ed string from the formatter and frees it after copying. A null
// result becomes the text "<null>", so a failed format shows up as an ordinary mismatch instead of
// a null std::string construction.
std::string take(char *s)
{
    if (!s)
        return "<null>";
    std::string out(s);
    free(s);
    return out;
}

// Formats the whole message as a braced object. A negative indent gives the compact form; 0 or
// more gives the pretty form starting at that depth.
std::string fmt(blob_buf *b, int indent = -1)
{
    return take(blobmsg_format_json_indent(b->head, true, indent));
}

}  // namespace

TEST(BlobmsgJsonFormat, WorkedExampleCompactAndPretty)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blob_buf_init(b, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u32(b, "a", 1);
    blobmsg_add_string(b, "b", "x");
    EXPECT_EQ("{\"a\":1,\"b\":\"x\"}", take(blobmsg_format_json(b->head, true)));
    EXPECT_EQ("{\n\t\"a\": 1,\n\t\"b\": \"x\"\n}", fmt(b, 0));
    // The starting depth adds a tab to the inner lines and to the closing brace, but not to the
    // opening brace, which is expected to follow text already on the line.
    EXPECT_EQ("{\n\t\t\"a\": 1,\n\t\t\"b\": \"x\"\n\t}", fmt(b, 1));
}

// Each row builds its message with a function, and the result is compared in compact form and,
// where pretty is not null, in indented form too. Empty containers still get an indented blank
// line when pretty-printed.
TEST(BlobmsgJsonFormat, ValuesAndContainers)
{
    const struct {
        const char *what;
        std::function<void(blob_buf *)> build;
        const char *compact;
        const char *pretty;  // indent 0
    } cases[] = {
        {"empty root", [](blob_buf *) {}, "{}", "{\n\t\n}"},
        {"empty table and array",
         [](blob_buf *b) {
             // Passing the cookie from open straight to close leaves the container empty.
             blobmsg_close_table(b, blobmsg_open_table(b, "t"));
             blobmsg_close_array(b, blobmsg_open_array(b, "a"));
         },
         "{\"t\":{},\"a\":[]}", "{\n\t\"t\": {\n\t\t\n\t},\n\t\"a\": [\n\t\t\n\t]\n}"},
        {"nested",
         [](blob_buf *b) {
             // The array is opened last and closed first, as nested containers have to be closed
             // from the inside out.
             void *t = blobmsg_open_table(b, "t");
             void *a = blobmsg_open_array(b, "a");
             blobmsg_add_u32(b, NULL, 1);
             blobmsg_add_string(b, NULL, "s");
             blobmsg_close_array(b, a);
             blobmsg_close_table(b, t);
         },
         "{\"t\":{\"a\":[1,\"s\"]}}", "{\n\t\"t\": {\n\t\t\"a\": [\n\t\t\t1,\n\t\t\t\"s\"\n\t\t]\n\t}\n}"},
        {"integers",
         [](blob_buf *b) {
             // Integers are printed as signed whatever the add function was called, so 0xffffffff
             // comes out as -1, 0xfffe as -2, and the top bit alone in 64 bits as the smallest
             // int64.
             blobmsg_add_u32(b, "u32", 0xffffffffu);
             blobmsg_add_u16(b, "i16", 0xfffe);
             blobmsg_add_u64(b, "i64", 0x8000000000000000ull);
             blobmsg_add_u64(b, "big", 1099511627776ull);
         },
         "{\"u32\":-1,\"i16\":-2,\"i64\":-9223372036854775808,\"big\":1099511627776}", nullptr},
        {"booleans, null, doubles",
         [](blob_buf *b) {
             // An int8 is printed as a boolean: 2 gives true like any other nonzero value, so the
             // number itself does not survive formatting.
             blobmsg_add_u8(b, "t", 2);
             blobmsg_add_u8(b, "f", 0);
             // UNSPEC with no data is how null is represented.
             blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "n", NULL, 0);
             blobmsg_add_double(b, "d", 1.5);
             blobmsg_add_double(b, "e", -0.125);
         },
         "{\"t\":true,\"f\":false,\"n\":null,\"d\":1.500000,\"e\":-0.125000}", nullptr},
        {"table child without name",
         [](blob_buf *b) {
             blobmsg_add_u32(b, NULL, 5);
             blobmsg_add_u32(b, "k", 6);
         },
         "{5,\"k\":6}", "{\n\t5,\n\t\"k\": 6\n}"},
        {"invalid child prints nothing, comma kept",
         [](blob_buf *b) {
             blobmsg_add_u32(b, "a", 1);
             // Two bytes are too few for an INT32, so the child fails validation and contributes
             // no text. The separator does not depend on whether the child printed, which leaves
             // two commas in a row.
             blobmsg_add_field(b, BLOBMSG_TYPE_INT32, "bad", "\x01\x02", 2);
             blobmsg_add_u32(b, "c", 3);
         },
         "{\"a\":1,,\"c\":3}", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Buf buf;
        blobmsg_buf_init(&buf.b);
        c.build(&buf.b);
        EXPECT_EQ(c.compact, fmt(&buf.b));
        if (c.pretty) {
            EXPECT_EQ(c.pretty, fmt(&buf.b, 0));
        }
    }
}

TEST(BlobmsgJsonFormat, StringEscapes)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain/slash", "\"plain/slash\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\n\t\r", "\"\\b\\n\\t\\r\""},
        {"\x01\x1f\x0c", "\"\\u0001\\u001f\\u000c\""},
        {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
        {"", "\"\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        Buf buf;
        blobmsg_buf_init(&buf.b);
        blobmsg_add_string(&buf.b, "s", c.in);
        blob_attr *a = static_cast<blob_attr *>(blob_data(buf.b.head));
        EXPECT_EQ(c.out, take(blobmsg_format_json_value(a)));
        // With the list flag false the attribute is printed as a member, name first, while the
        // value form above leaves the name out.
        EXPECT_EQ(std::string("\"s\":") + c.out, take(blobmsg_format_json(a, false)));
    }
    // Names are escaped too.
    Buf buf;
    blobmsg_buf_init(&buf.b);
    blobmsg_add_u8(&buf.b, "a\"b", 1);
    EXPECT_EQ("{\"a\\\"b\":true}", fmt(&buf.b));
}

// The list flag decides how a single attribute is shown: true treats it as a container and prints
// its brackets without the name, false prints it as a named member.
TEST(BlobmsgJsonFormat, SingleElementArrayRootAndCallback)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    void *a = blobmsg_open_array(b, "arr");
    blobmsg_add_u32(b, NULL, 1);
    blobmsg_add_u32(b, NULL, 2);
    blobmsg_close_array(b, a);
    blob_attr *arr = static_cast<blob_attr *>(blob_data(b->head));

    EXPECT_EQ("[1,2]", take(blobmsg_format_json(arr, true)));
    EXPECT_EQ("\"arr\":[1,2]", take(blobmsg_format_json(arr, false)));
    EXPECT_EQ("[1,2]", take(blobmsg_format_json_value(arr)));
    EXPECT_EQ("[\n\t1,\n\t2\n]", take(blobmsg_format_json_value_indent(arr, 0)));
    EXPECT_EQ("<null>", take(blobmsg_format_json(nullptr, true)));

    // A non-null return replaces the attribute's text as it stands, so it carries its own quotes;
    // null asks for the normal output. The type is tested before the value is read as a u32. The
    // lambda captures nothing, which lets it convert to a C function pointer, and its counter
    // arrives through priv.
    auto cb = [](void *priv, blob_attr *attr) -> const char * {
        ++*static_cast<int *>(priv);
        return blobmsg_type(attr) == BLOBMSG_TYPE_INT32 && blobmsg_get_u32(attr) == 2 ? "\"two\"" : nullptr;
    };
    int calls = 0;
    EXPECT_EQ("{\"arr\":[1,\"two\"]}", take(blobmsg_format_json_with_cb(b->head, true, cb, &calls, -1)));
    // The calls are for arr, 1 and 2. The root is not offered to the callback, and returning null
    // for arr still lets its elements be visited.
    EXPECT_EQ(3, calls);
}

// Twenty arrays inside the root put the innermost value at depth 21. The cap limits the tabs
// written, not the nesting, so the output still has to run to its closing brace.
TEST(BlobmsgJsonFormat, IndentIsCappedAt16Tabs)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    void *c[20];
    for (auto &cookie : c)
        cookie = blobmsg_open_array(b, "x");
    blobmsg_add_u32(b, NULL, 1);
    // Closes in reverse order of opening, innermost first.
    for (int i = 19; i >= 0; i--)
        blobmsg_close_array(b, c[i]);
    std::string out = fmt(b, 0);
    size_t longest = 0, run = 0;
    for (char ch : out) {
        // Counts consecutive tabs and starts again at any other character, so longest ends up as
        // the deepest indent written.
        run = ch == '\t' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_EQ(16u, longest);
    EXPECT_EQ('}', out.back());
}

// --- text -> blob ---

TEST(BlobmsgJsonParse, TypeMapping)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    // Includes the values on both sides of each 32-bit limit: 2147483647 stays INT32 while
    // 2147483648 needs INT64, and likewise below zero. 1e3 is a whole number, but its exponent
    // form makes it a double.
    ASSERT_TRUE(blobmsg_add_json_from_string(
        b, "{\"s\":\"x\",\"i\":1,\"max\":2147483647,\"over\":2147483648,\"min\":-2147483648,"
           "\"under\":-2147483649,\"t\":true,\"f\":false,\"d\":1.5,\"e\":1e3,\"n\":null,"
           "\"o\":{\"k\":\"v\"},\"a\":[1,\"y\",{}]}"));

    // Listed in the order of the JSON text, because the loop below compares by position.
    const struct {
        const char *name;
        int type;
        int64_t value;  // integers only
    } want[] = {
        {"s", BLOBMSG_TYPE_STRING, 0},     {"i", BLOBMSG_TYPE_INT32, 1},
        {"max", BLOBMSG_TYPE_INT32, 2147483647},
        {"over", BLOBMSG_TYPE_INT64, 2147483648LL},
        {"min", BLOBMSG_TYPE_INT32, -2147483648LL},
        {"under", BLOBMSG_TYPE_INT64, -2147483649LL},
        {"t", BLOBMSG_TYPE_INT8, 1},       {"f", BLOBMSG_TYPE_INT8, 0},
        {"d", BLOBMSG_TYPE_DOUBLE, 0},     {"e", BLOBMSG_TYPE_DOUBLE, 0},
        {"n", BLOBMSG_TYPE_UNSPEC, 0},     {"o", BLOBMSG_TYPE_TABLE, 0},
        {"a", BLOBMSG_TYPE_ARRAY, 0},
    };
    blob_attr *pos;
    int rem;
    size_t i = 0;
    blobmsg_for_each_attr(pos, b->head, rem) {
        // Stops the test before want is read past its end if too many attributes were produced;
        // the count after the loop catches too few.
        ASSERT_LT(i, sizeof(want) / sizeof(want[0]));
        SCOPED_TRACE(want[i].name);
        EXPECT_STREQ(want[i].name, blobmsg_name(pos));
        EXPECT_EQ(want[i].type, blobmsg_type(pos));
        EXPECT_TRUE(blobmsg_check_attr(pos, true));
        // The range test works because the integer types INT64, INT32, INT16 and INT8 have
        // consecutive numbers. DOUBLE lies outside it.
        if (want[i].type >= BLOBMSG_TYPE_INT64 && want[i].type <= BLOBMSG_TYPE_INT8) {
            EXPECT_EQ(want[i].value, blobmsg_cast_s64(pos));
        }
        i++;
    }
    EXPECT_EQ(sizeof(want) / sizeof(want[0]), i);

    // Formatting gives back the input apart from the doubles, which always get six decimals: 1.5
    // becomes 1.500000 and 1e3 becomes 1000.000000.
    EXPECT_EQ("{\"s\":\"x\",\"i\":1,\"max\":2147483647,\"over\":2147483648,\"min\":-2147483648,"
              "\"under\":-2147483649,\"t\":true,\"f\":false,\"d\":1.500000,\"e\":1000.000000,\"n\":null,"
              "\"o\":{\"k\":\"v\"},\"a\":[1,\"y\",{}]}",
              fmt(b));

    // null is UNSPEC without a value; array elements have empty names.
    const blobmsg_policy p[] = {{"n", BLOBMSG_TYPE_UNSPEC}, {"a", BLOBMSG_TYPE_ARRAY}};
    blob_attr *tb[2];
    ASSERT_EQ(0, blobmsg_parse(p, 2, tb, blob_data(b->head), static_cast<unsigned>(blob_len(b->head))));
    ASSERT_NE(nullptr, tb[0]);
    // Length 8 is the 4-byte header plus two bytes of name length, "n" and its NUL, with nothing
    // after them.
    EXPECT_EQ(norm("80 00 00 08 00 01 6e 00"), toHex(tb[0], blob_raw_len(tb[0])));
    ASSERT_NE(nullptr, tb[1]);
    EXPECT_EQ(3, blobmsg_check_array(tb[1], BLOBMSG_TYPE_UNSPEC));
    blobmsg_for_each_attr(pos, tb[1], rem) EXPECT_STREQ("", blobmsg_name(pos));
}

// Parsed members go into whichever container is open, without a table of their own: "k" lands
// inside "x", and after the close "after" lands in the root.
TEST(BlobmsgJsonParse, AddsAtCurrentLevelAndRejectsNonObjects)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blobmsg_buf_init(b);
    void *t = blobmsg_open_table(b, "x");
    ASSERT_TRUE(blobmsg_add_json_from_string(b, "{\"k\":1}"));
    blobmsg_close_table(b, t);
    blobmsg_add_u8(b, "after", 1);
    EXPECT_EQ("{\"x\":{\"k\":1},\"after\":true}", fmt(b));

    // Covers text that is valid JSON but not an object as well as text that does not parse. Arrays
    // and scalars are refused because their contents have no member names to store.
    const char *bad[] = {"[1,2]", "42", "\"s\"", "{\"a\":", "not json", ""};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(blobmsg_add_json_from_string(b, text));
    }
    EXPECT_FALSE(blobmsg_add_json_from_string(b, nullptr));
}

TEST(BlobmsgJsonParse, FromFile)
{
    // A writable array and not a string constant, because mkstemp replaces the X characters in
    // place. Afterwards path holds the real file name.
    char path[] = "/tmp/blobmsg_json_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "{\"name\":\"v\",\"list\":[true,null]}";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);

    Buf buf;
    blobmsg_buf_init(&buf.b);
    EXPECT_TRUE(blobmsg_add_json_from_file(&buf.b, path));
    // Removed as soon as it has been read, so a failed comparison below does not leave it behind.
    unlink(path);
    EXPECT_EQ("{\"name\":\"v\",\"list\":[true,null]}", fmt(&buf.b));
    EXPECT_FALSE(blobmsg_add_json_from_file(&buf.b, "/nonexistent/dir/file.json"));
}

// Every double is written whole, as "%lf" writes it (all integer digits and
// six decimals), however long, and reads back as the same double: a text cut
// short would read back as an out-of-range integer instead.
TEST(BlobmsgJsonFormat, DoublesOfAnySizeAreWrittenWholeAndReadBack)
{
    // The two extremes and 1e300 test length; -2.5 and 0.0 are ordinary values that six decimals
    // represent exactly. That matters for the comparison further down: something like 1e-7 would
    // be written as 0.000000 and could not read back equal.
    const double values[] = {DBL_MAX, -DBL_MAX, 1e300, -2.5, 0.0};
    for (double value : values) {
        // The longest text is a sign, 309 digits, the point, 6 decimals and the terminating NUL,
        // 318 bytes in all.
        char text[400];
        std::snprintf(text, sizeof(text), "%lf", value);
        SCOPED_TRACE(text);
        Buf buf;
        blobmsg_buf_init(&buf.b);
        blobmsg_add_double(&buf.b, "d", value);
        std::string json = take(blobmsg_format_json(buf.b.head, true));
        EXPECT_EQ(std::string("{\"d\":") + text + "}", json);

        Buf back;
        blobmsg_buf_init(&back.b);
        ASSERT_TRUE(blobmsg_add_json_from_string(&back.b, json.c_str()));
        blob_attr *attr = static_cast<blob_attr *>(blob_data(back.b.head));
        // The type has to be settled before the value is read as a double, since a numeral taken
        // for an integer would be stored under another type.
        ASSERT_EQ(BLOBMSG_TYPE_DOUBLE, blobmsg_type(attr));
        EXPECT_EQ(value, blobmsg_get_double(attr));
    }
    // DBL_MAX: 309 digits, the point and 6 decimals, within {"d":...}
    Buf buf;
    blobmsg_buf_init(&buf.b);
    blobmsg_add_double(&buf.b, "d", -DBL_MAX);
    // The 6 is the five characters {"d": and the closing brace, and the 1 after it is the minus
    // sign, giving 323 in total.
    EXPECT_EQ(6u + 1 + 309 + 1 + 6, take(blobmsg_format_json(buf.b.head, true)).size());
}
