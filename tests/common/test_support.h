// Shared test helpers: what reaches syslog, failing allocations on demand,
// and small message builders (hex fixtures come from test_util.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ubox.h"

#include "help_objlist.h"
#include "test_util.h"

namespace vyn::test {

struct SyslogEntry {
    int priority;
    std::string text;
};

// Records every syslog()/vsyslog() call of the process while it lives (the
// test binary defines those functions, so the library's calls land here).
class SyslogCapture {
  public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;
    const std::vector<SyslogEntry> &entries() const;
};

// Makes help_calloc() fail: the Nth call from now on (1 = the next one), or
// every call with failAll. Reset in the destructor.
class AllocFailure {
  public:
    explicit AllocFailure(int nth);
    static AllocFailure all();
    ~AllocFailure();
    AllocFailure(const AllocFailure &) = delete;
    AllocFailure &operator=(const AllocFailure &) = delete;
    AllocFailure(AllocFailure &&) = default;
};

// Number of help_calloc() calls so far (successful or not).
long allocCalls();
// count * size of the last help_calloc() call.
size_t lastAllocSize();

// A root attribute as a handler receives it (a table header, then the
// payload) in a heap block of exactly its size, so that an over-read traps
// under ASan. Release it with free().
uint8_t *newRootAttribute(const uint8_t *payload, size_t size);

// The bytes of a buffer's root attribute (header and payload).
std::vector<uint8_t> rootBytes(const blob_buf &buf);

// For a test's own blob_buf grow callback: adds delta zeroed bytes to buf's
// storage, as libubox's growth does. False (buf unchanged) when realloc fails.
bool extendBuffer(blob_buf *buf, int delta);

// A zeroed message of the given SubOper with a fresh head of its flavour
// (or none). Release with help_delMsg(&msg, 1).
MsgHeader newMessage(uint32_t subOper, uint32_t mainOper = 1, uint32_t owner = 4,
                     int32_t reservd = 1);

// Adds `objects` value-flavour objects of `params` parameters each, with
// names ~24 bytes and values ~16 bytes.
void fillValueMessage(MsgHeader &msg, int objects, int params);

size_t countObjects(const MsgHeader &msg);

}  // namespace vyn::test
