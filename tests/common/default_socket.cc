// ubus_connect() for tests: a null path (the default socket) becomes the
// test's own daemon socket; every other path goes to libubus unchanged.
#include "default_socket.h"

#include <dlfcn.h>

#include <libubus.h>

namespace vyn::test {

std::string g_defaultSocket;

}  // namespace vyn::test

extern "C" struct ubus_context *ubus_connect(const char *path) {
    using Fn = struct ubus_context *(*)(const char *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ubus_connect"));
    if (path == nullptr)
        path = vyn::test::g_defaultSocket.empty() ? "/nonexistent/ubus.sock"
                                                  : vyn::test::g_defaultSocket.c_str();
    return real(path);
}
