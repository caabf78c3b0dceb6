// Flat parameter-list messages: the attributes written for each ParamFlag,
// what reading keeps and skips, and every failure with its log line.
#include <gtest/gtest.h>

#include <cstring>

#include <cstdlib>
#include <regex>

#include "test_support.h"
#include "web_test_util.h"

namespace vyn::test {
namespace {

// Checks the flat writer and reader separately first, then against each other. Writing tests go
// through writeFlat, which calls the library and copies out its result and raw bytes; attributesOf
// then walks those bytes with plain blobmsg calls, so a writer error cannot hide behind a matching
// reader error. Reading tests pass built or raw blobs to readFlat and compare the entries it
// returns. The helpers free what they create, while lists from makeParams and buffers passed in
// remain the test's to free. Growth limits and log captures have to be set up before the call they
// are meant to affect.
struct Flat {
    int result;
    std::string bytes;
};

// Works on a buffer the caller owns and still has to free, so a test can limit its growth
// beforehand or read through buf.head afterwards.
Flat writeFlat(ParamList *head, blob_buf &buf) {
    Flat f;
    f.result = help_constructBlobMessageFromParamList(&buf, head);
    // The root pointer is null when initialisation failed; there is nothing to copy then, and
    // bytes stays empty.
    if (buf.head != nullptr) {
        const std::vector<uint8_t> b = rootBytes(buf);
        f.bytes.assign(b.begin(), b.end());
    }
    return f;
}

// The bytes are copied into the Flat before the buffer is freed, so they outlive it.
Flat writeFlat(ParamList *head) {
    blob_buf buf{};
    Flat f = writeFlat(head, buf);
    blob_buf_free(&buf);
    return f;
}

// Reads into a fresh head and copies the entries out, so the list can be freed before returning.
// Result 0 is expected for damaged input as well: damage shows as missing entries, not as an error
// code.
std::vector<Param> readFlat(blob_attr *attr) {
    ParamList *head = HELP_CREATE_PARAM();
    EXPECT_EQ(help_constructParamListFromBlob(attr, head), 0);
    std::vector<Param> out = paramsOf(head);
    help_delParam(head, HELP_DELPARAM_ALL);
    return out;
}

// The top-level attributes of a flat message: name, blob type, value text.
std::vector<std::string> attributesOf(const std::string &bytes) {
    // The first 4 bytes are the root's own header, which Blob::raw supplies again around the
    // payload. substr throws when bytes is empty, so a message without a root must not be passed
    // in.
    Blob blob = Blob::raw(bytes.substr(4));
    std::vector<std::string> out;
    blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, blob.attr(), rem) {
        std::string v = blobmsg_type(a) == BLOBMSG_TYPE_INT32
                            ? std::to_string(static_cast<int32_t>(blobmsg_get_u32(a)))
                            : std::string(blobmsg_get_string(a));
        out.push_back(std::string(blobmsg_name(a)) + ":" + std::to_string(blobmsg_type(a)) + ":" + v);
    }
    return out;
}

// A blob header's length counts its own 4 bytes, so a root with nothing inside has length 4, and
// the id in the top byte is 0.
TEST(FlatWrite, EmptyListIsABareRootOfIdZero) {
    ParamList *head = makeParams({});
    EXPECT_EQ(writeFlat(head).bytes, std::string("\x00\x00\x00\x04", 4));
    EXPECT_EQ(writeFlat(head).result, 0);
    help_delParam(head, HELP_DELPARAM_ALL);
}

// Each value is sent under both flags: flag 0 converts it, flag 1 leaves the text untouched.
// 4294967296 is 2^32, whose low 32 bits are zero, hence 0. In the expected strings 5 is blobmsg's
// INT32 and 3 its STRING.
TEST(FlatWrite, FlagZeroIsAnIntegerAsAtoiReadsItFlagOneAString) {
    struct Row {
        const char *value;
        int32_t travels;
    };
    // atoi's reading: leading space and sign, digits up to the first other
    // character; out-of-range text as the C library cuts strtol's result.
    const Row rows[] = {{"42", 42},       {"abc", 0},       {"007", 7},
                        {"-1", -1},       {" \t+12xyz", 12}, {"-2147483648", INT32_MIN},
                        {"2147483647", INT32_MAX}, {"4294967296", 0}, {"", 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value);
        ParamList *head = makeParams({});
        help_paramListOnly(head, "port", 0, r.value, 0);
        help_paramListOnly(head, "host", 0, r.value, 1);
        const Flat f = writeFlat(head);
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(attributesOf(f.bytes),
                  (std::vector<std::string>{"port:5:" + std::to_string(r.travels),
                                            std::string("host:3:") + r.value}));
        help_delParam(head, HELP_DELPARAM_ALL);
    }
}

// The ids 5 to 8 come back as 0 because the flat form does not carry them. The flag does come
// back, since the attribute type tells it: INT32 gives 0, STRING gives 1. "abc" is already the
// number 0 in the message, so its text cannot be recovered.
TEST(FlatWrite, ReadsBackThroughTheBufferHead) {
    ParamList *head = makeParams({});
    help_paramListOnly(head, "port", 5, "42", 0);
    help_paramListOnly(head, "host", 6, "router.lan", 1);
    help_paramListOnly(head, "neg", 7, "-1", 0);
    help_paramListOnly(head, "word", 8, "abc", 0);
    blob_buf buf{};
    ASSERT_EQ(writeFlat(head, buf).result, 0);
    EXPECT_EQ(readFlat(buf.head), (std::vector<Param>{{"port", "42", 0, 0},
                                                      {"host", "router.lan", 0, 1},
                                                      {"neg", "-1", 0, 0},
                                                      {"word", "0", 0, 0}}));
    blob_buf_free(&buf);
    help_delParam(head, HELP_DELPARAM_ALL);
}

// The third parameter is valid, so its absence shows that the walk stops at flag 2 instead of
// passing over it. The caller gets -1 together with a buffer that still holds a readable message.
TEST(FlatWrite, FlagOtherThanZeroOrOneStopsWithTheEarlierAttributesKept) {
    ParamList *head = makeParams({});
    help_paramListOnly(head, "first", 0, "1", 0);
    help_paramListOnly(head, "second", 0, "2", 2);
    help_paramListOnly(head, "third", 0, "3", 1);
    const Flat f = writeFlat(head);
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(attributesOf(f.bytes), (std::vector<std::string>{"first:5:1"}));
    help_delParam(head, HELP_DELPARAM_ALL);
}

// memset overwrites the last byte of each field too, leaving no NUL to stop a plain string read.
// The writer has to bound itself by the field width.
TEST(FlatWrite, CallerFieldsWithoutTerminatorAreCut) {
    ParamList *head = makeParams({});
    ParamList *p = help_paramListOnly(head, "x", 0, "y", 1);
    std::memset(p->ParamName, 'n', sizeof p->ParamName);
    std::memset(p->ParamValue, 'v', sizeof p->ParamValue);
    const Flat f = writeFlat(head);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(attributesOf(f.bytes),
              (std::vector<std::string>{std::string(255, 'n') + ":3:" + std::string(1023, 'v')}));
    help_delParam(head, HELP_DELPARAM_ALL);
}

// A budget of 0 already fails at the root. With 256, the root (4), n (12) and s (16) take 32
// bytes, and the long string then needs 4 + 8 + 1001 more. What was written before the failing
// attribute stays in place.
TEST(FlatWrite, BufferFailuresAreMinusOneWithTheirErrorLine) {
    struct Case {
        const char *what;
        int budget;
        const char *error;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"the buffer cannot be initialised", 0,
         "libvynhelper\\{help_constructBlobMessageFromParamList, [0-9]+\\}:blob message initialization has failed\n",
         {}},
        {"the long string does not fit", 256,
         "libvynhelper\\{help_constructBlobMessageFromParamList, [0-9]+\\}:Adding string to blob message has failed\n",
         {"n:5:1", "s:3:short"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ParamList *head = makeParams({});
        help_paramListOnly(head, "n", 0, "1", 0);
        help_paramListOnly(head, "s", 0, "short", 1);
        help_paramListOnly(head, "long", 0, std::string(1000, 'x').c_str(), 1);
        blob_buf buf{};
        // Has to come before the write, because the writer's own initialisation is the first thing
        // that needs memory.
        limitGrowth(buf, c.budget);
        SyslogCapture log;
        const Flat f = writeFlat(head, buf);
        EXPECT_EQ(f.result, -1);
        // The case without a root has no bytes, and attributesOf would throw on them.
        if (!c.kept.empty()) {
            EXPECT_EQ(attributesOf(f.bytes), c.kept);
        }
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].priority, LOG_ERR);
        EXPECT_TRUE(std::regex_match(log.entries()[0].text, std::regex(c.error))) << log.entries()[0].text;
        blob_buf_free(&buf);
        help_delParam(head, HELP_DELPARAM_ALL);
    }
}

