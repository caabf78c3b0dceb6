// Hex fixtures: "85 00 00 0c" -> bytes; anything but hex digits is ignored,
// so fixtures may be grouped and spaced as they read best.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace vyn::test {

inline std::vector<uint8_t> fromHex(const std::string &text)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace vyn::test
