// Unit tests of the non-Hermitian sector core: the excitation-rank basis order, the Gershgorin
// bound, and the normal-ordered adjoint of a term.
#include "methods/nonhermitian_core.hpp"

#include "check.hpp"

#include <algorithm>
#include <bit>

using namespace velnor::nonhermitian;
using velnor::nonhermitian::Coo;

int main() {
    // 4 spin-orbitals, 2 electrons: the reference {0, 1}, then the singles (hole 0, particles 2
    // and 3; hole 1, particles 2 and 3), then the double.
    auto dets = excitation_ordered_determinants(4, 2);
    CHECK(dets == std::vector<std::uint64_t>({0b0011, 0b0110, 0b1010, 0b0101, 0b1001, 0b1100}));
    auto big = excitation_ordered_determinants(12, 6);
    CHECK(big.size() == 924 && big.front() == 0b111111);
    std::vector<std::uint64_t> sorted = big;
    std::sort(sorted.begin(), sorted.end());
    CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    CHECK(std::all_of(big.begin(), big.end(), [](std::uint64_t d) { return std::popcount(d) == 6; }));
    CHECK(excitation_ordered_determinants(3, 0) == std::vector<std::uint64_t>({0}));
    CHECK(excitation_ordered_determinants(3, 4).empty());

    // [[1, 2i], [0.5, -3]]: discs centred at 1 (radius 2) and -3 (radius 0.5).
    Coo m;
    m.rows = {0, 0, 1, 1, 1};
    m.cols = {0, 1, 0, 1, 1};
    m.vals = {1.0, cplx(0.0, 2.0), 0.5, -1.0, -2.0};
    CHECK(gershgorin_lower_bound(m, 2) == -3.5);
    auto d = dense(m, 2);
    CHECK(d[3] == cplx(-3.0, 0.0) && d[1] == cplx(0.0, 2.0));

    // a+_3 a+_2 a_1 a_0: its adjoint key a+_0 a+_1 a_2 a_3 is the same term as a+_1 a+_0 a_3 a_2.
    Ops t = {{3, 1}, {2, 1}, {1, 0}, {0, 0}};
    Ops adj = adjoint_key(t);
    CHECK(adj.size() == 4 && adj[0].mode == 0 && adj[0].action == 1 && adj[3].mode == 3 && adj[3].action == 0);
    auto n = sorted_normal_form(adj);
    CHECK(n && n->sign == 1 && n->ops[0].mode == 1 && n->ops[1].mode == 0 && n->ops[2].mode == 3);
    auto odd = sorted_normal_form({{0, 1}, {1, 1}, {2, 0}});  // one swap among the creators
    CHECK(odd && odd->sign == -1);
    CHECK(!sorted_normal_form({{1, 0}, {0, 1}}));          // an annihilator left of a creator
    CHECK(!sorted_normal_form({{2, 1}, {2, 1}, {0, 0}}));  // a repeated creator
    CHECK(sorted_normal_form({}) && sorted_normal_form({})->ops.empty());
    return failures;
}