// An integer the buffer cannot take used to be skipped, the call going on
// with the next parameter and returning 0 (a message with a hole when a
// later one fitted): it ends the message with -1 and its own error line.
TEST(FlatWrite, AnIntegerThatDoesNotFitIsMinusOneWithItsErrorLineAndNothingAfterIt) {
    ParamList *head = makeParams({});
    // The string takes 4 header bytes, 8 for its padded name and 237 with its NUL: 249, padded to
    // 252, and 256 with the root. The next integer needs 12 more. A name of another length can
    // shift this sum.
    const std::string filling(236, 'x');  // the root and this fill 256 bytes
    help_paramListOnly(head, "long", 0, filling.c_str(), 1);
    help_paramListOnly(head, "n", 0, "7", 0);
    help_paramListOnly(head, "s", 0, "short", 1);
    blob_buf buf{};
    limitGrowth(buf, 256);
    SyslogCapture log;
    const Flat f = writeFlat(head, buf);
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(attributesOf(f.bytes), (std::vector<std::string>{"long:3:" + filling}));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].priority, LOG_ERR);
    EXPECT_TRUE(std::regex_match(log.entries()[0].text,
                                 std::regex("libvynhelper\\{help_constructBlobMessageFromParamList, [0-9]+\\}:"
                                            "Adding integer to blob message has failed\n")))
        << log.entries()[0].text;
    blob_buf_free(&buf);
    help_delParam(head, HELP_DELPARAM_ALL);
}

