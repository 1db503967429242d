// Fixed-size ladder strings, packed term keys and the insertion-ordered accumulator of the
// fermionic kernel.  Plain C++: no interpreter headers.
//
// A ladder string is a buffer of up to 24 operators in product order, operator j at bytes 2j
// (mode) and 2j + 1 (action: 1 creation, 0 annihilation); its length travels beside it.  A
// finished, normal-ordered term is a 49-byte key: the operator count, then mode/action byte
// pairs, then zeros.  The accumulator keeps its terms in order of first insertion and adds
// coefficients in order of arrival, so that results never depend on hash values.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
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

// 64-bit FNV-1a over the count byte and the 2n payload bytes.
struct PackedKeyHash {
    std::size_t operator()(const PackedKey& key) const noexcept {
        std::uint64_t h = 14695981039346656037ull;
        const std::size_t len = 1 + 2 * static_cast<std::size_t>(key[0]);
        for (std::size_t i = 0; i < len; ++i) {
            h ^= key[i];
            h *= 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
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
struct OrderedAcc {
    std::vector<std::pair<PackedKey, std::complex<double>>> terms;
    std::unordered_map<PackedKey, std::size_t, PackedKeyHash, PackedKeyEq> index;

    OrderedAcc() { index.max_load_factor(1.0f); }

    void reserve(std::size_t n) {
        terms.reserve(n);
        index.reserve(n);
    }

    void add(const PackedKey& key, std::complex<double> c) {
        auto it = index.find(key);
        if (it != index.end()) {
            auto& slot = terms[it->second].second;
            // Component-wise, in this order: running value on the left.
            slot = std::complex<double>(slot.real() + c.real(), slot.imag() + c.imag());
            if (below_retire_threshold(slot)) {
                index.erase(it);
                slot = std::complex<double>(0.0, 0.0);
            }
            return;
        }
        // A magnitude that is not a number is neither below nor at least the threshold.
        const double re = c.real(), im = c.imag();
        const double r2 = re * re + im * im;
        bool record;
        if (r2 > 4e-16) record = true;
        else if (r2 < 2.5e-17) record = false;
        else record = std::hypot(re, im) >= 1e-8;
        if (!record) return;
        index.emplace(key, terms.size());
        terms.emplace_back(key, c);
    }
};

}  // namespace brennic
