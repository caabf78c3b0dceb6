// The process-wide malloc family of the test executable: forwards to the real
// allocator, and for the thread under an AllocWatch counts every allocation,
// fails the chosen one and remembers the blocks it got (see counting_alloc.h).
// Nothing here may allocate: the remembered blocks live in a fixed table.
#include "counting_alloc.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYN_ALLOC_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VYN_ALLOC_ASAN)
#define VYN_ALLOC_ASAN 1
#endif

// The real allocator: the ASan runtime defines malloc & co. weakly as
// aliases of its interceptors; glibc keeps its own under __libc_*.
#if defined(VYN_ALLOC_ASAN)
#define REAL(fn) __interceptor_##fn
#else
#define REAL(fn) __libc_##fn
#endif

extern "C" {
void *REAL(malloc)(size_t size);
void *REAL(calloc)(size_t count, size_t size);
void *REAL(realloc)(void *p, size_t size);
void REAL(free)(void *p);
}

namespace {

// Remembered blocks: open addressing over a fixed table, 0 empty, 1 deleted.
constexpr size_t kSlots = size_t{1} << 17;
uintptr_t g_slots[kSlots];
long g_live = 0;
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;

std::atomic<bool> g_counting{false};
pthread_t g_owner;
long g_calls = 0;
long g_failAt = 0;
bool g_injected = false;

struct Lock {
    Lock() {
        while (g_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Lock() { g_lock.clear(std::memory_order_release); }
};

size_t slotOf(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> 47 & (kSlots - 1); }

int g_traceLevel = 0;  // VYN_ALLOC_TRACE: 1 failed allocations, 2 every remembered block

void traceStack(const char *what, void *p) {
    char line[64];
    const int len = snprintf(line, sizeof line, "== %s %p\n", what, p);
    if (write(STDERR_FILENO, line, static_cast<size_t>(len)) < 0)
        return;
    void *frames[32];
    backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
}

void remember(void *p) {
    if (g_traceLevel >= 2)
        traceStack("remember", p);
    const auto key = reinterpret_cast<uintptr_t>(p);
    Lock lock;
    for (size_t i = slotOf(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
        if (g_slots[i] <= 1) {
            g_slots[i] = key;
            ++g_live;
            return;
        }
    }
}

// True when p was remembered (it is then forgotten).
bool forget(void *p) {
    const auto key = reinterpret_cast<uintptr_t>(p);
    if (key == 0)
        return false;
    Lock lock;
    if (g_live == 0)
        return false;
    for (size_t i = slotOf(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
        if (g_slots[i] == key) {
            g_slots[i] = 1;
            --g_live;
            if (g_traceLevel >= 2) {
                char line[64];
                const int len = snprintf(line, sizeof line, "== forget %p\n", p);
                if (write(STDERR_FILENO, line, static_cast<size_t>(len)) < 0)
                    return true;
            }
            return true;
        }
        if (g_slots[i] == 0)
            return false;
    }
    return false;
}

bool isRemembered(void *p) {
    const auto key = reinterpret_cast<uintptr_t>(p);
    Lock lock;
    if (g_live == 0)
        return false;
    for (size_t i = slotOf(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
        if (g_slots[i] == key)
            return true;
        if (g_slots[i] == 0)
            return false;
    }
    return false;
}

bool watched() {
    return g_counting.load(std::memory_order_acquire) && pthread_equal(pthread_self(), g_owner);
}

// Counts one allocation of the watched thread; true when it must fail.
bool failThisOne() {
    ++g_calls;
    if (g_failAt > 0 && g_calls == g_failAt) {
        g_injected = true;
        if (g_traceLevel >= 1)
            traceStack("failing", nullptr);
        errno = ENOMEM;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

void *malloc(size_t size) {
    if (!watched())
        return REAL(malloc)(size);
    if (failThisOne())
        return nullptr;
    void *p = REAL(malloc)(size);
    if (p != nullptr)
        remember(p);
    return p;
}

void *calloc(size_t count, size_t size) {
    if (!watched())
        return REAL(calloc)(count, size);
    if (failThisOne())
        return nullptr;
    void *p = REAL(calloc)(count, size);
    if (p != nullptr)
        remember(p);
    return p;
}

void *realloc(void *old, size_t size) {
    if (!watched()) {
        const bool mine = old != nullptr && isRemembered(old);
        void *p = REAL(realloc)(old, size);
        if (mine && (p != nullptr || size == 0)) {
            forget(old);
            if (p != nullptr)
                remember(p);
        }
        return p;
    }
    if (size == 0) {
        forget(old);
        return REAL(realloc)(old, 0);
    }
    if (failThisOne())
        return nullptr;
    // A block that was there before the watch stays unwatched when it moves.
    const bool track = old == nullptr || isRemembered(old);
    void *p = REAL(realloc)(old, size);
    if (p != nullptr && track) {
        forget(old);
        remember(p);
    }
    return p;
}

void free(void *p) {
    forget(p);
    REAL(free)(p);
}

}  // extern "C"

namespace vyn::test {

AllocWatch::AllocWatch(long failAt) {
    static const int trace = [] {
        void *frame;
        backtrace(&frame, 1);  // loads what backtrace needs before any failure
        const char *env = std::getenv("VYN_ALLOC_TRACE");
        return env != nullptr ? std::atoi(env) : 0;
    }();
    g_traceLevel = trace;
    g_calls = 0;
    g_failAt = failAt;
    g_injected = false;
    g_owner = pthread_self();
    g_counting.store(true, std::memory_order_release);
}

AllocWatch::~AllocWatch() { stop(); }

void AllocWatch::stop() { g_counting.store(false, std::memory_order_release); }
long AllocWatch::calls() const { return g_calls; }
bool AllocWatch::injected() const { return g_injected; }

long AllocWatch::live() {
    Lock lock;
    return g_live;
}

void AllocWatch::forgetAll() {
    Lock lock;
    for (uintptr_t &s : g_slots)
        s = 0;
    g_live = 0;
}

}  // namespace vyn::test