// Flag 7 fails without a line of its own, so the first call leaves just its entry and return
// lines. The null buffer adds "NULL argument" between them.
TEST(FlatWrite, InfoLinesSurroundEveryCall) {
    // The level is a global shared with other tests, so it is put back right after the calls.
    // EXPECT does not leave the function on failure and so cannot skip the restore.
    const uint16_t level = unlibvynhelperLogLevel;
    unlibvynhelperLogLevel = HELP_LOG_INFO;
    ParamList *head = makeParams({});
    help_paramListOnly(head, "bad", 0, "1", 7);
    SyslogCapture log;
    EXPECT_EQ(writeFlat(head).result, -1);
    EXPECT_EQ(help_constructBlobMessageFromParamList(nullptr, head), -1);
    unlibvynhelperLogLevel = level;
    std::vector<std::string> texts;
    for (const SyslogEntry &e : log.entries())
        texts.push_back(std::regex_replace(e.text, std::regex(", [0-9]+\\}"), ", N}"));
    const std::string fn = "libvynhelper{help_constructBlobMessageFromParamList, N}:";
    EXPECT_EQ(texts, (std::vector<std::string>{
                         fn + "Entered help_constructBlobMessageFromParamList\n",
                         fn + "help_constructBlobMessageFromParamList returned with -1 \n",
                         fn + "Entered help_constructBlobMessageFromParamList\n",
                         fn + "NULL argument\n",
                         fn + "help_constructBlobMessageFromParamList returned with -1 \n"}));
    help_delParam(head, HELP_DELPARAM_ALL);
}

