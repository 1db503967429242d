// Memory for growing operators, Python-free.
//
// Nested-commutator series, rotations and Majorana conversions grow their operators by orders of
// magnitude, and past the machine's memory the system's out-of-memory killer ends the process
// without a word (there is no allocation failure to catch when no address-space limit is set).
// So the accumulators that hold an operator being built ask, before they grow, whether what they
// are about to take can still be held: each prices its own step, the new room of its doubling, the
// copies the step makes and the result it writes, at what a row of its own kind costs (a packed term
// and its dict entry in a commutator series, a mask and a coefficient in a Majorana expansion),
// measured against the real peak in bench/bench_memory.py.  The hook that answers is installed by
// the binding layer of every module: it compares the need with velnor.memory.available_memory()
// (looked up at each question, so a test can patch it) and throws Shortage when it does not fit.
// Shortage is a std::bad_alloc, so it takes the road of a failed allocation: every handler that
// names its stage for one ("out of memory in similarity_transform() at order 4 of 6 ...") names
// it for this too.  Without a hook (the C++ unit tests) nothing is asked.
//
// Small operators never ask: below kCheckFrom rows a step holds a few tens of MiB at most, and
// the question (a read of /proc/meminfo) would cost more than the step.  From there on a step
// asks once per doubling, a small fraction of the work of the doubling it guards.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace velnor::memory {

// Rows an accumulator holds before its growth is checked.
inline constexpr std::size_t kCheckFrom = std::size_t{1} << 16;
// Bytes a term of a nested-commutator series costs at the peak of the step that builds it (the
// accumulator, the step's own copy, the result): measured 370 B on the dict-based series and
// 470 B on the CPU backend's native series for orders of 45,000 to 800,000 terms; from the last
// doubling of an order to its end, 380 to 610 B more per term the accumulator held there
// (bench/bench_memory.py).
inline constexpr double kSeriesBytesPerTerm = 512;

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

// An operator of `rows` rows being built is about to take `bytes` more (its accumulator doubles,
// the step copies it, writes its result): from kCheckFrom rows on, they must fit.
inline void before_growth(std::size_t rows, double bytes) {
    if (rows >= kCheckFrom) require(bytes, rows);
}

}  // namespace velnor::memory
