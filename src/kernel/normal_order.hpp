// Normal ordering of one ladder string into an OrderedAcc.  Plain C++: no interpreter headers.
//
// The canonical anticommutation relations bring c·s into normal order (creators left of
// annihilators, modes strictly descending within each group).  The string is reordered by
// adjacent exchanges, always taking the first out-of-order pair from the left; a contraction
// a_p a_p† = 1 − a_p† a_p splits the string into the exchanged string, worked on at once, and
// the shortened string, which waits on an explicit stack and is taken up after it (latest
// first).  This fixes the order in which terms reach the accumulator, and with it the order
// and the summation order of every result.
#pragma once

#include "kernel/packed_key.hpp"

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace brennic {

// Pending strings of one thread.  Entries hold the string, its count, its coefficient and the
// position from which its scan resumes (every pair before that position is known to be in
// order, so resuming there finds the same first out-of-order pair as a scan from position 0).
template <std::size_t Capacity>
struct WorkStack {
    static constexpr std::size_t capacity = Capacity;
    std::complex<double> coef[Capacity];
    int count[Capacity];
    LadderString str[Capacity];
    std::uint8_t resume[Capacity];
};

inline constexpr std::size_t kWorkStackEntries = 8192;

// Raised when a contraction is due while every entry of the work stack is live.  Within the
// 24-operator limit this cannot happen.
struct WorkStackFull : std::runtime_error {
    WorkStackFull()
        : std::runtime_error("internal error: the normal-ordering work stack is full; the term was not completed") {}
};

namespace detail {

inline void swap_ops(LadderString& s, int i) noexcept {
    std::uint16_t a, b;
    std::memcpy(&a, s.data() + 2 * i, 2);
    std::memcpy(&b, s.data() + 2 * i + 2, 2);
    std::memcpy(s.data() + 2 * i, &b, 2);
    std::memcpy(s.data() + 2 * i + 2, &a, 2);
}

// Both parts negated: -(1 + 0i) is -1 - 0i.
inline std::complex<double> negated(std::complex<double> z) noexcept { return {-z.real(), -z.imag()}; }

}  // namespace detail

// Add every term of the normal-ordered expansion of c·s (s of n operators, 0 <= n <= 24,
// actions 0/1, modes 0..127) to acc, in the engine's order.  `ws` is scratch storage; it holds
// no live entry before or after the call.
template <std::size_t Capacity>
void normal_order_accumulate(WorkStack<Capacity>& ws, const LadderString& s, int n, OrderedAcc& acc,
                             std::complex<double> c) {
    if (n == 0) {
        acc.add(PackedKey{}, c);
        return;
    }
    // The entry on top of the stack lives in these locals; `pending` entries wait below it.
    LadderString cur = s;
    int m = n;
    std::complex<double> k = c;
    int i = 0;
    std::size_t pending = 0;
    for (;;) {
        bool vanished = false;
        while (i < m - 1) {
            const std::int8_t lm = cur[2 * i], la = cur[2 * i + 1];
            const std::int8_t rm = cur[2 * i + 2], ra = cur[2 * i + 3];
            if (la == 0 && ra == 1) {
                if (lm == rm) {
                    // Contraction: the shortened string (coefficient k) waits, the exchanged
                    // string (coefficient -k) is worked on now.
                    if (pending + 1 >= Capacity) throw WorkStackFull();
                    LadderString& low = ws.str[pending];
                    std::memcpy(low.data(), cur.data(), static_cast<std::size_t>(2 * i));
                    std::memcpy(low.data() + 2 * i, cur.data() + 2 * i + 4, static_cast<std::size_t>(2 * (m - i - 2)));
                    ws.count[pending] = m - 2;
                    ws.coef[pending] = k;
                    ws.resume[pending] = static_cast<std::uint8_t>(i > 0 ? i - 1 : 0);
                    ++pending;
                    cur[2 * i + 1] = 1;
                    cur[2 * i + 3] = 0;
                    k = detail::negated(k);
                } else {
                    detail::swap_ops(cur, i);
                    k = detail::negated(k);
                }
                i = i > 0 ? i - 1 : 0;
            } else if (la == ra) {
                if (lm == rm) {
                    vanished = true;
                    break;
                }
                if (rm > lm) {
                    detail::swap_ops(cur, i);
                    k = detail::negated(k);
                    i = i > 0 ? i - 1 : 0;
                } else {
                    ++i;
                }
            } else {
                ++i;
            }
        }
        if (!vanished) acc.add(pack_key(cur, m), k);
        if (pending == 0) return;
        --pending;
        cur = ws.str[pending];
        m = ws.count[pending];
        k = ws.coef[pending];
        i = ws.resume[pending];
    }
}

// The same on the calling thread's own work stack of 8192 entries.
void normal_order_accumulate(const LadderString& s, int n, OrderedAcc& acc, std::complex<double> c);

}  // namespace brennic
