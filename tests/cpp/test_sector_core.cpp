// Unit tests of the sector core: determinant enumeration, the Jordan-Wigner action of ladder
// strings and the sector matrix of a small operator against matrix elements worked out by hand.
#include "core/sector.hpp"

#include "check.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

using namespace velnor::sector;
using velnor::Ops;

static bool has(const Coo& m, std::int64_t r, std::int64_t c, cplx v) {
    cplx sum = 0.0;
    for (std::size_t k = 0; k < m.vals.size(); ++k)
        if (m.rows[k] == r && m.cols[k] == c) sum += m.vals[k];
    return std::abs(sum - v) < 1e-14;
}

int main() {
    // C(6, 3) determinants, ascending, each with three electrons.
    auto dets = all_determinants(6, 3);
    CHECK(dets.size() == 20);
    CHECK(std::is_sorted(dets.begin(), dets.end()));
    CHECK(std::all_of(dets.begin(), dets.end(), [](std::uint64_t d) { return std::popcount(d) == 3; }));
    CHECK(all_determinants(4, 0) == std::vector<std::uint64_t>({0}));
    CHECK(all_determinants(3, 4).empty());
    // One alpha (even) and one beta (odd) electron on four spin-orbitals.
    auto spin = spin_determinants(4, 1, 1);
    CHECK(spin == std::vector<std::uint64_t>({0b0011, 0b0110, 0b1001, 0b1100}));

    // a_2^dagger a_0 on |0, 1 occupied>: moving past spin-orbital 1 costs a sign.
    std::uint64_t det = 0b0011;
    int sign = 0;
    CHECK(apply(Ops{{2, 1}, {0, 0}}, det, sign));
    CHECK(det == 0b0110 && sign == -1);
    det = 0b0011;
    CHECK(!apply(Ops{{1, 1}}, det, sign));  // spin-orbital 1 is occupied already
    det = 0b0100;
    CHECK(!apply(Ops{{0, 0}}, det, sign));  // spin-orbital 0 is empty

    // Sz conservation: a_2^dagger a_0 keeps it (both alpha), a_1^dagger a_0 does not.
    CHECK(conserves_sz({Term{Ops{{2, 1}, {0, 0}}, 1.0}}));
    CHECK(!conserves_sz({Term{Ops{{1, 1}, {0, 0}}, 1.0}}));

    // h = 0.5 n_0 + 0.25 (a_2^dagger a_0 + a_0^dagger a_2) on the one-alpha, one-beta sector.
    std::vector<Term> h{{Ops{{0, 1}, {0, 0}}, 0.5}, {Ops{{2, 1}, {0, 0}}, 0.25}, {Ops{{0, 1}, {2, 0}}, 0.25}};
    Coo m = sector_matrix(h, spin);
    // Basis 0b0011 (0), 0b0110 (1), 0b1001 (2), 0b1100 (3).
    CHECK(has(m, 0, 0, 0.5));
    CHECK(has(m, 2, 2, 0.5));
    CHECK(has(m, 1, 1, 0.0));
    CHECK(has(m, 1, 0, -0.25) && has(m, 0, 1, -0.25));  // past the occupied spin-orbital 1
    CHECK(has(m, 3, 2, 0.25) && has(m, 2, 3, 0.25));    // past the empty spin-orbital 1
    return failures;
}
