// Unit tests of the Majorana core: monomial product signs, the expansion of ladder terms into
// Majorana sums and the conversion back to normal-ordered ladder strings.
#include "downfold/majorana_core.hpp"

#include "check.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using namespace velnor::majorana;

static bool near(Complex a, Complex b) { return std::fabs(a.re - b.re) < 1e-14 && std::fabs(a.im - b.im) < 1e-14; }

static Mask128 mask(std::initializer_list<std::uint64_t> bits) {
    Mask128 m;
    for (auto b : bits) m.flip(b);
    return m;
}

int main() {
    // gamma_a gamma_b is ascending for a < b; the reverse order costs a sign; gamma_m^2 = 1.
    CHECK(product_sign(mask({1}), mask({3})) == 1);
    CHECK(product_sign(mask({3}), mask({1})) == -1);
    CHECK(product_sign(mask({2}), mask({2})) == 1);
    // (gamma_0 gamma_1)^2 = -1; masks in the high word behave alike.
    CHECK(product_sign(mask({0, 1}), mask({0, 1})) == -1);
    CHECK(product_sign(mask({70, 100}), mask({70, 100})) == -1);
    CHECK(product_sign(mask({100}), mask({5})) == -1);

    // a_1^dagger a_1 = 1/2 + (i/2) gamma_2 gamma_3.
    FermionTerms n1;
    n1.add_term(Complex{1.0, 0.0});
    n1.add_op(LadderOp{1, true});
    n1.add_op(LadderOp{1, false});
    auto expanded = expand_terms<Mask128>(n1);
    CHECK(expanded.size() == 2);
    for (const auto& [m, c] : expanded) {
        if (m.zero())
            CHECK(near(c, Complex{0.5, 0.0}));
        else
            CHECK(m == mask({2, 3}) && near(c, Complex{0.0, 0.5}));
    }
    auto merged = expand_merged<Mask128>(n1);
    CHECK(merged.size() == 2);

    // a_0^dagger a_1 + a_1^dagger a_0: the hopping term survives the round trip unchanged.
    FermionTerms hop;
    hop.add_term(Complex{0.25, 0.0});
    hop.add_op(LadderOp{0, true});
    hop.add_op(LadderOp{1, false});
    hop.add_term(Complex{0.25, 0.0});
    hop.add_op(LadderOp{1, true});
    hop.add_op(LadderOp{0, false});
    FermionConverter back;
    for (const auto& [m, c] : expand_terms<Mask128>(hop)) {
        std::vector<std::uint64_t> modes;
        m.for_each_bit([&](std::uint64_t b) { modes.push_back(b); });
        back.add_monomial(modes, c);
    }
    auto strings = back.finish();
    CHECK(strings.size() == 2);
    for (const auto& [s, c] : strings) {
        CHECK(s.size() == 2 && (s[0] & 1) == 1 && (s[1] & 1) == 0);  // creator first
        CHECK(near(c, Complex{0.25, 0.0}));
    }

    // The number operator back from its Majorana form: the constant cancels.
    FermionConverter number;
    number.add_monomial({}, Complex{0.5, 0.0});
    number.add_monomial({2, 3}, Complex{0.0, 0.5});
    auto n_back = number.finish();
    CHECK(n_back.size() == 1);
    CHECK(n_back.size() == 1 && n_back[0].first == LadderString({3, 2}) && near(n_back[0].second, Complex{1.0, 0.0}));

    // Projection: a core pair gamma_0 gamma_1 of an occupied spin-orbital is -i, a lone external
    // Majorana removes the monomial.
    Complex phase;
    std::vector<std::uint64_t> active;
    CHECK(project_monomial({0, 1, 2}, 2, 4, [](std::uint64_t) { return true; }, phase, active));
    CHECK(near(phase, Complex{0.0, -1.0}) && active == std::vector<std::uint64_t>({0}));
    CHECK(!project_monomial({0, 2}, 2, 4, [](std::uint64_t) { return true; }, phase, active));

    // The sort of the merged expansion orders as std::stable_sort does, ties in their first order,
    // on sizes around its blocks, and asks the interrupt hook as it goes.
    static int asked = 0;
    velnor::interrupt::hook = [] { ++asked; };
    std::uint64_t state = 12345;
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, velnor::interrupt::kSortBlock,
                          velnor::interrupt::kSortBlock + 1, 3 * velnor::interrupt::kSortBlock + 7,
                          std::size_t{1} << 20}) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> rows(n), want;
        for (std::size_t i = 0; i < n; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            rows[i] = {static_cast<std::uint32_t>(state >> 52), static_cast<std::uint32_t>(i)};  // 4096 keys
        }
        want = rows;
        auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::stable_sort(want.begin(), want.end(), by_key);
        velnor::interrupt::Poller poll;
        asked = 0;
        velnor::interrupt::stable_sort(rows, by_key, poll);
        CHECK(rows == want);
        CHECK(asked >= static_cast<int>(n / velnor::interrupt::kSortBlock));
    }
    velnor::interrupt::hook = nullptr;
    return failures;
}
