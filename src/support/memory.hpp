// Memory for growing operators, Python-free.
//
// Nested-commutator series, rotations and Majorana conversions grow their operators by orders of
// magnitude, and past the machine's memory the system's out-of-memory killer ends the process
// without a word (there is no allocation failure to catch when no address-space limit is set).
// So the accumulators that hold an operator being built ask, before they double, whether the
// terms they are about to take can still be held: a step of L more terms needs about
// L * kBytesPerTerm more bytes by its end (the accumulator, the copies the step makes, the dict
// it returns).  The hook that answers is installed by the binding layer of every module: it
// compares the need with velnor.memory.available_memory() (looked up at each question, so a test
// can patch it) and throws Shortage when it does not fit.  Shortage is a std::bad_alloc, so it
// takes the road of a failed allocation: every handler that names its stage for one ("out of
// memory in similarity_transform() at order 4 of 6 ...") names it for this too.  Without a hook
// (the C++ unit tests) nothing is asked.
//
// Small operators never ask: below kCheckFrom terms a step holds a few tens of MiB at most, and
// the question (a read of /proc/meminfo) would cost more than the step.  From there on a step
// asks once per doubling, a small fraction of the work of the doubling it guards.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace velnor::memory {

// Terms an accumulator holds before its growth is checked.
inline constexpr std::size_t kCheckFrom = std::size_t{1} << 16;
// Bytes a term of an operator being built costs at the peak of the step that builds it: measured
// 370 B on the dict-based series and 470 B on the CPU backend's native series (the accumulator,
// the step's own copy, the result) for the orders of a nested-commutator series of 45,000 to
// 800,000 terms.
inline constexpr double kBytesPerTerm = 512;

// Not enough memory for the step: what() tells how much was needed and how much was available.
class Shortage : public std::bad_alloc {
public:
    explicit Shortage(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Asks whether `bytes` more can be allocated for an operator that holds `terms` terms so far;
// throws Shortage when not.  May throw what the binding layer throws (a Python error).
using Hook = void (*)(double bytes, std::size_t terms);

// Installed once per extension module; null where no interpreter runs.
inline Hook hook = nullptr;

// Ask the hook whether `bytes` more fit.
inline void require(double bytes, std::size_t terms) {
    if (hook) hook(bytes, terms);
}

// An accumulator of `terms` terms is about to double: from kCheckFrom terms on, the terms it is
// about to take must fit.
inline void before_doubling(std::size_t terms) {
    if (terms >= kCheckFrom) require(kBytesPerTerm * static_cast<double>(terms), terms);
}

}  // namespace velnor::memory
