// A bus daemon on a private socket and one server process, shared by every
// test of a suite: the suite derives from SharedBus with the function that
// adds the server's objects, and each of its tests starts with both up (or
// fails there, saying which).
#pragma once

#include <gtest/gtest.h>

#include <libubus.h>

#include "bus_server.h"
#include "ubusd_fixture.h"

namespace vyn::test {

// Server: BusServerProcess, or BusServerThread to serve in this process.
template <bool (*AddObjects)(ubus_context *), class Server = BusServerProcess>
class SharedBus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        bus_ = new UbusdFixture();
        if (bus_->ok())
            server_ = new Server(bus_->socket_path(), AddObjects);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(bus_->ok()) << bus_->error();
        ASSERT_TRUE(server_ != nullptr && server_->ok()) << "the server did not start";
    }

    static inline UbusdFixture *bus_ = nullptr;
    static inline Server *server_ = nullptr;
};

}  // namespace vyn::test
