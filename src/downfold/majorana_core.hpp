// Majorana algebra core: monomials as bit masks, their products, the expansion of ladder-operator
// terms into Majorana sums, the projection of monomials onto the active space and the conversion
// of Majorana sums back to normal-ordered ladder strings.
//
// Plain C++ (no Python headers), shared by the Majorana module, the truncation module and the
// active-space projector.
//
// Conventions.  Spin-orbital p owns the Majorana modes 2p and 2p + 1 with
//   gamma_{2p} = a_p + a_p^dagger,  gamma_{2p+1} = i (a_p^dagger - a_p),
// so a_p^dagger = (gamma_{2p} - i gamma_{2p+1}) / 2 and a_p = (gamma_{2p} + i gamma_{2p+1}) / 2.
// A monomial is a product of distinct modes in ascending order, held as a bit mask (bit m set:
// gamma_m is a factor).  Masks have no width limit: `Mask128` holds masks below bit 128 in two
// words (the common case: up to 64 spin-orbitals), `BigMask` any width.
//
// Complex arithmetic follows the interpreter's own formulas (product, sum, modulus) so that the
// native results agree to the last bit with the same computation done on the interpreter's
// complex numbers.
#pragma once

#include "support/interrupt.hpp"
#include "support/memory.hpp"
#include "support/polled_sort.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace velnor::majorana {

// ---------------------------------------------------------------------------------------------
// Complex numbers

struct Complex {
    double re = 0.0;
    double im = 0.0;
};

