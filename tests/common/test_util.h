// Small helpers for tests and benchmarks with no dependency on the library:
// hex fixtures and temporary folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyn::test {

// The protocol's message limit: the largest body (blob_pad_len of the body
// attribute) the client library sends and the daemon accepts. Installed
// headers do not define it (UBUS_MAX_MSGLEN is private to the bus build).
constexpr size_t kUbusMaxMsgLen = 1048576;

// "00 04 0a" (any non-hex character ignored) -> bytes.
std::vector<uint8_t> fromHex(const std::string &hex);
// bytes -> "00 04 0a".
std::string toHex(const void *data, size_t len);
inline std::string toHex(const std::vector<uint8_t> &bytes) { return toHex(bytes.data(), bytes.size()); }

// Removes a folder with everything in it (symbolic links are not followed).
void removeTree(const std::string &path);

}  // namespace vyn::test
