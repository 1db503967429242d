// Determinant sectors and ladder strings acting on determinants: the one home of the exact
// solver, ORVEX and the non-Hermitian core.
//
// Determinants are bit masks over at most kMaxSpinOrbitals spin-orbitals (bit p set: spin-orbital
// p occupied).  Ladder operators act with the Jordan-Wigner sign: a_p and a_p^dagger pick up (-1)
// to the number of occupied spin-orbitals below p.  A term is a ladder string in product order
// (the rightmost operator acts first); it is applied as written, so it need not be normal-ordered.
//
// Two listings of an n-electron sector:
//   - ascending as integers (`all_determinants`, `spin_determinants`): the exact solver's strings;
//   - the operator library's excitation order (`for_each_in_excitation_order`): the order in
//     which OpenFermion lists its number-preserving sectors, with the reference determinant R
//     (spin-orbitals 0 .. n_elec-1 occupied) first, then by excitation rank k = 1, 2, ... from R,
//     and within a rank over the k-combinations of occupied spin-orbitals (holes, outer) and of
//     empty ones (particles, inner), both in lexicographic order.  A matrix listed in this order
//     equals the library's entry for entry, so a dense eigenvalue routine sees the same input and
//     lists its eigenvalues in the same order.
#pragma once

#include "support/interrupt.hpp"
#include "support/ladder.hpp"

#include <bit>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace velnor::sector {

using velnor::cplx;
using velnor::kMaxSpinOrbitals;
using velnor::Ladder;
using velnor::Ops;

struct Term {
    Ops ops;
    cplx coeff;
};

// Advance `c` (k ascending indices below m) to the next k-combination in lexicographic order;
// false after the last one.
inline bool next_combination(std::vector<int>& c, int m) {
    const int k = static_cast<int>(c.size());
    int i = k - 1;
    while (i >= 0 && c[i] == m - k + i) --i;
    if (i < 0) return false;
    ++c[i];
    for (int j = i + 1; j < k; ++j) c[j] = c[j - 1] + 1;
    return true;
}

// Calls f(mask) for every k-subset of `positions` (spin-orbitals), in lexicographic order of the
// index sets; nothing for k < 0 or k > positions.size().
template <class F>
void for_each_subset(const std::vector<int>& positions, int k, F&& f) {
    const int m = static_cast<int>(positions.size());
    if (k < 0 || k > m) return;
    std::vector<int> c(k);
    std::iota(c.begin(), c.end(), 0);
    do {
        std::uint64_t mask = 0;
        for (int i : c) mask |= std::uint64_t{1} << positions[i];
        f(mask);
    } while (next_combination(c, m));
}

// The reference determinant: spin-orbitals 0 .. n_elec-1 occupied.
inline std::uint64_t reference_determinant(int n_elec) {
    return n_elec >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n_elec) - 1;
}

// Calls f(det) for every determinant of `n_elec` electrons on `n_spinorb` spin-orbitals in the
// excitation order above; nothing for counts outside 0 <= n_elec <= n_spinorb.
template <class F>
void for_each_in_excitation_order(int n_spinorb, int n_elec, F&& f) {
    if (n_elec < 0 || n_elec > n_spinorb) return;
    std::vector<int> occupied(n_elec), empty(n_spinorb - n_elec);
    std::iota(occupied.begin(), occupied.end(), 0);
    std::iota(empty.begin(), empty.end(), n_elec);
    const std::uint64_t ref = reference_determinant(n_elec);
    for (int k = 0; k <= n_elec; ++k)
        for_each_subset(occupied, k, [&](std::uint64_t holes) {
            for_each_subset(empty, k, [&](std::uint64_t particles) { f((ref & ~holes) | particles); });
        });
}

// The same determinants as a list.
std::vector<std::uint64_t> excitation_ordered_determinants(int n_spinorb, int n_elec);

// All determinants with `n_elec` electrons on `n_spinorb` spin-orbitals, ascending as integers.
std::vector<std::uint64_t> all_determinants(int n_spinorb, int n_elec);

// Determinants with `n_alpha` electrons on the even and `n_beta` on the odd spin-orbitals,
// ascending as integers.
std::vector<std::uint64_t> spin_determinants(int n_spinorb, int n_alpha, int n_beta);

// The normal-ordered strings (creators left of annihilators, each group in its relative order)
// whose sum equals c * ops, by a_p a+_q = delta_pq - a+_q a_p; appended to `out`.  Strings that
// vanish (an operator repeated with none of the other action of its mode between) are left out.
// `poll` is the Poller of the caller's loop.
void normal_order(Ops ops, cplx c, std::vector<std::pair<Ops, cplx>>& out, velnor::interrupt::Poller& poll);

// Whether every term moves as much Sz up as down (alpha = even, beta = odd spin-orbitals).
bool conserves_sz(const std::vector<Term>& terms);

// Apply a ladder string to a determinant.  Returns false when the result vanishes; otherwise
// `det` holds the new determinant and `sign` is +1 or -1.  Inline: the matrix builders call it
// once per term and determinant.
inline bool apply(const Ops& ops, std::uint64_t& det, int& sign) {
    int parity = 0;
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        const std::uint64_t bit = std::uint64_t{1} << it->mode;
        if (static_cast<bool>(det & bit) == static_cast<bool>(it->action)) return false;
        parity += std::popcount(det & (bit - 1));
        det ^= bit;
    }
    sign = (parity & 1) ? -1 : 1;
    return true;
}

}  // namespace velnor::sector
