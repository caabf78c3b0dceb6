// Bounded text scans and copies, which read texts eight bytes at a time:
// every length of area, every place of the terminator and every field size
// around a word, compared with a byte-by-byte reading.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/text.h"

namespace {

size_t byteByByteLen(const char *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != '\0')
        ++n;
    return n;
}

TEST(BoundedText, ScansAndCopiesStopAtTheTerminatorTheAreaOrTheField) {
    constexpr size_t kArea = 40;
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
                std::vector<char> field(size + 8, '#');
                vyn::copyText(field.data(), size, area.data(), len);
                const size_t kept = expected < size - 1 ? expected : size - 1;
                EXPECT_EQ(std::string(field.data()), std::string(area.data(), kept)) << "size " << size;
                for (size_t i = kept + 1; i < field.size(); ++i)
                    ASSERT_EQ(field[i], '#') << "written past the terminator, size " << size;
            }
        }
    }
}

TEST(BoundedText, ZeroBytesAreFoundWhereverTheyAre) {
    // Bytes that a borrow between bytes would turn into false zeros (0x01
    // before or after a zero, 0x80, 0xff) beside every single zero byte.
    for (unsigned char filler : {0x01, 0x80, 0xff, 0x7f}) {
        for (size_t at = 0; at < 8; ++at) {
            char w[8];
            std::memset(w, static_cast<char>(filler), sizeof w);
            w[at] = '\0';
            EXPECT_EQ(vyn::boundedLen(w, 8), at) << "filler " << int(filler);
        }
        char none[8];
        std::memset(none, static_cast<char>(filler), sizeof none);
        EXPECT_EQ(vyn::boundedLen(none, 8), 8u);
    }
}

}  // namespace
