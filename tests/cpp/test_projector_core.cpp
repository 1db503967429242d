// Unit tests of the projector core: normal ordering of ladder strings and the projection of
// terms onto the active window with the external spin-orbitals frozen.
#include "downfold/projector_core.hpp"

#include "check.hpp"

#include <vector>

using namespace velnor::projection;

namespace {

struct Emitted {
    std::vector<std::pair<Ops, cplx>> terms;
    void operator()(const Ops& ops, cplx c) { terms.emplace_back(ops, c); }
};

bool same(const Ops& a, const Ops& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].mode != b[i].mode || a[i].action != b[i].action) return false;
    return true;
}

}  // namespace

int main() {
    // a_0 a_0^dagger = 1 - a_0^dagger a_0.
    Emitted e;
    normal_order(Ops{{0, 0}, {0, 1}}, 2.0, std::ref(e));
    CHECK(e.terms.size() == 2);
    bool constant = false, number = false;
    for (const auto& [ops, c] : e.terms) {
        if (ops.empty()) constant = c == cplx(2.0);
        if (same(ops, Ops{{0, 1}, {0, 0}})) number = c == cplx(-2.0);
    }
    CHECK(constant && number);
    // Creators descending: a_1^dagger a_3^dagger = -a_3^dagger a_1^dagger.
    Emitted d;
    normal_order(Ops{{1, 1}, {3, 1}}, 1.0, std::ref(d));
    CHECK(d.terms.size() == 1 && same(d.terms[0].first, Ops{{3, 1}, {1, 1}}) && d.terms[0].second == cplx(-1.0));

    // Window: spin-orbitals 0, 1 core (occupied), 2, 3 active, 4, 5 virtual (empty).
    const Window w{2, 4};
    auto occupied = [](int p) { return p < 2; };
    // a_3^dagger a_0^dagger a_0 a_2: the core number operator is 1 on the reference, and the
    // block a_0^dagger a_0 moves past no active operator an odd number of times.
    Emitted p1;
    project_term(Ops{{3, 1}, {0, 1}, {0, 0}, {2, 0}}, 1.0, w, occupied, std::ref(p1));
    CHECK(p1.terms.size() == 1 && same(p1.terms[0].first, Ops{{1, 1}, {0, 0}}) && p1.terms[0].second == cplx(1.0));
    // A virtual number operator is 0 on the reference; a lone core operator changes it.
    Emitted p2;
    project_term(Ops{{4, 1}, {4, 0}}, 1.0, w, occupied, std::ref(p2));
    project_term(Ops{{2, 1}, {0, 0}}, 1.0, w, occupied, std::ref(p2));
    CHECK(p2.terms.empty());
    // a_0^dagger a_2 a_0: exchanging a_2 with a_0 costs a sign, then a_0^dagger a_0 = 1.
    Emitted p3;
    project_term(Ops{{0, 1}, {2, 0}, {0, 0}}, 1.0, w, occupied, std::ref(p3));
    CHECK(p3.terms.size() == 1 && same(p3.terms[0].first, Ops{{0, 0}}) && p3.terms[0].second == cplx(-1.0));

    // Reference values carry the reordering sign: with 0 and 1 occupied, a normal-ordered
    // diagonal two-body term is -c, one-body +c, three-body -c; the same two-body term in another
    // product order, a term on an empty spin-orbital and an off-diagonal term follow the
    // determinant too.
    CHECK(reference_value(Ops{{1, 1}, {0, 1}, {1, 0}, {0, 0}}, 2.0, occupied) == cplx(-2.0));
    CHECK(reference_value(Ops{{1, 1}, {0, 1}, {0, 0}, {1, 0}}, 2.0, occupied) == cplx(2.0));
    CHECK(reference_value(Ops{{0, 1}, {0, 0}}, cplx(0.5, 1.0), occupied) == cplx(0.5, 1.0));
    CHECK(reference_value(Ops{}, 3.0, occupied) == cplx(3.0));
    auto three = [](int p) { return p < 3; };
    CHECK(reference_value(Ops{{2, 1}, {1, 1}, {0, 1}, {2, 0}, {1, 0}, {0, 0}}, 1.0, three) == cplx(-1.0));
    CHECK(reference_value(Ops{{4, 0}, {4, 1}}, 1.0, occupied) == cplx(1.0));  // a_4 a+_4 on empty 4
    CHECK(reference_value(Ops{{4, 1}, {4, 0}}, 1.0, occupied) == cplx(0.0));
    CHECK(reference_value(Ops{{1, 1}, {0, 0}}, 1.0, occupied) == cplx(0.0));

    // TermSum: equal strings merge, in order of first appearance.
    TermSum sum;
    sum.add(Ops{{1, 1}, {0, 0}}, 1.0);
    sum.add(Ops{}, 0.5);
    sum.add(Ops{{1, 1}, {0, 0}}, 2.0);
    std::vector<cplx> values;
    sum.for_each([&](const Ops&, cplx c) { values.push_back(c); });
    CHECK(values == std::vector<cplx>({3.0, 0.5}));
    return failures;
}