inline Complex operator*(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
// `0 + z` with an integer zero on the left.
inline Complex from_zero(Complex z) { return Complex{0.0, 0.0} + z; }

// abs(z) as the interpreter computes it: an infinite part gives infinity, otherwise a NaN part
// gives NaN, otherwise hypot; a finite value whose modulus overflows throws std::overflow_error.
inline double modulus(Complex z) {
    if (!std::isfinite(z.re) || !std::isfinite(z.im)) {
        if (std::isinf(z.re)) return std::fabs(z.re);
        if (std::isinf(z.im)) return std::fabs(z.im);
        return std::numeric_limits<double>::quiet_NaN();
    }
    double r = std::hypot(z.re, z.im);
    if (std::isinf(r)) throw std::overflow_error("absolute value too large");
    return r;
}

// ---------------------------------------------------------------------------------------------
// Masks

inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Bit j of the result is the parity of the bits of x strictly above j.
inline std::uint64_t parity_above_each(std::uint64_t x) {
    std::uint64_t y = x;
    y ^= y >> 1;
    y ^= y >> 2;
    y ^= y >> 4;
    y ^= y >> 8;
    y ^= y >> 16;
    y ^= y >> 32;
    return y >> 1;  // bit j of y: parity of bits j..63 of x
}

// Parity of the number of (p, q) with p a mode of A, q a mode of B and p > q, from the words of
// A and B (least significant first); the words beyond a mask's length are zero.
inline bool product_parity_words(const std::uint64_t* a, std::size_t na, const std::uint64_t* b, std::size_t nb) {
    std::size_t n = std::max(na, nb);
    unsigned parity = 0, above = 0;  // `above`: parity of A's bits in the words already visited
    for (std::size_t k = n; k-- > 0;) {
        std::uint64_t wa = k < na ? a[k] : 0, wb = k < nb ? b[k] : 0;
        if (wb) parity ^= (static_cast<unsigned>(std::popcount(wb)) & above) ^
                          (static_cast<unsigned>(std::popcount(wb & parity_above_each(wa))) & 1u);
        above ^= static_cast<unsigned>(std::popcount(wa)) & 1u;
    }
    return parity & 1u;
}

// Masks of at most 128 bits.
struct Mask128 {
    std::uint64_t lo = 0, hi = 0;

    static constexpr std::uint64_t kBits = 128;
    static bool fits(std::uint64_t bit) { return bit < kBits; }

    bool zero() const { return (lo | hi) == 0; }
    void flip(std::uint64_t bit) {
        if (bit < 64)
            lo ^= std::uint64_t{1} << bit;
        else
            hi ^= std::uint64_t{1} << (bit - 64);
    }
    bool test(std::uint64_t bit) const { return bit < 64 ? (lo >> bit) & 1 : (hi >> (bit - 64)) & 1; }
    Mask128& operator^=(const Mask128& o) {
        lo ^= o.lo;
        hi ^= o.hi;
        return *this;
    }
    // Parity of the set bits strictly above `bit`.
    bool parity_above(std::uint64_t bit) const {
        if (bit < 64) {
            std::uint64_t l = bit == 63 ? 0 : lo >> (bit + 1);
            return (std::popcount(l) + std::popcount(hi)) & 1;
        }
        std::uint64_t b = bit - 64;
        return b >= 63 ? false : std::popcount(hi >> (b + 1)) & 1;
    }
    std::size_t size() const { return hi ? 2 : (lo ? 1 : 0); }
    std::uint64_t word(std::size_t k) const { return k == 0 ? lo : (k == 1 ? hi : 0); }
    void assign(const std::uint64_t* w, std::size_t n) {
        lo = n > 0 ? w[0] : 0;
        hi = n > 1 ? w[1] : 0;
    }
    void clear() { lo = hi = 0; }
    template <class F>
    void for_each_bit(F&& f) const {
        for (std::uint64_t w = lo; w; w &= w - 1) f(static_cast<std::uint64_t>(std::countr_zero(w)));
        for (std::uint64_t w = hi; w; w &= w - 1) f(64 + static_cast<std::uint64_t>(std::countr_zero(w)));
    }
    friend bool operator==(const Mask128&, const Mask128&) = default;
    friend bool operator<(const Mask128& a, const Mask128& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }
    struct Hash {
        std::size_t operator()(const Mask128& m) const { return mix64(m.lo ^ mix64(m.hi + 0x9e3779b97f4a7c15ULL)); }
    };
};

// Largest spin-orbital the expansion takes.  A mask is as wide as its highest mode: masks of at
// most 512 bytes (4096 bits, the Majorana pair of spin-orbital 2047) keep a monomial within a few
// times the bytes of its coefficient, so the memory of an expansion grows with its number of
// monomials and never with the number of a mode.
inline constexpr std::uint64_t kMaxSpinOrbital = 2047;

// Masks of any width: the words least significant first, without trailing zero words.
class BigMask {
public:
    // Largest bit index a mask may hold: a larger mask would need more than a gigabyte.
    static constexpr std::uint64_t kBits = std::uint64_t{1} << 33;
    static bool fits(std::uint64_t bit) { return bit < kBits; }

    bool zero() const { return w_.empty(); }
    void flip(std::uint64_t bit) {
        if (!fits(bit)) throw std::bad_alloc();
        std::size_t k = static_cast<std::size_t>(bit >> 6);
        if (k >= w_.size()) w_.resize(k + 1, 0);
        w_[k] ^= std::uint64_t{1} << (bit & 63);
        trim();
    }
    bool test(std::uint64_t bit) const {
        std::size_t k = static_cast<std::size_t>(bit >> 6);
        return k < w_.size() && ((w_[k] >> (bit & 63)) & 1);
    }
    BigMask& operator^=(const BigMask& o) {
        if (o.w_.size() > w_.size()) w_.resize(o.w_.size(), 0);
        for (std::size_t k = 0; k < o.w_.size(); ++k) w_[k] ^= o.w_[k];
        trim();
        return *this;
    }
    bool parity_above(std::uint64_t bit) const {
        std::size_t k = static_cast<std::size_t>(bit >> 6);
        if (k >= w_.size()) return false;
        unsigned b = static_cast<unsigned>(bit & 63);
        unsigned p = b == 63 ? 0u : static_cast<unsigned>(std::popcount(w_[k] >> (b + 1)));
        for (std::size_t j = k + 1; j < w_.size(); ++j) p += static_cast<unsigned>(std::popcount(w_[j]));
        return p & 1u;
    }
    std::size_t size() const { return w_.size(); }
    std::uint64_t word(std::size_t k) const { return k < w_.size() ? w_[k] : 0; }
    const std::uint64_t* data() const { return w_.data(); }
    void assign(const std::uint64_t* w, std::size_t n) {
        w_.assign(w, w + n);
        trim();
    }
    void clear() { w_.clear(); }
    template <class F>
    void for_each_bit(F&& f) const {
        for (std::size_t k = 0; k < w_.size(); ++k)
            for (std::uint64_t w = w_[k]; w; w &= w - 1)
                f((static_cast<std::uint64_t>(k) << 6) + static_cast<std::uint64_t>(std::countr_zero(w)));
    }
    friend bool operator==(const BigMask& a, const BigMask& b) { return a.w_ == b.w_; }
    friend bool operator<(const BigMask& a, const BigMask& b) {
        if (a.w_.size() != b.w_.size()) return a.w_.size() < b.w_.size();
        for (std::size_t k = a.w_.size(); k-- > 0;)
            if (a.w_[k] != b.w_[k]) return a.w_[k] < b.w_[k];
        return false;
    }
    struct Hash {
        std::size_t operator()(const BigMask& m) const {
            std::uint64_t h = 0x243f6a8885a308d3ULL ^ m.w_.size();
            for (std::uint64_t w : m.w_) h = mix64(h ^ w) + 0x9e3779b97f4a7c15ULL;
            return h;
        }
    };

private:
    void trim() {
        while (!w_.empty() && w_.back() == 0) w_.pop_back();
    }
    std::vector<std::uint64_t> w_;
};

// ---------------------------------------------------------------------------------------------
// Memory prices of the accumulators below (support/memory.hpp), measured in bench/bench_memory.py

// Bytes of the heap block that holds n bytes (the allocator's 8-byte header, 16-byte steps, at
// least 32).
inline double heap_block(std::size_t n) {
    return n == 0 ? 0.0 : std::max(32.0, 16.0 * static_cast<double>((n + 8 + 15) / 16));
}

// Bytes a key keeps on the heap beyond its own size: none for most, the words of a BigMask and of
// a ladder string.
template <class K>
double heap_bytes(const K&) {
    return 0.0;
}
inline double heap_bytes(const BigMask& m) { return heap_block(8 * m.size()); }
inline double heap_bytes(const std::vector<std::uint64_t>& words) { return heap_block(8 * words.capacity()); }

// The heap bytes of a mask of `span` bits (none for a Mask128).
template <class M>
double mask_heap_bytes(std::uint64_t span) {
    if constexpr (std::is_same_v<M, BigMask>)
        return heap_block(8 * static_cast<std::size_t>((span + 63) / 64));
    else
        return 0.0;
}

template <class M>
const std::uint64_t* words_of(const M& m, std::uint64_t (&buf)[2]) {
    if constexpr (std::is_same_v<M, Mask128>) {
        buf[0] = m.lo;
        buf[1] = m.hi;
        return buf;
    } else {
        return m.data();
    }
}

// Sign of gamma_A . gamma_B = sign . gamma_{A xor B}: -1 when the number of pairs (p in A,
// q in B, p > q) is odd.
template <class M>
int product_sign(const M& a, const M& b) {
    std::uint64_t ba[2], bb[2];
    return product_parity_words(words_of(a, ba), a.size(), words_of(b, bb), b.size()) ? -1 : 1;
}

// ---------------------------------------------------------------------------------------------
// Insertion-ordered hash map

// Map with the iteration order of the interpreter's dict: entries in order of insertion; an
// erased key that comes back is appended at the end.  Open addressing over entry indices.
template <class K, class V, class Hash>
class OrderedMap {
public:
    struct Entry {
        K key;
        V value;
        bool alive;
    };
    static constexpr std::size_t npos = ~std::size_t{0};

    void reserve(std::size_t n) {
        entries_.reserve(n);
        if (slots_.size() < 2 * n) rehash(2 * n);
    }

    std::size_t find(const K& key) const {
        if (slots_.empty()) return npos;
        const std::size_t m = slots_.size() - 1;
        for (std::size_t i = hash_(key) & m;; i = (i + 1) & m) {
            std::size_t s = slots_[i];
            if (s == kEmpty) return npos;
            if (s != kTomb && entries_[s - kBase].key == key) return s - kBase;
        }
    }

    // Index of the entry of `key`, appended with `init` when absent; the flag tells whether it was.
    std::pair<std::size_t, bool> emplace(const K& key, const V& init) {
        if ((used_ + 1) * 2 > slots_.size()) {
            // A growing sum (an expansion, a conversion) must still fit: the new slot table, the
            // old one held while it fills.
            const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, (live_ + 1) * 4));
            velnor::memory::before_growth(live_, static_cast<double>(slots * sizeof(std::size_t)));
            rehash(slots);
        }
        const std::size_t m = slots_.size() - 1;
        std::size_t tomb = npos;
        std::size_t i = hash_(key) & m;
        for (;; i = (i + 1) & m) {
            std::size_t s = slots_[i];
            if (s == kEmpty) break;
            if (s == kTomb) {
                if (tomb == npos) tomb = i;
            } else if (entries_[s - kBase].key == key) {
                return {s - kBase, false};
            }
        }
        if (tomb != npos)
            i = tomb;
        else
            ++used_;
        if (entries_.size() == entries_.capacity()) grow_entries(key);
        entries_.push_back(Entry{key, init, true});
        slots_[i] = entries_.size() - 1 + kBase;
        ++live_;
        return {entries_.size() - 1, true};
    }

    void erase(std::size_t idx) {
        const std::size_t m = slots_.size() - 1;
        for (std::size_t i = hash_(entries_[idx].key) & m;; i = (i + 1) & m) {
            if (slots_[i] == idx + kBase) {
                slots_[i] = kTomb;
                break;
            }
        }
        entries_[idx].alive = false;
        --live_;
    }

    Entry& at(std::size_t idx) { return entries_[idx]; }
    const Entry& at(std::size_t idx) const { return entries_[idx]; }
    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    // Every entry ever inserted, erased ones marked dead, in insertion order.
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>& entries() { return entries_; }
    void clear() {
        entries_.clear();
        if (slots_.size() > 1024)
            std::vector<std::size_t>().swap(slots_);  // a large table is not worth sweeping
        else
            std::fill(slots_.begin(), slots_.end(), kEmpty);
        used_ = live_ = 0;
    }

