// Bounded text scans and copies, which read texts eight bytes at a time:
// every length of area, every place of the terminator and every field size
// around a word, compared with a byte-by-byte reading; the scan of a
// record's field; and the copy of a caller's text, which reads nothing past
// its terminator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/text.h"
#include "test_util.h"

namespace {

size_t byteByByteLen(const char *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != '\0')
        ++n;
    return n;
}

TEST(BoundedText, ScansAndCopiesStopAtTheTerminatorTheAreaOrTheField) {
    constexpr size_t kArea = 44;  // past the short-text limit too
    for (size_t nulAt = 0; nulAt <= kArea; ++nulAt) {  // kArea: no terminator at all
        // The area is followed by bytes that must never be read into a result.
        std::vector<char> area(kArea + 16, 'x');
        for (size_t i = 0; i < kArea; ++i)
            area[i] = static_cast<char>('a' + i % 26);
        if (nulAt < kArea)
            area[nulAt] = '\0';
        for (size_t len = 0; len <= kArea; ++len) {
            SCOPED_TRACE(testing::Message() << "nul at " << nulAt << ", len " << len);
            const size_t expected = byteByByteLen(area.data(), len);
            EXPECT_EQ(vyn::boundedLen(area.data(), len), expected);
            for (size_t size = 1; size <= 20; ++size) {
                const size_t kept = expected < size - 1 ? expected : size - 1;
                for (auto copy : {vyn::copyText, vyn::copyCallerText}) {
                    std::vector<char> field(size + 8, '#');
                    copy(field.data(), size, area.data(), len);
                    EXPECT_EQ(std::string(field.data()), std::string(area.data(), kept)) << "size " << size;
                    for (size_t i = kept + 1; i < field.size(); ++i)
                        ASSERT_EQ(field[i], '#') << "written past the terminator, size " << size;
                }
            }
        }
    }
}

TEST(BoundedText, ScansAndCopiesFindTheFirstZeroWhateverSurroundsIt) {
    // Bytes that a borrow from one byte into the next would turn into false
    // zeros (0x01 before or after a zero, 0x80, 0xff) beside every place of a
    // single zero in a word and the one after it.
    for (unsigned char filler : {0x01, 0x80, 0xff, 0x7f}) {
        for (size_t at = 0; at <= 16; ++at) {
            SCOPED_TRACE(testing::Message() << "filler " << int(filler) << ", zero at " << at);
            char src[16];
            std::memset(src, static_cast<char>(filler), sizeof src);
            if (at < sizeof src)
                src[at] = '\0';
            const size_t expected = at < sizeof src ? at : sizeof src;
            EXPECT_EQ(vyn::boundedLen(src, sizeof src), expected);
            for (auto copy : {vyn::copyText, vyn::copyCallerText}) {
                char dst[32];
                copy(dst, sizeof dst, src, sizeof src);
                EXPECT_EQ(std::string(dst), std::string(src, expected));
            }
        }
    }
}

TEST(BoundedText, AFieldScanFindsTheFirstZeroAnywhereInTheField) {
    // The first 32 bytes are tested at once, the rest by a scan: every place
    // of a zero in a field of 64 (and none), and a second zero after it,
    // among bytes that are zero in their low or high bits.
    constexpr size_t kWidth = 64;
    for (unsigned char filler : {0x01, 0x80, 0xff, 0x61}) {
        for (size_t at = 0; at <= kWidth; ++at) {
            SCOPED_TRACE(testing::Message() << "filler " << int(filler) << ", zero at " << at);
            char field[kWidth];
            std::memset(field, static_cast<char>(filler), sizeof field);
            if (at < kWidth)
                field[at] = '\0';
            if (at + 1 < kWidth)
                field[at + 1] = '\0';
            EXPECT_EQ(vyn::fieldTextLen<kWidth>(field), at);
        }
    }
}

TEST(BoundedText, ACallersTextIsReadUpToItsTerminatorOnly) {
    // Every short text (and none) ending right before an inaccessible page,
    // with bounds far past it.
    for (size_t len = 0; len <= 17; ++len) {
        SCOPED_TRACE(testing::Message() << "text of " << len);
        vyn::test::GuardedBytes area(len + 1);
        auto *text = reinterpret_cast<char *>(area.data());
        std::memset(text, 'q', len);
        text[len] = '\0';
        char field[1024];
        vyn::copyCallerText(field, sizeof field, text, sizeof field);
        EXPECT_EQ(std::string(field), std::string(len, 'q'));
    }
}

}  // namespace
