// Fixed-size ladder strings, packed term keys and the insertion-ordered accumulator of the
// fermionic kernel.  Plain C++: no interpreter headers.
//
// A ladder string is a buffer of up to 24 operators in product order, operator j at bytes 2j
// (mode) and 2j + 1 (action: 1 creation, 0 annihilation); its length travels beside it.  A
// finished, normal-ordered term is a 49-byte key: the operator count, then mode/action byte
// pairs, then zeros.  The accumulator keeps its terms in order of first insertion and adds
// coefficients in order of arrival, so that results never depend on hash values.
#pragma once

#include "support/memory.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace brennic {

// Most ladder operators in one term (and in the concatenation of the two terms of a product).
inline constexpr int kMaxOps = 24;
// Modes are stored as signed bytes.
inline constexpr int kMaxMode = 127;

using LadderString = std::array<std::int8_t, 2 * kMaxOps>;
using PackedKey = std::array<unsigned char, 1 + 2 * kMaxOps>;

// Packed key of the first n operators of s (bytes after the payload zero).
inline PackedKey pack_key(const LadderString& s, int n) noexcept {
    PackedKey key{};
    key[0] = static_cast<unsigned char>(n);
    std::memcpy(key.data() + 1, s.data(), static_cast<std::size_t>(2 * n));
    return key;
}

// Hash of the count byte and the 2n payload bytes, read eight bytes at a time, each word mixed
// in by a multiply and a shift.  The bytes after the payload do not take part.
struct PackedKeyHash {
    std::size_t operator()(const PackedKey& key) const noexcept {
        const std::size_t len = 1 + 2 * static_cast<std::size_t>(key[0]);
        std::uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
        std::size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, key.data() + i, 8);
            h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
            h ^= h >> 31;
        }
        if (i < len) {
            // The last 1 to 7 bytes, read as the word that ends with them (or, for a short key,
            // the first word cut after them), so that no read passes the end of the key.
            const std::size_t rest = len - i;
            std::uint64_t w;
            if (i == 0) {
                std::memcpy(&w, key.data(), 8);
                w &= ~std::uint64_t{0} >> (8 * (8 - rest));
            } else {
                std::memcpy(&w, key.data() + len - 8, 8);
                w >>= 8 * (8 - rest);
            }
            h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
            h ^= h >> 31;
        }
        h *= 0x94d049bb133111ebull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// Equal count and equal payload; the bytes after the payload do not take part.
struct PackedKeyEq {
    bool operator()(const PackedKey& a, const PackedKey& b) const noexcept {
        return a[0] == b[0] && std::memcmp(a.data() + 1, b.data() + 1, 2 * static_cast<std::size_t>(a[0])) == 0;
    }
};

// hypot(Re z, Im z) < 1e-8, decided without hypot when the squared magnitude is far from the
// threshold (a not-a-number or infinite part always goes through hypot).
inline bool below_retire_threshold(std::complex<double> z) noexcept {
    const double re = z.real(), im = z.imag();
    const double r2 = re * re + im * im;
    if (r2 > 4e-16) return false;
    if (r2 < 2.5e-17) return true;
    return std::hypot(re, im) < 1e-8;
}

// The accumulator: entries in order of first insertion, an index from each live key to its
// entry.  An entry whose sum falls below 1e-8 in magnitude is retired: it leaves the index, its
// coefficient becomes exactly zero, and it stays in `terms` to be skipped on output.
//
// The index is an open-addressing table with linear probing: each slot holds 32 bits of the
// key's hash (its home slot is derived from them) and the entry's position plus one (0: empty).
// Keys are compared against `terms`, so the table itself stays small.  Erasing shifts the
// following slots of the probe run back, so no tombstones build up.  Nothing about the index
// shows in a result: the order of `terms` alone makes it.
struct OrderedAcc {
    std::vector<std::pair<PackedKey, std::complex<double>>> terms;

    struct Index {
        std::vector<std::uint64_t> slots;
        std::size_t live = 0;
        std::size_t mask = 0;

        std::size_t size() const noexcept { return live; }
        bool empty() const noexcept { return live == 0; }
    } index;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    OrderedAcc() { rehash(16); }

