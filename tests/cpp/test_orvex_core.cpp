// Unit tests of the projective-eigensolver core: sector order and blocks, the two matrix builders,
// the closed-form factors and DIIS.  Prints one line per failed check and exits with the number of
// failures.
#include "methods/orvex_core.hpp"
#include "check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace velnor::orvex;

static std::vector<cplx> dense(const Matrix& m) {
    std::vector<cplx> out(m.dim * m.dim);
    for (std::size_t r = 0; r < m.dim; ++r)
        for (std::int64_t k = m.indptr[r]; k < m.indptr[r + 1]; ++k) out[r * m.dim + m.cols[k]] = m.value(k);
    return out;
}

static void test_sector_order_and_block() {
    // Reference first, then by excitation rank: holes (outer) and particles (inner) lexicographic.
    Sector s(4, 2);
    const std::vector<std::uint64_t> expected = {0b0011, 0b0110, 0b1010, 0b0101, 0b1001, 0b1100};
    CHECK(s.determinants() == expected);
    for (std::size_t i = 0; i < expected.size(); ++i) CHECK(s.index(expected[i]) == static_cast<std::int64_t>(i));
    // The reference's Sz block keeps the sector's order.
    Sector b(4, 2, true);
    const std::vector<std::uint64_t> block = {0b0011, 0b0110, 0b1001, 0b1100};
    CHECK(b.determinants() == block);
    CHECK(b.index(0b0101) == -1 && b.index(0b1100) == 3);
    CHECK(Sector(6, 0).dim() == 1 && Sector(6, 6).dim() == 1 && Sector(0, 0).dim() == 1);
    bool refused = false;
    try {
        Sector(4, 5);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
}

static void test_builders_agree() {
    // Many terms (built column by column) against the sum of one-term matrices (spread by term).
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> mode(0, 7);
    std::normal_distribution<double> coeff;
    std::vector<Term> terms;
    for (int i = 0; i < 120; ++i)
        terms.push_back({{{mode(rng), 1}, {mode(rng), 1}, {mode(rng), 0}, {mode(rng), 0}}, cplx(coeff(rng), coeff(rng))});
    Sector s(8, 3);
    Matrix whole = sector_matrix(terms, s);
    std::vector<cplx> sum(s.dim() * s.dim());
    for (const Term& t : terms) {
        std::vector<cplx> one = dense(sector_matrix({t}, s));
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += one[i];
    }
    std::vector<cplx> got = dense(whole);
    double worst = 0.0;
    for (std::size_t i = 0; i < sum.size(); ++i) worst = std::max(worst, std::abs(got[i] - sum[i]));
    CHECK(worst < 1e-12);
    CHECK(!whole.real);
    // A number operator is real and diagonal; the reference (basis vector 0) has 0..n_elec-1 filled.
    Matrix n1 = sector_matrix({{{{1, 1}, {1, 0}}, cplx(1.0, 0.0)}}, s);
    CHECK(n1.real && n1.vals.empty() && dense(n1)[0] == cplx(1.0, 0.0));
}

static void test_factors() {
    // G = tau - tau^dagger of a double: e^{pi G} is -1 on the pairs G couples, 1 elsewhere.
    Sector s(6, 2);
    Ops tau = excitation({0, 1}, {2, 3});
    Matrix g = sector_matrix({{tau, cplx(1.0, 0.0)}, {adjoint(tau), cplx(-1.0, 0.0)}}, s);
    std::vector<cplx> x(s.dim());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = cplx(1.0 + i, -0.5 * i);
    std::vector<cplx> y = x;
    Ansatz a(s.dim());
    a.apply_exp(g, M_PI, y, true);
    for (std::size_t i = 0; i < x.size(); ++i) {
        bool coupled = std::find(g.rows.begin(), g.rows.end(), static_cast<std::int32_t>(i)) != g.rows.end();
        CHECK(std::abs(y[i] - (coupled ? -x[i] : x[i])) < 1e-12);
    }
    // U then U^-1 gives the vector back in both modes; a zero angle changes nothing.
    Matrix single = sector_matrix({{excitation({0}, {4}), cplx(1.0, 0.0)}, {adjoint(excitation({0}, {4})), cplx(-1.0, 0.0)}}, s);
    Matrix bare_double = sector_matrix({{tau, cplx(1.0, 0.0)}}, s);
    Matrix bare_single = sector_matrix({{excitation({0}, {4}), cplx(1.0, 0.0)}}, s);
    for (bool hermitian : {true, false}) {
        std::vector<const Matrix*> gs = hermitian ? std::vector<const Matrix*>{&g, &single}
                                                  : std::vector<const Matrix*>{&bare_double, &bare_single};
        std::vector<cplx> z = x;
        a.apply(gs, {0.4, -1.2}, z, hermitian);
        a.apply_inverse(gs, {0.4, -1.2}, z, hermitian);
        for (std::size_t i = 0; i < x.size(); ++i) CHECK(std::abs(z[i] - x[i]) < 1e-12);
        a.apply(gs, {0.0, 0.0}, z, hermitian);
        for (std::size_t i = 0; i < x.size(); ++i) CHECK(z[i] == x[i] || std::abs(z[i] - x[i]) < 1e-12);
    }
    // A non-finite angle reaches every entry, as the whole-vector form does.
    std::vector<cplx> w = x;
    a.apply_exp(single, INFINITY, w, true);
    for (const cplx& v : w) CHECK(std::isnan(v.real()));
}

static void test_diis() {
    Diis d(8, 2);
    std::vector<double> out;
    CHECK(!d.extrapolate({1.0, 2.0}, {0.5, 0.5}, out));
    CHECK(!d.extrapolate({2.0, 3.0}, {0.5, 0.5}, out));  // equal errors: singular
    Diis e(8, 2);
    CHECK(!e.extrapolate({1.0, 0.0}, {1.0, 0.0}, out));
    CHECK(e.extrapolate({0.0, 1.0}, {0.0, 1.0}, out));
    CHECK(std::abs(out[0] - 0.5) < 1e-15 && std::abs(out[1] - 0.5) < 1e-15);
    std::vector<double> b = {1.0, 2.0};
    CHECK(!lu_solve({1.0, 2.0, 2.0, 4.0}, b, 2));
    b = {1.0, 2.0};
    CHECK(lu_solve({0.0, 1.0, 1.0, 0.0}, b, 2) && b[0] == 2.0 && b[1] == 1.0);
}

int main() {
    test_sector_order_and_block();
    test_builders_agree();
    test_factors();
    test_diis();
    if (failures == 0) std::printf("all orvex core checks passed\n");
    return failures;
}
