// Interrupts of long native loops, Python-free.
//
// A long loop calls poll() once per inner iteration (or poll(w) for an iteration worth w light
// ones).  Every kPollEvery units poll() asks the hook that the binding layer installed when the
// module was initialised: the hook runs pending signal handlers and throws when one raised (a
// KeyboardInterrupt from Ctrl-C, say), so the loop unwinds through its destructors and the
// exception reaches the caller.  Without a hook (the C++ unit tests) poll() only counts.
#pragma once

namespace velnor::interrupt {

using Hook = void (*)();

// Installed once per extension module; null where no interpreter runs.
inline Hook hook = nullptr;

// Light inner iterations between two questions to the hook (a question costs a few atomic
// reads, so the loops stay at full speed while answering within a few milliseconds).
inline constexpr unsigned kPollEvery = 1u << 12;

inline thread_local unsigned pending = 0;

// Ask the hook now.
inline void check() {
    pending = 0;
    if (hook) hook();
}

inline void poll(unsigned weight = 1) {
    pending += weight;
    if (pending >= kPollEvery) check();
}

}  // namespace velnor::interrupt