    // Room for n entries in `terms` and n live keys in the index without growth.
    void reserve(std::size_t n) {
        terms.reserve(n);
        std::size_t want = 16;
        while (want < 2 * n) want *= 2;
        if (want > index.slots.size()) rehash(want);
    }

    // Position in `terms` of the live entry of key, or npos.
    std::size_t position(const PackedKey& key) const noexcept {
        const std::uint32_t tag = tag_of(key);
        for (std::size_t i = tag & index.mask;; i = (i + 1) & index.mask) {
            const std::uint64_t s = index.slots[i];
            if (s == 0) return npos;
            if (static_cast<std::uint32_t>(s >> 32) == tag && PackedKeyEq{}(terms[pos_of(s)].first, key)) return pos_of(s);
        }
    }

    // The 32 hash bits the index keeps of a key.
    static std::uint32_t tag_of(const PackedKey& key) noexcept {
        const std::uint64_t h = PackedKeyHash{}(key);
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }

    void add(const PackedKey& key, std::complex<double> c) { add(key, tag_of(key), c); }

    // The same with the key's tag already known.
    void add(const PackedKey& key, std::uint32_t tag, std::complex<double> c) {
        std::size_t i = tag & index.mask;
        for (;; i = (i + 1) & index.mask) {
            const std::uint64_t s = index.slots[i];
            if (s == 0) break;
            if (static_cast<std::uint32_t>(s >> 32) == tag && PackedKeyEq{}(terms[pos_of(s)].first, key)) {
                auto& slot = terms[pos_of(s)].second;
                // Component-wise, in this order: running value on the left.
                slot = std::complex<double>(slot.real() + c.real(), slot.imag() + c.imag());
                if (below_retire_threshold(slot)) {
                    const std::size_t p = pos_of(s);
                    erase_slot(i);
                    slot = std::complex<double>(0.0, 0.0);
                    // A retired slot at the very end is dropped at once: output skips it either
                    // way, and whatever is recorded next is appended behind the same entries.
                    if (p + 1 == terms.size()) terms.pop_back();
                }
                return;
            }
        }
        // A magnitude that is not a number is neither below nor at least the threshold.
        const double re = c.real(), im = c.imag();
        const double r2 = re * re + im * im;
        bool record;
        if (r2 > 4e-16) record = true;
        else if (r2 < 2.5e-17) record = false;
        else record = std::hypot(re, im) >= 1e-8;
        if (!record) return;
        if (terms.size() >= 0xffffffffu) throw std::bad_alloc();  // positions are kept in 32 bits
        if (2 * (index.live + 1) > index.slots.size()) {
            grow();
            i = tag & index.mask;
            while (index.slots[i] != 0) i = (i + 1) & index.mask;
        }
        index.slots[i] = (static_cast<std::uint64_t>(tag) << 32) | (terms.size() + 1);
        ++index.live;
        terms.emplace_back(key, c);
    }

private:
    static std::size_t pos_of(std::uint64_t slot) noexcept { return static_cast<std::size_t>(slot & 0xffffffffu) - 1; }

    // The operator being formed doubles: the terms it is about to take must still fit, at the
    // price of a series' term (the accumulator is the product of a series' order).  Out of line,
    // so that the rare growth (a memory question, a rehash) stays out of the loop of add().
    [[gnu::noinline, gnu::cold]] void grow() {
        const double live = static_cast<double>(index.live);
        velnor::memory::before_growth(index.live, velnor::memory::kSeriesBytesPerTerm * live);
        rehash(2 * index.slots.size());
    }

    void rehash(std::size_t n_slots) {
        std::vector<std::uint64_t> old(n_slots, 0);
        old.swap(index.slots);
        index.mask = n_slots - 1;
        for (std::uint64_t s : old) {
            if (s == 0) continue;
            std::size_t i = (s >> 32) & index.mask;
            while (index.slots[i] != 0) i = (i + 1) & index.mask;
            index.slots[i] = s;
        }
    }

    void erase_slot(std::size_t i) noexcept {
        std::size_t j = i;
        for (;;) {
            j = (j + 1) & index.mask;
            const std::uint64_t s = index.slots[j];
            if (s == 0) break;
            const std::size_t home = (s >> 32) & index.mask;
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (!stays) {
                index.slots[i] = s;
                i = j;
            }
        }
        index.slots[i] = 0;
        --index.live;
    }
};

}  // namespace brennic
