// The library's exported transport calls connect to the default bus socket
// unless help_setSocketPath or LIBVYNHELPER_SOCKET names another (they pass
// a null path then). A test that links vyn_default_socket gets its own ubus_connect(),
// which sends those connections to g_defaultSocket instead: the test's
// private daemon. The test binary must export its symbols (vyn_test does).
#pragma once

#include <string>

namespace vyn::test {

// Where default-socket connections go; empty: a path where no daemon is.
extern std::string g_defaultSocket;

}  // namespace vyn::test