private:
    static constexpr std::size_t kEmpty = 0, kTomb = 1, kBase = 2;

    // The entries' room doubles, and must still fit: the new room, the old one held while the
    // entries move, and the heap of the keys it will take (`key` standing for them).
    void grow_entries(const K& key) {
        const std::size_t room = std::max<std::size_t>(16, 2 * entries_.capacity());
        velnor::memory::before_growth(entries_.size(),
                                      static_cast<double>(room) * sizeof(Entry) +
                                          static_cast<double>(room - entries_.size()) * heap_bytes(key));
        entries_.reserve(room);
    }

    void rehash(std::size_t want) {
        const std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, want));
        slots_.assign(cap, kEmpty);
        used_ = 0;
        const std::size_t m = cap - 1;
        velnor::interrupt::Poller poll;  // a table of millions takes a good part of a second
        for (std::size_t idx = 0; idx < entries_.size(); ++idx) {
            poll();
            if (!entries_[idx].alive) continue;
            std::size_t i = hash_(entries_[idx].key) & m;
            while (slots_[i] != kEmpty) i = (i + 1) & m;
            slots_[i] = idx + kBase;
            ++used_;
        }
    }

    std::vector<Entry> entries_;
    std::vector<std::size_t> slots_;
    std::size_t used_ = 0;  // occupied or tombstone slots
    std::size_t live_ = 0;
    Hash hash_{};
};

