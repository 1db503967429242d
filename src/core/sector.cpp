#include "core/sector.hpp"
#include "support/interrupt.hpp"

#include <algorithm>
#include <bit>

namespace velnor::sector {

namespace {

// Next integer with the same number of set bits (Gosper's hack).
std::uint64_t next_combination(std::uint64_t v) {
    std::uint64_t t = v | (v - 1);
    return (t + 1) | (((~t & -~t) - 1) >> (std::countr_zero(v) + 1));
}

std::vector<std::uint64_t> combinations(int n, int k) {
    std::vector<std::uint64_t> out;
    if (k < 0 || k > n) return out;
    if (k == 0) {
        out.push_back(0);
        return out;
    }
    std::uint64_t v = (k == 64) ? ~std::uint64_t{0} : ((std::uint64_t{1} << k) - 1);
    const std::uint64_t limit = (n == 64) ? 0 : (std::uint64_t{1} << n);
    while (true) {
        velnor::interrupt::poll();
        out.push_back(v);
        if (k == n) break;
        std::uint64_t w = next_combination(v);
        if ((limit && w >= limit) || w <= v) break;
        v = w;
    }
    return out;
}

// Spread the bits of a k-bit pattern onto every second position starting at `offset`.
std::uint64_t spread(std::uint64_t bits, int offset) {
    std::uint64_t out = 0;
    for (int i = 0; bits; ++i, bits >>= 1)
        if (bits & 1) out |= std::uint64_t{1} << (2 * i + offset);
    return out;
}

}  // namespace

std::vector<std::uint64_t> all_determinants(int n_spinorb, int n_elec) { return combinations(n_spinorb, n_elec); }

std::vector<std::uint64_t> spin_determinants(int n_spinorb, int n_alpha, int n_beta) {
    int n_even = (n_spinorb + 1) / 2, n_odd = n_spinorb / 2;
    std::vector<std::uint64_t> alpha = combinations(n_even, n_alpha), beta = combinations(n_odd, n_beta);
    std::vector<std::uint64_t> out;
    out.reserve(alpha.size() * beta.size());
    for (std::uint64_t a : alpha) {
        velnor::interrupt::poll(static_cast<unsigned>(beta.size()) + 1);
        for (std::uint64_t b : beta) out.push_back(spread(a, 0) | spread(b, 1));
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool conserves_sz(const std::vector<Term>& terms) {
    for (const Term& t : terms) {
        int balance = 0;
        for (const Ladder& l : t.ops) balance += (l.mode % 2 == 0 ? 1 : -1) * (l.action ? 1 : -1);
        if (balance != 0) return false;
    }
    return true;
}

bool apply(const Ops& ops, std::uint64_t& det, int& sign) {
    int parity = 0;
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        std::uint64_t bit = std::uint64_t{1} << it->mode;
        bool occupied = det & bit;
        if (occupied == static_cast<bool>(it->action)) return false;
        parity += std::popcount(det & (bit - 1));
        det ^= bit;
    }
    sign = (parity & 1) ? -1 : 1;
    return true;
}

}  // namespace velnor::sector
