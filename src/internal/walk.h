// Walk callbacks: a callback may return void (visit everything) or bool
// (false stops the walk).
#pragma once

#include <type_traits>
#include <utility>

namespace vyn {

// Calls fn(arg); true when the walk goes on.
template <class Fn, class Arg>
bool visit(Fn &fn, Arg &&arg) {
    if constexpr (std::is_same_v<decltype(fn(std::forward<Arg>(arg))), bool>) {
        return fn(std::forward<Arg>(arg));
    } else {
        fn(std::forward<Arg>(arg));
        return true;
    }
}

}  // namespace vyn
