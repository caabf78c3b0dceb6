// A private bus daemon and a server process that publishes the shared test
// object (bus_server.h) at one path, kept for a benchmark program's whole
// run. The library's log lines are off: a failure is the benchmark's to say.
#pragma once

#include <memory>

#include "bus_server.h"
#include "libvynhelper.h"
#include "ubusd_fixture.h"

namespace vyn::bench {

struct TestObjectBus {
    vyn::test::UbusdFixture daemon;
    std::unique_ptr<vyn::test::BusServerProcess> server;

    explicit TestObjectBus(const char *path) {
        unlibvynhelperLogType = 0;
        if (daemon.ok())
            server = std::make_unique<vyn::test::BusServerProcess>(
                daemon.socket_path(), [path](ubus_context *c) { return vyn::test::addTestObject(c, path); });
    }
    bool ok() const { return server != nullptr && server->ok(); }
};

}  // namespace vyn::bench