// A table is passed over whole: its string and integer do not surface as parameters. Of the
// integer widths just INT32 is kept, read as signed, so 0x80000000 becomes -2147483648. The last
// entry shows the cut of overlong texts.
TEST(FlatRead, StringsAndIntegersOnlyInOrder) {
    Blob blob([](blob_buf *b) {
        blobmsg_add_string(b, "name", "value");
        void *t = blobmsg_open_table(b, "table");
        blobmsg_add_string(b, "inner", "skipped");
        blobmsg_add_u32(b, "innerint", 1);
        blobmsg_close_table(b, t);
        blobmsg_add_u8(b, "u8", 1);
        blobmsg_add_u16(b, "u16", 2);
        blobmsg_add_u64(b, "u64", 3);
        blobmsg_add_u32(b, "all", 0xffffffff);
        blobmsg_add_u32(b, "min", 0x80000000);
        blobmsg_add_string(b, std::string(300, 'k').c_str(), std::string(2000, 'v').c_str());
    }, 0);
    EXPECT_EQ(readFlat(blob.attr()),
              (std::vector<Param>{{"name", "value", 0, 1},
                                  {"all", "-1", 0, 0},
                                  {"min", "-2147483648", 0, 0},
                                  {std::string(255, 'k'), std::string(1023, 'v'), 0, 1}}));
}

TEST(FlatRead, TruncatedInputEndsTheWalkAndNothingIsReadPastIt) {
    Blob good([](blob_buf *b) { blobmsg_add_u32(b, "a", 1); });
    std::string payload = good.bytes().substr(4);
    // An INT32 with a 2-byte value, a string without its NUL, then an
    // attribute longer than what is left.
    payload += std::string("\x85\x00\x00\x0a\x00\x01\x62\x00\x12\x34\x00\x00", 12);
    // Length 11 less 8 bytes of header and name leaves "xyz", taken by length. In the INT32 before
    // it, length 10 leaves 2 bytes, so b is dropped and the walk goes on; d claims 64 bytes with 8
    // left and ends it. The explicit counts keep the literals from stopping at their first NUL.
    payload += std::string("\x83\x00\x00\x0b\x00\x01\x63\x00\x78\x79\x7a\x00", 12);
    payload += std::string("\x83\x00\x00\x40\x00\x01\x64\x00", 8);
    Blob blob = Blob::raw(payload);
    EXPECT_EQ(readFlat(blob.attr()), (std::vector<Param>{{"a", "1", 0, 0}, {"c", "xyz", 0, 1}}));
}

// The payload of a named attribute starts with its name, so the reader has to skip that before it
// looks for members. The root passed in the other tests has no name.
TEST(FlatRead, ANamedTableReadsFromItsValue) {
    Blob blob([](blob_buf *b) {
        void *t = blobmsg_open_table(b, "args");
        blobmsg_add_u32(b, "port", 42);
        blobmsg_close_table(b, t);
    });
    EXPECT_EQ(readFlat(static_cast<blob_attr *>(blob_data(blob.attr()))),
              (std::vector<Param>{{"port", "42", 0, 0}}));
}

// The two directions answer null differently: reading returns 0 and adds nothing, writing returns
// -1. The buffer still has no root afterwards, so there is nothing to free.
TEST(FlatCalls, NullArguments) {
    ParamList *head = makeParams({});
    Blob blob([](blob_buf *b) { blobmsg_add_u32(b, "a", 1); });
    blob_buf buf{};
    EXPECT_EQ(help_constructParamListFromBlob(nullptr, head), 0);
    EXPECT_EQ(help_constructParamListFromBlob(blob.attr(), nullptr), 0);
    EXPECT_TRUE(paramsOf(head).empty());
    EXPECT_EQ(help_constructBlobMessageFromParamList(&buf, nullptr), -1);
    EXPECT_EQ(help_constructBlobMessageFromParamList(nullptr, head), -1);
    EXPECT_EQ(buf.head, nullptr);
    help_delParam(head, HELP_DELPARAM_ALL);
}

}  // namespace
}  // namespace vyn::test
