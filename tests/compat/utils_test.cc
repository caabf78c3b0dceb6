// utils.h beyond the byte-order helpers: base64 both ways, the mirrored ring
// buffer and mkdir_p.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ubox.h"

TEST(Base64, EncodeVectorsAndRoom)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        size_t n = std::strlen(c.in);
        size_t need = B64_ENCODE_LEN(n);
        EXPECT_EQ(std::strlen(c.out) + 1, need);
        char out[16];
        std::memset(out, '#', sizeof(out));
        EXPECT_EQ(static_cast<int>(std::strlen(c.out)), b64_encode(c.in, n, out, need));
        EXPECT_STREQ(c.out, out);
        // One byte short of the text and its NUL: refused, nothing past dest_len written.
        std::memset(out, '#', sizeof(out));
        EXPECT_EQ(-1, b64_encode(c.in, n, out, need - 1));
        EXPECT_EQ('#', out[need - 1]);
    }
    // No room at all: -1 (upstream's assert ends the program instead).
    char out[4];
    EXPECT_EQ(-1, b64_encode("a", 1, out, 0));
    EXPECT_EQ(-1, b64_encode("a", 1, nullptr, 8));
}

TEST(Base64, DecodeVectorsAndErrors)
{
    const struct {
        const char *in;
        size_t room;
        int ret;
        const char *out;
    } cases[] = {
        {"", 8, 0, ""},
        {"Zg==", 8, 1, "f"},
        {"Zm8=", 8, 2, "fo"},
        {"Zm9v", 8, 3, "foo"},
        {"Zm9vYmFy", 8, 6, "foobar"},
        {" Zm9v\nYmE =\t", 8, 5, "fooba"},
        {"Zg", 8, -1, nullptr},          // a group without its padding
        {"Zg=", 8, -1, nullptr},         // one '=' where two are due
        {"Z===", 8, -1, nullptr},        // padding after a single character
        {"=", 8, -1, nullptr},
        {"Zg==x", 8, -1, nullptr},       // text after the padding
        {"Zh==", 8, -1, nullptr},        // spare bits set
        {"Zm9*", 8, -1, nullptr},        // outside the alphabet
        {"Zm9v", 3, 3, "foo"},           // exactly the bytes, no room for the NUL
        {"Zm9v", 2, -1, nullptr},
        {"Zm8=", 2, 2, "fo"},
        {"Zm9=", 2, -1, nullptr},        // spare bits set and no room for them
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[16];
        std::memset(out, 0, sizeof(out));
        EXPECT_EQ(c.ret, b64_decode(c.in, out, c.room));
        if (c.out) {
            EXPECT_EQ(std::string(c.out), std::string(out, static_cast<size_t>(c.ret)));
        }
    }
    // No room at all: -1 (upstream's assert ends the program instead).
    char out[4];
    EXPECT_EQ(-1, b64_decode("Zg==", out, 0));
    EXPECT_EQ(-1, b64_decode("Zg==", nullptr, 2));
    EXPECT_EQ(B64_DECODE_LEN(8), 7);
}

TEST(Cbuf, TheSecondHalfMirrorsTheFirst)
{
    EXPECT_EQ(4u, cbuf_order(16));
    EXPECT_EQ(5u, cbuf_order(17));
    unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(page, cbuf_size(3));
    unsigned int order = cbuf_order(static_cast<unsigned>(page) * 2);
    unsigned long size = cbuf_size(static_cast<int>(order));
    EXPECT_EQ(page * 2, size);

    char *p = static_cast<char *>(cbuf_alloc(order));
    ASSERT_NE(nullptr, p);
    // A run written across the end wraps to the start.
    std::memcpy(p + size - 3, "abcdef", 6);
    EXPECT_EQ(0, std::memcmp(p, "def", 3));
    EXPECT_EQ(0, std::memcmp(p + size - 3, "abc", 3));
    p[10] = 'z';
    EXPECT_EQ('z', p[size + 10]);
    cbuf_free(p, order);
}

TEST(MkdirP, CreatesParentsAndKeepsThePath)
{
    char tmpl[] = "/tmp/mkdirp-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string base = tmpl;
    std::string deep = base + "/a/b/c";
    std::string path = deep;
    EXPECT_EQ(0, mkdir_p(&path[0], 0755));
    EXPECT_EQ(deep, path);
    struct stat st;
    ASSERT_EQ(0, stat(deep.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0, mkdir_p(&path[0], 0755));  // already there

    // A parent that is a file: refused, path restored.
    std::string file = base + "/f";
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
    std::string under = file + "/x/y";
    path = under;
    EXPECT_EQ(-1, mkdir_p(&path[0], 0755));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_EQ(under, path);

    std::string cleanup = "rm -rf " + base;
    EXPECT_EQ(0, std::system(cleanup.c_str()));
}