template <class M>
using MajMap = OrderedMap<M, Complex, typename M::Hash>;

// The monomials of a sum whose modulus is above 1e-12, in the sum's order.
template <class M>
std::vector<std::pair<M, Complex>> rows_above_cut(const MajMap<M>& sum) {
    const auto& entries = sum.entries();
    if (!entries.empty()) {
        const double row = sizeof(std::pair<M, Complex>) + heap_bytes(entries.back().key);
        velnor::memory::before_growth(entries.size(), static_cast<double>(entries.size()) * row);
    }
    std::vector<std::pair<M, Complex>> rows;
    rows.reserve(sum.size());
    velnor::interrupt::Poller poll;
    for (const auto& en : entries) {
        poll();
        if (modulus(en.value) > 1e-12) rows.emplace_back(en.key, en.value);
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Fermionic input

struct LadderOp {
    std::uint64_t mode;  // spin-orbital
    bool create;         // a^dagger when true
};

// A sum of ladder-operator terms, flattened: term t has the operators ops[start[t] .. start[t+1])
// in product order and the coefficient coef[t].
struct FermionTerms {
    std::vector<LadderOp> ops;
    std::vector<std::size_t> start{0};
    std::vector<Complex> coef;

    std::size_t size() const { return coef.size(); }
    void add_term(Complex c) {
        coef.push_back(c);
        start.push_back(ops.size());
    }
    // Append an operator to the term added last.
    void add_op(LadderOp op) {
        ops.push_back(op);
        start.back() = ops.size();
    }
    // Largest Majorana index any operator touches plus one (0 without operators).
    std::uint64_t majorana_span() const {
        std::uint64_t span = 0;
        for (const LadderOp& op : ops) span = std::max(span, 2 * op.mode + 2);
        return span;
    }
};

// Factor coefficients of the two Majoranas of one ladder operator:
//   a^dagger = 0.5 gamma_{2p} - 0.5i gamma_{2p+1},  a = 0.5 gamma_{2p} + 0.5i gamma_{2p+1}.
inline Complex even_factor() { return {0.5, 0.0}; }
inline Complex odd_factor(bool create) { return create ? Complex{-0.0, -0.5} : Complex{0.0, 0.5}; }

// The Majorana expansion of a sum of ladder terms.  Each term is multiplied out left to right,
// every new factor on the right of the running product; within a term nothing is pruned, the
// term's monomials of modulus at most 1e-14 never reach the accumulator, and the accumulated
// monomials of modulus at most 1e-12 are left out of the result.  Order: masks as they first
// entered the accumulator.
template <class M>
std::vector<std::pair<M, Complex>> expand_terms(const FermionTerms& terms) {
    MajMap<M> out;
    MajMap<M> cur, next;
    M r;
    velnor::interrupt::Poller poll;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        cur.clear();
        cur.emplace(M{}, terms.coef[t]);
        poll(terms.start[t + 1] - terms.start[t] + 1);
        for (std::size_t k = terms.start[t]; k < terms.start[t + 1]; ++k) {
            const LadderOp& op = terms.ops[k];
            next.clear();
            for (int half = 0; half < 2; ++half) {
                const std::uint64_t bit = 2 * op.mode + static_cast<std::uint64_t>(half);
                const Complex f = half == 0 ? even_factor() : odd_factor(op.create);
                for (const auto& en : cur.entries()) {
                    poll();
                    r = en.key;
                    r.flip(bit);
                    const Complex s{en.key.parity_above(bit) ? -1.0 : 1.0, 0.0};
                    const Complex v = (s * en.value) * f;
                    auto [idx, fresh] = next.emplace(r, Complex{});
                    Complex& slot = next.at(idx).value;
                    slot = fresh ? from_zero(v) : slot + v;
                }
            }
            std::swap(cur, next);
        }
        for (const auto& en : cur.entries()) {
            poll();
            if (!(modulus(en.value) > 1e-14)) continue;
            auto [idx, fresh] = out.emplace(en.key, Complex{});
            Complex& slot = out.at(idx).value;
            slot = fresh ? from_zero(en.value) : slot + en.value;
        }
    }
    return rows_above_cut(out);
}

// Sorts `rows` by mask (stably: rows of one mask keep their order) and merges each run of equal
// masks into one row, the sum of its values in that order; sums of modulus at most `tol` are
// dropped.
template <class M>
void merge_rows(std::vector<std::pair<M, Complex>>& rows, double tol, velnor::interrupt::Poller& poll) {
    using Row = std::pair<M, Complex>;
    velnor::interrupt::stable_sort(rows, [](const Row& a, const Row& b) { return a.first < b.first; }, poll);
    std::size_t out = 0, told = 0;
    for (std::size_t i = 0; i < rows.size();) {
        if (i - told >= velnor::interrupt::kPollBlock) {
            poll(i - told);
            told = i;
        }
        std::size_t j = i + 1;
        Complex sum = rows[i].second;
        while (j < rows.size() && rows[j].first == rows[i].first) sum = sum + rows[j++].second;
        if (std::hypot(sum.re, sum.im) > tol) {
            if (out != i) rows[out].first = std::move(rows[i].first);
            rows[out].second = sum;
            ++out;
        }
        i = j;
    }
    rows.resize(out);
}

// The merged Majorana expansion: every term multiplied out with the monomials merged after each
// ladder operator (equal masks summed, sums of modulus at most `tol` dropped; a term without
// operators is kept as it is), then all terms merged once more.  Result in ascending mask order.
//
// A term of L operators on distinct modes gives 2^L monomials: the rows ask the memory guard
// before they double, and the products, the sorts and the merges answer interrupts.
//
// Memory.  A row is a mask and a coefficient (32 bytes with a Mask128).  An operator doubles the
// n rows of a term into 2n new ones, and the sort that merges them works through n more: 3n rows
// beyond those held (the new rows' masks copied, the sort's moved).  The terms' rows gather in
// `all`, which grows by doubling its room, the old room held while the rows move; its final sort
// takes half its rows more, in the room the growth freed.
template <class M>
std::vector<std::pair<M, Complex>> expand_merged(const FermionTerms& terms, double tol = 1e-12) {
    using Row = std::pair<M, Complex>;
    const double row_bytes = sizeof(Row), mask_bytes = mask_heap_bytes<M>(terms.majorana_span());
    velnor::interrupt::Poller poll, sorting;  // the products' Poller stays in a register
    std::vector<Row> all, cur, next;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        cur.clear();
        cur.emplace_back(M{}, terms.coef[t]);
        for (std::size_t k = terms.start[t]; k < terms.start[t + 1]; ++k) {
            const LadderOp& op = terms.ops[k];
            next.clear();
            velnor::memory::before_growth(cur.size(), static_cast<double>(cur.size()) *
                                                          (3.0 * row_bytes + 2.0 * mask_bytes));
            next.reserve(2 * cur.size());
            const Complex fe = even_factor(), fo = odd_factor(op.create);
            for (const Row& row : cur) {
                poll(2);
                for (int half = 0; half < 2; ++half) {
                    const std::uint64_t bit = 2 * op.mode + static_cast<std::uint64_t>(half);
                    const Complex s{row.first.parity_above(bit) ? -1.0 : 1.0, 0.0};
                    M r = row.first;
                    r.flip(bit);
                    next.emplace_back(std::move(r), (row.second * (half == 0 ? fe : fo)) * s);
                }
            }
            merge_rows(next, tol, sorting);
            std::swap(cur, next);
        }
        if (all.empty()) {
            std::swap(all, cur);
            continue;
        }
        if (all.size() + cur.size() > all.capacity()) {
            const std::size_t room = std::max(2 * all.capacity(), all.size() + cur.size());
            velnor::memory::before_growth(all.size() + cur.size(), static_cast<double>(room) * row_bytes);
            all.reserve(room);
        }
        all.insert(all.end(), std::make_move_iterator(cur.begin()), std::make_move_iterator(cur.end()));
    }
    merge_rows(all, tol, sorting);
    return all;
}

