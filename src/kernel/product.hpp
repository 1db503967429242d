// Products of two terms for the product and commutator loops.  Plain C++: no interpreter headers.
//
// The normal-ordered expansion of p·(x y) is that of the engine on the concatenated string.
// Most products of two normal-ordered terms are plain strings (no annihilator of x meets a
// creator of the same mode in y), and a plain string yields one term, its sorted string, with
// the sign of the parity of its out-of-order pairs.  Those are found from the summaries of the
// two factors without concatenating or scanning them; all other products go through the engine.
// The adds reach the accumulator in the engine's order with the engine's coefficients, so the
// result is the same to the last bit.
#pragma once

#include "kernel/normal_order.hpp"
#include "support/interrupt.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>

namespace brennic {

// The coefficient of the product of two terms (the usual complex product, with its handling of
// infinite and not-a-number parts).
inline std::complex<double> pair_product(std::complex<double> a, std::complex<double> b) { return a * b; }

// |p| < 1e-300 (magnitude by hypot): a pair of terms with such a product adds nothing.  Decided
// without hypot when both parts are clearly below or one part clearly above; a not-a-number
// magnitude does not count as negligible.
inline bool negligible_product(std::complex<double> p) noexcept {
    const double ar = std::fabs(p.real()), ai = std::fabs(p.imag());
    if (ar >= 1e-300 || ai >= 1e-300) return false;  // hypot is at least the larger part
    if (ar < 7e-301 && ai < 7e-301) return true;     // hypot is at most sqrt(2) times it
    return std::hypot(p.real(), p.imag()) < 1e-300;
}

// A decoded term with its summary, ready to be multiplied.
struct Factor {
    std::uint16_t ops[kMaxOps];
    int n = 0;
    detail::StringSummary sum;

    void set(const LadderString& s, int count) noexcept {
        n = count;
        std::memcpy(ops, s.data(), static_cast<std::size_t>(2 * count));
        sum = detail::summarize(ops, count);
    }
};

namespace detail {

// Parity of the pairs (operator of x, operator of y) in which the operator of x ranks below:
// the out-of-order pairs that the concatenation x y adds to those of x and of y.
inline bool cross_parity(const StringSummary& x, const std::uint16_t* y, int ny) noexcept {
    using u128 = unsigned __int128;
    u128 below = 0;
    for (int j = 0; j < ny; ++j) {
        const unsigned op = y[j];
        const u128 bit = u128{1} << (op & 0x7fu);
        below ^= (op >> 8) ? (x.ann ^ (x.cre & (bit - 1))) : (x.ann & (bit - 1));
    }
    return parity128(below);
}

template <std::size_t Capacity>
void order_concatenation(WorkStack<Capacity>& ws, const Factor& x, const Factor& y, OrderedAcc& acc,
                         std::complex<double> c) {
    LadderString s;
    std::memcpy(s.data(), x.ops, static_cast<std::size_t>(2 * x.n));
    std::memcpy(s.data() + 2 * x.n, y.ops, static_cast<std::size_t>(2 * y.n));
    normal_order_accumulate(ws, s, x.n + y.n, acc, c);
}

}  // namespace detail

// Add the expansion of p·(x y) to acc and, for a commutator, then that of −p·(y x)
// (x.n + y.n <= 24).  `poll` is the Poller of the caller's double loop.
template <std::size_t Capacity>
void product_accumulate(WorkStack<Capacity>& ws, const Factor& x, const Factor& y, std::complex<double> p,
                        bool commutator, OrderedAcc& acc, velnor::interrupt::Poller& poll) {
    poll(static_cast<std::size_t>(x.n + y.n) + 1);
    using detail::negated;
    const detail::StringSummary &sx = x.sum, &sy = y.sum;
    const bool plain = sx.plain && sy.plain;
    const bool xy_plain = plain && !(sx.ann & sy.cre);
    const bool yx_plain = commutator && plain && !(sy.ann & sx.cre);
    // With no operator repeated, x y and y x sort to the same string.
    const bool repeated = sx.repeated || sy.repeated || (sx.ann & sy.ann) != 0 || (sx.cre & sy.cre) != 0;
    PackedKey key;
    std::uint32_t tag = 0;
    bool xy_odd = false;
    if ((xy_plain || yx_plain) && !repeated) {
        key = detail::sorted_key(sx.ann | sy.ann, sx.cre | sy.cre, x.n + y.n);
        tag = OrderedAcc::tag_of(key);
        xy_odd = sx.odd ^ sy.odd ^ detail::cross_parity(sx, y.ops, y.n);
    }
    if (xy_plain) {
        if (!repeated) acc.add(key, tag, xy_odd ? negated(p) : p);
    } else {
        detail::order_concatenation(ws, x, y, acc, p);
    }
    if (!commutator) return;
    const std::complex<double> q = negated(p);
    if (yx_plain) {
        // Every pair of an operator of x with one of y is out of order in exactly one of the
        // two concatenations.
        const bool yx_odd = xy_odd ^ (((x.n * y.n) & 1) != 0);
        if (!repeated) acc.add(key, tag, yx_odd ? negated(q) : q);
    } else {
        detail::order_concatenation(ws, y, x, acc, q);
    }
}

}  // namespace brennic
