// Base of the daemon tests over raw sockets: a daemon per test, raw clients
// connected to it, and the account names the daemon reports for this process.
#ifndef VYN_TESTS_UBUSD_TEST_BASE_H
#define VYN_TESTS_UBUSD_TEST_BASE_H

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "raw_client.h"
#include "ubusd_fixture.h"

namespace vyn {
namespace test {

inline std::string user_name() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}
inline std::string group_name() {
  struct group* gr = getgrgid(getgid());
  return gr ? gr->gr_name : "";
}

class UbusdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }

  std::unique_ptr<RawClient> client() {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->connect(bus_.socket_path()));
    return c;
  }

  UbusdFixture bus_;
};

}  // namespace test
}  // namespace vyn

#endif
