// Running the process's uloop in a test until something happened.
#pragma once

#include <functional>

#include "ubox.h"

namespace vyn::test {

// Runs the loop until done() holds (checked every 2 ms) or limitMs passed;
// true when it held.
inline bool runUntil(const std::function<bool()> &done, int limitMs) {
    struct Poll {
        uloop_timeout t;  // first: the callback gets back to the record from it
        const std::function<bool()> *done;
        int left;
    } poll{};
    poll.done = &done;
    poll.left = limitMs;
    poll.t.cb = [](uloop_timeout *t) {
        Poll *p = reinterpret_cast<Poll *>(t);
        p->left -= 2;
        if ((*p->done)() || p->left <= 0)
            uloop_end();
        else
            uloop_timeout_set(t, 2);
    };
    uloop_timeout_set(&poll.t, 0);
    uloop_run();
    uloop_timeout_cancel(&poll.t);
    return done();
}

// Lets the loop run for ms (to see that nothing more comes).
inline void runFor(int ms) {
    uloopRunFor(ms);
}

}  // namespace vyn::test
