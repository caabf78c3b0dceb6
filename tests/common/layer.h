// Which libubox, libubus and ubusd the tests run against: the bundled layer,
// or the system's, which system mode takes to be upstream's. Where a result
// depends on the layer, a test asserts each one's (README, "System libubox
// and libubus", lists the differences).
#pragma once

namespace vyn::test {

inline constexpr bool kUpstream = VYN_TEST_UPSTREAM != 0;

}  // namespace vyn::test
