// Interrupts of long native loops, Python-free.
//
// A long loop counts its work in a Poller of its own, a local of the function that runs it, and
// tells it the units of light work done (poll(w) for an iteration worth w light ones).  Every
// kPollEvery units the Poller asks the hook that the binding layer installed when the module was
// initialised: the hook runs pending signal handlers and throws when one raised (a
// KeyboardInterrupt from Ctrl-C, say), so the loop unwinds through its destructors and the
// exception reaches the caller.  Without a hook (the C++ unit tests) a Poller only counts.
//
// The count lives in the loop's frame, never in a thread_local: in a shared module every access to
// a thread_local is a call to __tls_get_addr, as dear as a light iteration.  A Poller that stays
// in its function is kept in a register, so a poll per iteration costs an add and a compare.  A
// function that runs once per item of its caller's loop (a product of two terms, the normal order
// of one string) takes the caller's Poller by reference, so that the count goes on across the
// calls; a Poller so shared lives in memory, and the lightest loops that use one tell it the work
// of a block of kPollBlock iterations at a time.  Comparators never poll: a long sort polls
// between the pieces it sorts (support/polled_sort.hpp).
#pragma once

#include <cstddef>

namespace velnor::interrupt {

using Hook = void (*)();

// Installed once per extension module; null where no interpreter runs.
inline Hook hook = nullptr;

// Light inner iterations between two questions to the hook (a question costs a few atomic
// reads, so the loops stay at full speed while answering within a few milliseconds).
inline constexpr std::size_t kPollEvery = std::size_t{1} << 12;

// Iterations of the lightest loops between two calls of a Poller they share.
inline constexpr std::size_t kPollBlock = 1024;

// Ask the hook now.
inline void check() {
    if (hook) hook();
}

// The work a loop has done since it last asked the hook.
class Poller {
public:
    // `units` light iterations done: asks the hook once kPollEvery have gathered.
    void operator()(std::size_t units = 1) {
        pending_ += units;
        if (pending_ >= kPollEvery) [[unlikely]] {
            pending_ = 0;
            check();
        }
    }

private:
    std::size_t pending_ = 0;
};

}  // namespace velnor::interrupt
