// Unit tests of the truncation core: the CISD basis, the action of Majorana monomials on
// determinants, row lookup and the truncation walk.
#include "core/tullan_core.hpp"

#include "check.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

using namespace velnor::tullan;

static bool near(Complex a, Complex b) { return std::fabs(a.re - b.re) < 1e-15 && std::fabs(a.im - b.im) < 1e-15; }

int main() {
    // Two spatial orbitals, one alpha and one beta electron: every such determinant is within a
    // double excitation of the reference 0b0011.
    auto dets = cisd_dets(2, 1, 1);
    CHECK(dets == std::vector<std::int64_t>({0b0011, 0b0110, 0b1001, 0b1100}));
    // Four orbitals, two alpha and two beta: all C(4,2)^2 = 36 determinants except those that
    // move all four electrons (quadruple excitations: 1) and triples (alpha double with a beta
    // single and vice versa: 1*4 + 4*1 = 8): 27.
    auto big = cisd_dets(4, 2, 2);
    CHECK(big.size() == 27);
    CHECK(std::is_sorted(big.begin(), big.end()));
    CHECK(std::all_of(big.begin(), big.end(), [](std::int64_t d) { return std::popcount(static_cast<std::uint64_t>(d)) == 4; }));
    CHECK(!cisd_overflows(2, 1, 1));
    CHECK(cisd_overflows(40, 2, 2));

    // gamma_0 = a_0 + a_0^dagger on |0> gives |spin-orbital 0>; gamma_1 = i (a_0^dagger - a_0)
    // gives i |spin-orbital 0>; on spin-orbital 1, spin-orbital 0 occupied costs a sign.
    Complex amp{1.0, 0.0};
    auto f0 = factors_of({0});
    CHECK(apply_factors(f0.data(), f0.size(), 0, amp) == 1 && near(amp, Complex{1.0, 0.0}));
    amp = Complex{1.0, 0.0};
    auto f1 = factors_of({1});
    CHECK(apply_factors(f1.data(), f1.size(), 0, amp) == 1 && near(amp, Complex{0.0, 1.0}));
    amp = Complex{1.0, 0.0};
    auto f2 = factors_of({2});
    CHECK(apply_factors(f2.data(), f2.size(), 1, amp) == 3 && near(amp, Complex{-1.0, 0.0}));
    // gamma_0 gamma_1 = i (1 - 2 n_0): -i on an occupied spin-orbital 0.
    amp = Complex{1.0, 0.0};
    auto f01 = factors_of({0, 1});
    CHECK(apply_factors(f01.data(), f01.size(), 1, amp) == 1 && near(amp, Complex{0.0, -1.0}));

    // Row lookup, contiguous and strided.
    SortedDets basis{dets.data(), 1, dets.size()};
    CHECK(basis.row(0b1001) == 2 && basis.row(0b0101) == -1 && basis.row(100) == -1);
    std::vector<std::int64_t> spaced{3, -7, 6, -7, 9, -7, 12, -7};
    SortedDets strided{spaced.data(), 2, 4};
    CHECK(strided.row(9) == 2 && strided.row(-7) == -1);

    // Truncation walk: ascending modulus (ties in index order, NaN last); drops while the real
    // part of the running sum stays within the budget.
    std::vector<Complex> coeffs{{3.0, 0.0}, {0.0, 1.0}, {std::nan(""), 0.0}, {-1.0, 0.0}};
    CHECK(order_by_modulus(coeffs) == std::vector<std::size_t>({1, 3, 0, 2}));
    std::vector<Complex> contrib{{0.5, 0.0}, {0.25, 0.0}, {0.0, 0.0}, {0.5, 0.0}};
    std::vector<char> drop(contrib.size(), 0);
    budget_walk({1, 3, 0, 2}, contrib, 0.8, drop);
    CHECK(drop == std::vector<char>({0, 1, 0, 1}));
    return failures;
}
