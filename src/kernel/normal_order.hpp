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

#include <bit>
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

static_assert(std::endian::native == std::endian::little, "operators are read as 16-bit units: mode byte low");

namespace detail {

// Both parts negated: -(1 + 0i) is -1 - 0i.
inline std::complex<double> negated(std::complex<double> z) noexcept { return {-z.real(), -z.imag()}; }

// One operator as a 16-bit unit: the mode byte low, the action byte high (the byte layout of a
// ladder string).  With the mode's sign bit flipped, units compare like the pair rules: a
// creator ranks above every annihilator, and within one action the higher mode ranks higher.
inline std::uint16_t rank(std::uint16_t op) noexcept { return static_cast<std::uint16_t>(op ^ 0x0080u); }

// The rule for an adjacent pair (left, right), for actions 0 and 1:
//   left ranks above right            -> in order;
//   equal                             -> the same operator twice: the string vanishes;
//   annihilator, creator of one mode  -> contraction;
//   otherwise (left ranks below)      -> exchange.
inline bool is_contraction(std::uint16_t left, std::uint16_t right) noexcept {
    return (left >> 8) == 0 && right == static_cast<std::uint16_t>(left + 0x0100u);
}

// What the ordering needs to know of a string before it starts exchanging: the sets of its
// annihilator and creator modes, whether it is plain (actions 0/1, modes 0..127, and no
// annihilator standing left of a creator of the same mode, so that no contraction lies ahead),
// whether an operator repeats, and the parity of its out-of-order pairs.  Every creator ranks
// above every annihilator; within one action the higher mode ranks higher.
struct StringSummary {
    unsigned __int128 ann = 0, cre = 0;
    bool plain = true;
    bool repeated = false;
    bool odd = false;
};

inline bool parity128(unsigned __int128 x) noexcept {
    return __builtin_parityll(static_cast<std::uint64_t>(x) ^ static_cast<std::uint64_t>(x >> 64));
}

// One pass over the string; stops early (plain false) at the first sign of a contraction.
inline StringSummary summarize(const std::uint16_t* ops, int m) noexcept {
    using u128 = unsigned __int128;
    StringSummary out;
    u128 ann = 0, cre = 0, below = 0;
    bool repeated = false;
    for (int i = 0; i < m; ++i) {
        const unsigned op = ops[i];
        const u128 bit = u128{1} << (op & 0x7fu);
        if ((op & 0xfe80u) || ((op >> 8) && (ann & bit))) {
            out.plain = false;
            return out;
        }
        if (op >> 8) {
            repeated |= (cre & bit) != 0;
            // Earlier operators ranking below this creator: every annihilator, lower creators.
            below ^= ann ^ (cre & (bit - 1));
            cre |= bit;
        } else {
            repeated |= (ann & bit) != 0;
            below ^= ann & (bit - 1);
            ann |= bit;
        }
    }
    out.ann = ann;
    out.cre = cre;
    out.repeated = repeated;
    out.odd = parity128(below);
    return out;
}

// The key of the normal-ordered string of m distinct operators with these mode sets: the
// creators from the highest mode down, then the annihilators.
inline PackedKey sorted_key(unsigned __int128 ann, unsigned __int128 cre, int m) noexcept {
    PackedKey key{};
    key[0] = static_cast<unsigned char>(m);
    unsigned char* out = key.data() + 1;
    for (int action = 1; action >= 0; --action) {
        const unsigned __int128 set = action ? cre : ann;
        for (int half = 1; half >= 0; --half) {
            for (std::uint64_t bits = static_cast<std::uint64_t>(set >> (64 * half)); bits != 0;) {
                const int top = 63 - __builtin_clzll(bits);
                bits &= ~(std::uint64_t{1} << top);
                *out++ = static_cast<unsigned char>(64 * half + top);
                *out++ = static_cast<unsigned char>(action);
            }
        }
    }
    return key;
}

// A plain string never meets a contraction: every step of the scan exchanges one out-of-order
// pair, which removes exactly one of them, until the string is sorted or two equal operators
// meet.  Its whole expansion is therefore its sorted string, with the coefficient negated once
// per out-of-order pair, or nothing when an operator repeats.  Adds that term and returns true
// for a plain string; returns false, having done nothing, otherwise.
inline bool order_without_contraction(const std::uint16_t* ops, int m, std::complex<double> k, OrderedAcc& acc) {
    const StringSummary sum = summarize(ops, m);
    if (!sum.plain) return false;
    if (!sum.repeated) acc.add(sorted_key(sum.ann, sum.cre, m), sum.odd ? negated(k) : k);
    return true;
}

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
    std::uint16_t cur[kMaxOps];
    std::memcpy(cur, s.data(), static_cast<std::size_t>(2 * n));
    int m = n;
    std::complex<double> k = c;
    int i = 0;
    std::size_t pending = 0;
    for (;;) {
        // An entry is finished here when no contraction lies ahead of it; otherwise it is
        // scanned up to its next contraction, which starts a new entry (the exchanged string).
        bool done = detail::order_without_contraction(cur, m, k, acc);
        while (!done) {
            bool vanished = false, contracted = false;
            while (i < m - 1) {
                const std::uint16_t left = cur[i], right = cur[i + 1];
                const std::uint16_t rl = detail::rank(left), rr = detail::rank(right);
                if (rl > rr) {
                    ++i;
                    continue;
                }
                if (rl == rr) {
                    vanished = true;
                    break;
                }
                if (detail::is_contraction(left, right)) {
                    // The shortened string (coefficient k) waits; the exchanged string
                    // (coefficient -k) is worked on now.
                    if (pending + 1 >= Capacity) throw WorkStackFull();
                    std::int8_t* low = ws.str[pending].data();
                    std::memcpy(low, cur, static_cast<std::size_t>(2 * i));
                    std::memcpy(low + 2 * i, cur + i + 2, static_cast<std::size_t>(2 * (m - i - 2)));
                    ws.count[pending] = m - 2;
                    ws.coef[pending] = k;
                    ws.resume[pending] = static_cast<std::uint8_t>(i > 0 ? i - 1 : 0);
                    ++pending;
                    contracted = true;
                }
                // Exchange (for a contraction: the exchanged copy, modes being equal).
                cur[i] = right;
                cur[i + 1] = left;
                k = detail::negated(k);
                i = i > 0 ? i - 1 : 0;
                if (contracted) break;
            }
            if (contracted) {
                done = detail::order_without_contraction(cur, m, k, acc);
                continue;
            }
            if (!vanished) {
                PackedKey key{};
                key[0] = static_cast<unsigned char>(m);
                std::memcpy(key.data() + 1, cur, static_cast<std::size_t>(2 * m));
                acc.add(key, k);
            }
            done = true;
        }
        if (pending == 0) return;
        --pending;
        std::memcpy(cur, ws.str[pending].data(), sizeof cur);
        m = ws.count[pending];
        k = ws.coef[pending];
        i = ws.resume[pending];
    }
}

// The calling thread's own work stack of 8192 entries (552 KiB), taken from the heap at the
// thread's first call; std::bad_alloc when it cannot be had.  Only its pointer is thread-local:
// the C library allocates a module's thread-local block when a thread first touches it and ends
// the process when that fails, so a block of this size would turn a shortage into an abort.
// Each access to a thread-local costs a call in a shared module: take the stack once per
// operation, never per term.
WorkStack<kWorkStackEntries>& thread_work_stack();

// The same on the calling thread's own work stack of 8192 entries.
void normal_order_accumulate(const LadderString& s, int n, OrderedAcc& acc, std::complex<double> c);

}  // namespace brennic
