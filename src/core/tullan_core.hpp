// Core of the expectation-value truncation: active determinants as 64-bit bit strings, the CISD
// determinant basis, the action of an active Majorana monomial on determinants (Jordan-Wigner
// signs), sorted-search row lookup, the sparse matrix triplets of an active operator over a basis,
// monomial expectation values, the projection of one full-space monomial onto the active space,
// and the truncation walk.
//
// Plain C++ (no Python headers).  Complex numbers and masks come from the Majorana core.
//
// Conventions.  Local spin-orbital p (0 .. 2 n_act - 1) is active spatial orbital p >> 1, alpha
// when p is even and beta when odd; a determinant has bit p set when p is occupied, and its state
// is (a_0^dagger)^{n_0} (a_1^dagger)^{n_1} ... |vac>.  Majorana mode m acts on spin-orbital m >> 1
// with gamma_{2p} = a_p^dagger + a_p and gamma_{2p+1} = i (a_p^dagger - a_p).
#pragma once

#include "downfold/majorana_core.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velnor::tullan {

using majorana::Complex;

// ---------------------------------------------------------------------------------------------
// CISD basis

// Whether cisd_dets(n_act, na_e, nb_e) has a determinant with a bit at position 63 or above (it
// then cannot be held in signed 64-bit integers).  Counts above n_act take every orbital.
bool cisd_overflows(std::uint64_t n_act, std::uint64_t na_e, std::uint64_t nb_e);

// The distinct determinants of the reference (the lowest na_e alpha and nb_e beta spin-orbitals)
// and all its single and double excitations that keep the number of electrons of each spin, in
// ascending order.  Requires !cisd_overflows(...).
std::vector<std::int64_t> cisd_dets(std::uint64_t n_act, std::uint64_t na_e, std::uint64_t nb_e);

// ---------------------------------------------------------------------------------------------
// Monomial action

// One factor gamma_m of a monomial, prepared for the action on determinants.
struct Factor {
    std::uint64_t bit;    // 1 << p, p = m >> 1
    std::uint64_t below;  // bit - 1
    bool odd;             // m odd: gamma_{2p+1}
};

// The factors of a monomial given by its modes in ascending order, rightmost (highest) first:
// the order in which they act on a state.  Every mode must be below 126.
std::vector<Factor> factors_of(const std::vector<std::uint64_t>& modes_ascending);

// Applies the factors to determinant `det` and amplitude `amp`: returns the image determinant.  A
// factor flips the occupation of its spin-orbital and multiplies the amplitude by (-1)^N for
// gamma_{2p} and by i (-1)^N (1 - 2 n_p) for gamma_{2p+1}, N the number of occupied spin-orbitals
// below p and n_p the occupation of p before the flip.  The products are formed as complex
// products with the same operands, in the same order, as the array computation
//   amp * sgn            or   amp * ((1j * sgn) * (1 - 2 n_p)),
// so that the amplitudes agree with it to the bit, signed zeros included.
inline std::int64_t apply_factors(const Factor* f, std::size_t k, std::int64_t det, Complex& amp) {
    std::uint64_t cur = static_cast<std::uint64_t>(det);
    for (std::size_t i = 0; i < k; ++i) {
        const double s = (std::popcount(cur & f[i].below) & 1) ? -1.0 : 1.0;
        if (f[i].odd) {
            const double w = (cur & f[i].bit) ? -1.0 : 1.0;
            const Complex phase = (Complex{0.0, 1.0} * Complex{s, 0.0}) * Complex{w, 0.0};
            amp = amp * phase;
        } else {
            amp = amp * Complex{s, 0.0};
        }
        cur ^= f[i].bit;
    }
    return static_cast<std::int64_t>(cur);
}

inline Complex conj(Complex z) { return Complex{z.re, -z.im}; }

// ---------------------------------------------------------------------------------------------
// Row lookup

// A view of an ascending determinant array (any stride, in elements).
struct SortedDets {
    const std::int64_t* data = nullptr;
    std::ptrdiff_t stride = 1;
    std::size_t n = 0;

