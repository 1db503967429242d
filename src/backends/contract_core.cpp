#include "backends/contract_core.hpp"

#include <array>
#include <unordered_map>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velnor::contract {

namespace {

// An unsigned integer of any size, little-endian 32-bit limbs.
using Big = std::vector<std::uint32_t>;

void multiply(Big& x, std::uint32_t k) {
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : x) {
        const std::uint64_t p = static_cast<std::uint64_t>(limb) * k + carry;
        limb = static_cast<std::uint32_t>(p);
        carry = p >> 32;
    }
    if (carry) x.push_back(static_cast<std::uint32_t>(carry));
}

bool bit(const Big& x, long long i) { return (x[static_cast<std::size_t>(i / 32)] >> (i % 32)) & 1u; }

// x rounded to the nearest double, ties to even (x below the double range's overflow).
double to_double(const Big& x) {
    long long top = static_cast<long long>(x.size()) * 32 - 1;
    while (top >= 0 && !bit(x, top)) --top;
    if (top < 0) return 0.0;
    const long long width = top + 1;
    if (width <= 53) {
        double d = 0.0;
        for (long long i = top; i >= 0; --i) d = d * 2.0 + (bit(x, i) ? 1.0 : 0.0);
        return d;
    }
    std::uint64_t mant = 0;
    for (long long i = top; i > top - 53; --i) mant = (mant << 1) | (bit(x, i) ? 1u : 0u);
    const long long round_pos = top - 53;
    const bool half = bit(x, round_pos);
    bool sticky = false;
    for (long long i = round_pos - 1; i >= 0 && !sticky; --i) sticky = bit(x, i);
    if (half && (sticky || (mant & 1u))) ++mant;  // may carry to 2^53: still exact in a double
    return std::ldexp(static_cast<double>(mant), static_cast<int>(width - 53));
}

std::array<double, kMaxFactorial + 1> inverse_factorials() {
    std::array<double, kMaxFactorial + 1> t{};
    Big f{1};
    t[0] = 1.0;
    for (long long k = 1; k <= kMaxFactorial; ++k) {
        multiply(f, static_cast<std::uint32_t>(k));
        t[static_cast<std::size_t>(k)] = 1.0 / to_double(f);
    }
    return t;
}

}  // namespace

long long rotation_substeps(double theta, double norm, long long substeps) {
    if (norm == 0.0) return substeps;  // every nested commutator is empty: no series to converge
    if (std::isnan(norm)) return 0;
    const double scale = std::fmax(norm, 1.0);
    // The piece as the series forms it: eps = theta / count.
    auto within = [&](long long n) { return std::fabs(theta / static_cast<double>(n)) * scale <= kPieceReach; };
    if (within(substeps)) return substeps;
    const double reach = std::fabs(theta) * scale / kPieceReach;
    if (!(reach <= static_cast<double>(kMaxSubsteps))) return 0;
    auto n = static_cast<long long>(std::ceil(reach));
    while (n <= kMaxSubsteps && !within(n)) ++n;
    return n <= kMaxSubsteps ? n : 0;
}

double norm_bound(const std::vector<SetTerm>& terms, double rest) {
    // The summed magnitude of every product, by its two sets.
    struct Sets {
        unsigned __int128 create, annihilate;
        bool operator==(const Sets&) const = default;
    };
    struct Hash {
        std::size_t operator()(const Sets& s) const noexcept {
            auto mix = [](unsigned __int128 v) {
                return static_cast<std::uint64_t>(v) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(v >> 64);
            };
            const std::uint64_t h = mix(s.create) * 31 + mix(s.annihilate);
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };
    std::unordered_map<Sets, double, Hash> sum;
    for (const SetTerm& t : terms) sum[Sets{t.create, t.annihilate}] += t.magnitude;
    double total = rest;
    for (const auto& [sets, m] : sum) {
        if (sets.create == sets.annihilate) {
            total += m;
            continue;
        }
        // A changing product and its adjoint: counted once, by the first of the pair in set order.
        const auto partner = sum.find(Sets{sets.annihilate, sets.create});
        if (partner == sum.end()) {
            total += m;
        } else if (sets.create < sets.annihilate) {
            total += std::fmax(m, partner->second);
        }
    }
    return total;
}

double inverse_factorial(long long n) {
    static const std::array<double, kMaxFactorial + 1> table = inverse_factorials();
    if (n < 0) return 1.0;
    if (n > kMaxFactorial) return 0.0;
    return table[static_cast<std::size_t>(n)];
}

}  // namespace velnor::contract
