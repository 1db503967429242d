#include "backends/contract_core.hpp"

#include <array>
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

double inverse_factorial(long long n) {
    static const std::array<double, kMaxFactorial + 1> table = inverse_factorials();
    if (n < 0) return 1.0;
    if (n > kMaxFactorial) return 0.0;
    return table[static_cast<std::size_t>(n)];
}

}  // namespace velnor::contract