    std::int64_t at(std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
    // Row of `x`, or -1 when it is not present: the left insertion point, clipped into the
    // array, where the entry there equals x.
    std::int64_t row(std::int64_t x) const {
        if (stride == 1) {  // contiguous: branch-free halving
            const std::int64_t* base = data;
            std::size_t len = n;
            while (len > 1) {
                const std::size_t half = len / 2;
                base = base[half - 1] < x ? base + half : base;
                len -= half;
            }
            std::size_t idx = static_cast<std::size_t>(base - data) + (*base < x ? 1 : 0);
            if (idx == n) idx = n - 1;
            return data[idx] == x ? static_cast<std::int64_t>(idx) : -1;
        }
        std::size_t lo = 0, hi = n;
        while (lo < hi) {
            std::size_t mid = lo + ((hi - lo) >> 1);
            if (at(mid) < x)
                lo = mid + 1;
            else
                hi = mid;
        }
        std::size_t idx = lo < n ? lo : n - 1;
        return at(idx) == x ? static_cast<std::int64_t>(idx) : -1;
    }
};

// A strided view of source determinants.
struct DetsView {
    const std::int64_t* data = nullptr;
    std::ptrdiff_t stride = 1;
    std::size_t n = 0;
    std::int64_t at(std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

// ---------------------------------------------------------------------------------------------
// Active operator over a basis

// Coordinate-form pieces of the matrix of an active operator, appended monomial by monomial:
// column = source determinant, row = row of its image, images outside the basis dropped.
struct Triplets {
    std::vector<std::int64_t> rows, cols;
    std::vector<Complex> vals;
    bool empty() const { return vals.empty(); }

    void add_identity(std::size_t nd, Complex c);
    // Returns whether any image was inside the basis.
    bool add_monomial(const std::vector<Factor>& factors, const DetsView& dets, const SortedDets& basis, Complex c);

private:
    velnor::interrupt::Poller poll_;  // counts across the monomials added
};

// <psi| Gamma |psi> over the entries whose image lies in the basis (zero when none does); psi is
// indexed like `dets` and like the rows of `basis`.  `poll` is the Poller of the caller's loop.
Complex expectation(const std::vector<Factor>& factors, const DetsView& dets, const SortedDets& basis,
                    const Complex* psi, velnor::interrupt::Poller& poll);
// <psi|psi>.
Complex norm_squared(const Complex* psi, std::size_t n);

// Sum of n complex numbers by the array library's pairwise summation (blocks of 128 doubles with
// eight partial sums, halves split on multiples of 8), added to a zero start: the same rounding
// as its sum of a contiguous complex array.
Complex pairwise_sum(const Complex* z, std::size_t n);

// ---------------------------------------------------------------------------------------------
// Projection of one full-space monomial

// Projects a monomial given by its modes onto the active window [core_hi, act_hi) of Majorana
// modes, with the external spin-orbitals frozen at the reference occupation.  The core modes and
// then the virtual ones are grouped by spin-orbital (m floor-divided by 2) in order of first
// appearance; a spin-orbital that does not bring exactly its two modes drops the monomial (result
// false); a complete pair multiplies `factor` by -i when `occupied(p)` and by +i otherwise, the
// occupation being asked in that order until the first incomplete one.  On success `offsets`
// holds the active modes minus core_hi, in their order.  With `ascending` the modes are known to
// be strictly ascending, so the pairs are adjacent and no counting is needed.  (With act_hi below
// core_hi a mode between them belongs to the core and to the virtual group alike.)
// Throws std::bad_alloc for an active offset beyond what a mask can hold.
template <class Occupied>
bool fold_modes(const std::vector<std::int64_t>& modes, std::int64_t core_hi, std::int64_t act_hi, bool ascending,
                Occupied&& occupied, Complex& factor, std::vector<std::uint64_t>& offsets);

// ---------------------------------------------------------------------------------------------
// Truncation walk

// Indices sorted by ascending modulus of `coeffs`, equal moduli in index order, NaN last.
std::vector<std::size_t> order_by_modulus(const std::vector<Complex>& coeffs);

// Walks `order`, adding contributions to a running sum while |Re(sum)| stays within `budget`;
// marks the added ones in `drop` (sized like contrib) and stops at the first that would exceed it.
void budget_walk(const std::vector<std::size_t>& order, const std::vector<Complex>& contrib, double budget,
                 std::vector<char>& drop);

// ---------------------------------------------------------------------------------------------

template <class Occupied>
bool fold_modes(const std::vector<std::int64_t>& modes, std::int64_t core_hi, std::int64_t act_hi, bool ascending,
                Occupied&& occupied, Complex& factor, std::vector<std::uint64_t>& offsets) {
    factor = Complex{1.0, 0.0};
    offsets.clear();
    auto floor_half = [](std::int64_t m) { return m >> 1; };  // arithmetic shift: floor division
    auto pair_value = [&](std::int64_t p) { factor = factor * Complex{0.0, occupied(p) ? -1.0 : 1.0}; };
    auto add_offset = [&](std::int64_t m) {
        __int128 off = static_cast<__int128>(m) - static_cast<__int128>(core_hi);
        if (off >= static_cast<__int128>(majorana::BigMask::kBits)) throw std::bad_alloc();
        offsets.push_back(static_cast<std::uint64_t>(off));
    };
    if (ascending && core_hi <= act_hi) {
        std::size_t n = modes.size(), a = 0;
        while (a < n && modes[a] < core_hi) ++a;
        std::size_t v = a;
        while (v < n && modes[v] < act_hi) ++v;
        auto walk = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; i += 2) {
                if (i + 1 >= to || floor_half(modes[i + 1]) != floor_half(modes[i])) return false;
                pair_value(floor_half(modes[i]));
            }
            return true;
        };
        if (!walk(0, a) || !walk(v, n)) return false;
        for (std::size_t i = a; i < v; ++i) add_offset(modes[i]);
        return true;
    }
    std::vector<std::int64_t> core_m, virt_m;
    for (std::int64_t m : modes) {
        if (m < core_hi) core_m.push_back(m);
        if (m >= act_hi) virt_m.push_back(m);
    }
    for (const std::vector<std::int64_t>* group : {&core_m, &virt_m}) {
        std::vector<std::pair<std::int64_t, std::size_t>> counts;  // spin-orbital, count; first appearance
        for (std::int64_t m : *group) {
            const std::int64_t p = floor_half(m);
            auto it = std::find_if(counts.begin(), counts.end(), [p](const auto& e) { return e.first == p; });
            if (it == counts.end())
                counts.emplace_back(p, 1);
            else
                ++it->second;
        }
        for (const auto& [p, count] : counts) {
            if (count != 2) return false;
            pair_value(p);
        }
    }
    for (std::int64_t m : modes)
        if (m >= core_hi && m < act_hi) add_offset(m);
    return true;
}

}  // namespace velnor::tullan
