// Unit tests of the non-Hermitian sector core: the Gershgorin bound, the normal-ordered adjoint
// of a term, the Sz block of a sector and the restriction of an operator to a span of vectors.
#include "methods/nonhermitian_core.hpp"

#include "check.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

using namespace velnor::nonhermitian;
using velnor::nonhermitian::Coo;

int main() {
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
    Ops adj = velnor::adjoint(t);
    CHECK(adj.size() == 4 && adj[0].mode == 0 && adj[0].action == 1 && adj[3].mode == 3 && adj[3].action == 0);
    auto n = sorted_normal_form(adj);
    CHECK(n && n->sign == 1 && n->ops[0].mode == 1 && n->ops[1].mode == 0 && n->ops[2].mode == 3);
    auto odd = sorted_normal_form({{0, 1}, {1, 1}, {2, 0}});  // one swap among the creators
    CHECK(odd && odd->sign == -1);
    CHECK(!sorted_normal_form({{1, 0}, {0, 1}}));          // an annihilator left of a creator
    CHECK(!sorted_normal_form({{2, 1}, {2, 1}, {0, 0}}));  // a repeated creator
    CHECK(sorted_normal_form({}) && sorted_normal_form({})->ops.empty());

    // 2 electrons on 4 spin-orbitals (alpha even): the block of one alpha electron keeps 4 of 6.
    const std::vector<std::uint64_t> dets = {0b0011, 0b0101, 0b1001, 0b0110, 0b1010, 0b1100};
    CHECK((alpha_block(dets, 1) == std::vector<std::uint64_t>{0b0011, 0b1001, 0b0110, 0b1100}));
    CHECK((alpha_block(dets, 2) == std::vector<std::uint64_t>{0b0101}) && alpha_block(dets, 0).size() == 1);

    // A repeated and a vanishing vector add nothing to the span; M restricted to it.
    auto q = orthonormal_span({{1.0, 1.0, 0.0}, {2.0, 2.0, 0.0}, {0.0, 0.0, 0.0}, {1.0, 0.0, cplx(0.0, 1.0)}});
    CHECK(q.size() == 2 && std::abs(std::abs(q[0][0]) - std::sqrt(0.5)) < 1e-15);
    Coo diag;  // diag(1, 3, 5)
    diag.rows = {0, 1, 2};
    diag.cols = {0, 1, 2};
    diag.vals = {1.0, 3.0, 5.0};
    CHECK(std::abs(apply(diag, {1.0, 1.0, 1.0})[2] - cplx(5.0, 0.0)) < 1e-15);
    auto r = projected(diag, q);
    // q0 = (1, 1, 0) / sqrt 2, q1 = (1/2, -1/2, i) / sqrt 1.5: [[2, -1/sqrt 3], [-1/sqrt 3, 4]]
    CHECK(r.size() == 4 && std::abs(r[0] - cplx(2.0, 0.0)) < 1e-14 && std::abs(r[3] - cplx(4.0, 0.0)) < 1e-14);
    CHECK(std::abs(r[1] + 1.0 / std::sqrt(3.0)) < 1e-14 && std::abs(r[1] - std::conj(r[2])) < 1e-14);
    return failures;
}