// ---------------------------------------------------------------------------------------------
// Projection onto the active space

// Projects one full-space monomial, given by its set bits in ascending order, onto the active
// window [core_hi, act_hi) of Majorana modes with the external spin-orbitals frozen at their
// reference occupation.  External modes must come in complete pairs gamma_{2p} gamma_{2p+1}
// (value -i when `occupied(p)`, +i otherwise); a lone external Majorana makes the monomial vanish
// (result false).  The core pairs are visited first, then the virtual ones, each in ascending
// order, and a pair's occupation is asked for only until the first lone Majorana of that list.
// On success `phase` holds the product of the pair values and `active` the active modes,
// re-based to core_hi.
template <class Occupied>
bool project_monomial(const std::vector<std::uint64_t>& bits, std::uint64_t core_hi, std::uint64_t act_hi,
                      Occupied&& occupied, Complex& phase, std::vector<std::uint64_t>& active) {
    phase = Complex{1.0, 0.0};
    active.clear();
    auto walk = [&](std::size_t from, std::size_t to) -> bool {
        for (std::size_t i = from; i < to;) {
            const std::uint64_t p = bits[i] >> 1;
            if (i + 1 < to && (bits[i + 1] >> 1) == p) {
                phase = phase * Complex{0.0, occupied(p) ? -1.0 : 1.0};
                i += 2;
            } else {
                return false;
            }
        }
        return true;
    };
    std::size_t n = bits.size();
    std::size_t a = 0;
    while (a < n && bits[a] < core_hi) ++a;
    std::size_t v = a;
    while (v < n && bits[v] < act_hi) ++v;
    if (!walk(0, a)) return false;
    if (!walk(v, n)) return false;
    for (std::size_t i = a; i < v; ++i) active.push_back(bits[i] - core_hi);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Conversion to normal-ordered ladder strings

// A ladder string: operators as (mode << 1 | action), action 1 for a creation operator.
using LadderString = std::vector<std::uint64_t>;

struct LadderStringHash {
    std::size_t operator()(const LadderString& l) const {
        std::uint64_t h = 0x452821e638d01377ULL ^ l.size();
        for (std::uint64_t x : l) h = mix64(h ^ x) + 0x9e3779b97f4a7c15ULL;
        return h;
    }
};

// Turns Majorana monomials into a normal-ordered, number-conserving ladder-operator sum.
//
// Each monomial coef . gamma_{m1} ... gamma_{mk} (ascending modes) is multiplied out with
// gamma_{2p} = a_p^dagger + a_p and gamma_{2p+1} = i a_p^dagger - i a_p into 2^k strings of one
// operator per factor, the creation operator's string first at every factor; the strings are
// accumulated into one sum, which is normal-ordered once at the end: creators left of
// annihilators, modes descending within each group, a repeated operator annihilating the string,
// each transposition flipping the sign and a_p a_p^dagger leaving the contraction 1 behind.
//
// The arithmetic reproduces the sum-of-strings computation of the operator library the system
// uses as its reference, step for step: each string's coefficient is the running product over its
// factors; whenever an entry of a sum (the accumulated strings, a term's normal-ordered form, the
// normal-ordered total) is updated and its modulus falls below 1e-8 it is removed, and a removed
// string that comes back is appended at the end; strings are normal-ordered by adjacent swaps
// scanning leftwards from each position, a contraction being expanded recursively at the moment
// it arises.  Results (terms, values, order) are therefore those of that computation.  Strings
// whose creation and annihilation counts differ are never formed: no step changes that balance
// and such strings never share an entry with balanced ones, so leaving them out changes nothing
// in the number-conserving result.
class FermionConverter {
public:
    // Adds coef times the monomial of the given Majorana modes (ascending).
    void add_monomial(const std::vector<std::uint64_t>& modes, Complex coef);
    // The normal-ordered sum: terms with as many creators as annihilators and a modulus above
    // 1e-12, in the order of the normal-ordered total.
    std::vector<std::pair<LadderString, Complex>> finish() const;

private:
    using StringMap = OrderedMap<LadderString, Complex, LadderStringHash>;
    void generate(std::size_t i, Complex c, long balance);
    StringMap strings_;
    const std::vector<std::uint64_t>* modes_ = nullptr;
    LadderString scratch_;
    velnor::interrupt::Poller poll_;  // counts across the monomials added
};

}  // namespace velnor::majorana
