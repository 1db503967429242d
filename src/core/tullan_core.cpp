/*
 * Builds the CISD determinant basis as 64-bit occupation strings and uses it as a sorted basis.
 * Prepared Majorana monomials are applied to source determinants, either to collect sparse matrix
 * triplets or to form expectation values; SortedDets::row maps each image to a basis row, and
 * images outside the basis are skipped. Complex sums go through pairwise_sum so their rounding
 * follows the array library's summation. order_by_modulus produces the index order that
 * budget_walk then consumes.
 */
#include "core/tullan_core.hpp"
#include "support/interrupt.hpp"

#include <algorithm>
#include <cmath>

namespace velnor::tullan {

namespace {

// The first `count` entries of {first, first + 2, ...} below 2 n_act (all of them when count is
// larger), and the remaining ones.
void split_spin(std::uint64_t n_act, std::uint64_t count, std::uint64_t first, std::vector<std::uint64_t>& occ,
                std::vector<std::uint64_t>& vir) {
    // Example: n_act=3, count=2, first=1 gives occ {1,3} and vir {5}.
    const std::uint64_t take = std::min(count, n_act);
    for (std::uint64_t k = 0; k < n_act; ++k) (k < take ? occ : vir).push_back(2 * k + first);
}

}  // namespace

bool cisd_overflows(std::uint64_t n_act, std::uint64_t na_e, std::uint64_t nb_e) {
    const std::uint64_t na = std::min(na_e, n_act), nb = std::min(nb_e, n_act);
    // Highest spin-orbital any determinant can occupy: the reference's own, or a virtual of a
    // spin that has electrons to excite.
    std::uint64_t top = 0;
    bool any = false;
    auto consider = [&](std::uint64_t bit) {
        top = any ? std::max(top, bit) : bit;
        any = true;
    };
    // A spin with virtuals reaches its top orbital 2(n_act-1); otherwise only its highest occupied
    // one. Example: n_act=32, na=32, nb=31 gives alpha 62 and beta 63, so the basis overflows.
    if (na > 0) consider(na < n_act ? 2 * (n_act - 1) : 2 * (na - 1));
    if (nb > 0) consider(nb < n_act ? 2 * (n_act - 1) + 1 : 2 * (nb - 1) + 1);
    // With no electrons of either spin, nothing is set, so n_act alone never causes overflow.
    return any && top >= 63;
}

std::vector<std::int64_t> cisd_dets(std::uint64_t n_act, std::uint64_t na_e, std::uint64_t nb_e) {
    std::vector<std::uint64_t> occ, vir, occ_b, vir_b;
    const std::uint64_t na = std::min(na_e, n_act), nb = std::min(nb_e, n_act);
    // Without electrons of a spin its virtuals are never reached: leave them out (n_act may be
    // very large then).
    if (na > 0) split_spin(n_act, na, 0, occ, vir);
    if (nb > 0) split_spin(n_act, nb, 1, occ_b, vir_b);
    occ.insert(occ.end(), occ_b.begin(), occ_b.end());
    vir.insert(vir.end(), vir_b.begin(), vir_b.end());

    // Every shift stays below 64 only under the precondition that cisd_overflows is false.
    std::uint64_t hf = 0;
    for (std::uint64_t o : occ) hf |= std::uint64_t{1} << o;
    std::vector<std::uint64_t> dets{hf};
    // Singles pair a hole and a particle of the same parity, i.e. the same spin, so each spin's
    // electron count is kept.
    for (std::uint64_t i : occ)
        for (std::uint64_t v : vir)
            if ((i & 1) == (v & 1)) dets.push_back(hf ^ (std::uint64_t{1} << i) ^ (std::uint64_t{1} << v));
    for (std::size_t a = 0; a < occ.size(); ++a) {
        for (std::size_t b = a + 1; b < occ.size(); ++b) {
            const std::uint64_t h1 = occ[a], h2 = occ[b];
            // hs is the number of beta holes, 0, 1 or 2.
            const unsigned hs = static_cast<unsigned>((h1 & 1) + (h2 & 1));
            const std::uint64_t holes = hf ^ (std::uint64_t{1} << h1) ^ (std::uint64_t{1} << h2);
            for (std::size_t c = 0; c < vir.size(); ++c) {
                for (std::size_t d = c + 1; d < vir.size(); ++d) {
                    const std::uint64_t e1 = vir[c], e2 = vir[d];
                    // Equal sorted spin pairs: with two spins, equal spin sums.
                    if (static_cast<unsigned>((e1 & 1) + (e2 & 1)) != hs) continue;
                    dets.push_back(holes ^ (std::uint64_t{1} << e1) ^ (std::uint64_t{1} << e2));
                }
            }
        }
    }
    // Sorting and removing duplicates give the ascending distinct list that row lookups need; the
    // int64 copy keeps the order because bit 63 is never set.
    std::sort(dets.begin(), dets.end());
    dets.erase(std::unique(dets.begin(), dets.end()), dets.end());
    return std::vector<std::int64_t>(dets.begin(), dets.end());
}

std::vector<Factor> factors_of(const std::vector<std::uint64_t>& modes_ascending) {
    std::vector<Factor> f;
    f.reserve(modes_ascending.size());
    for (auto it = modes_ascending.rbegin(); it != modes_ascending.rend(); ++it) {
        // Example: mode 5 gives p=2, bit 4, below 3, odd true; the reversed walk puts the highest
        // mode first, so it acts first.
        const std::uint64_t p = *it >> 1;
        const std::uint64_t bit = std::uint64_t{1} << p;
        f.push_back(Factor{bit, bit - 1, (*it & 1) != 0});
    }
    return f;
}

// With no factors every determinant is its own image, so the operator adds c on the diagonal.
void Triplets::add_identity(std::size_t nd, Complex c) {
    for (std::size_t j = 0; j < nd; ++j) {
        rows.push_back(static_cast<std::int64_t>(j));
        cols.push_back(static_cast<std::int64_t>(j));
        vals.push_back(c);
    }
}

bool Triplets::add_monomial(const std::vector<Factor>& factors, const DetsView& dets, const SortedDets& basis,
                            Complex c) {
    bool any = false;
    // Reserves room for the worst case, where every source image lands in the basis, and at least
    // doubles capacity so growth stays amortised.
    if (vals.capacity() - vals.size() < dets.n) {
        const std::size_t want = std::max(2 * vals.capacity(), vals.size() + dets.n);
        rows.reserve(want);
        cols.reserve(want);
        vals.reserve(want);
    }
    for (std::size_t j = 0; j < dets.n; ++j) {
        poll_();
        Complex amp = c;
        // amp starts at c, so the stored value is c times the monomial's phase.
        const std::int64_t image = apply_factors(factors.data(), factors.size(), dets.at(j), amp);
        const std::int64_t r = basis.row(image);
        if (r < 0) continue;
        rows.push_back(r);
        cols.push_back(static_cast<std::int64_t>(j));
        vals.push_back(amp);
        any = true;
    }
    return any;
}

Complex expectation(const std::vector<Factor>& factors, const DetsView& dets, const SortedDets& basis,
                    const Complex* psi, velnor::interrupt::Poller& poll) {
    std::vector<Complex> terms;
    for (std::size_t j = 0; j < dets.n; ++j) {
        poll();
        // Starting from psi[j] makes amp the phase times psi[j]; psi[r] then needs psi to be
        // indexed by basis rows too.
        Complex amp = psi[j];
        const std::int64_t image = apply_factors(factors.data(), factors.size(), dets.at(j), amp);
        const std::int64_t r = basis.row(image);
        if (r >= 0) terms.push_back(conj(psi[r]) * amp);
    }
    if (terms.empty()) return Complex{0.0, 0.0};
    return pairwise_sum(terms.data(), terms.size());
}

Complex norm_squared(const Complex* psi, std::size_t n) {
    std::vector<Complex> terms(n);
    for (std::size_t i = 0; i < n; ++i) terms[i] = conj(psi[i]) * psi[i];
    return pairwise_sum(terms.data(), n);
}

namespace {

// Pairwise sum over n doubles of interleaved complex data (n even), real and imaginary parts apart.
void pairwise(const double* a, std::size_t n, double& rr, double& ri) {
    constexpr std::size_t kBlock = 128;
    // n counts doubles, so this branch covers fewer than four complex numbers; -0.0 is the exact
    // identity of addition, even for a -0.0 term.
    if (n < 8) {
        rr = -0.0;
        ri = -0.0;
        for (std::size_t i = 0; i < n; i += 2) {
            rr += a[i];
            ri += a[i + 1];
        }
    } else if (n <= kBlock) {
        // r[j] collects the doubles at positions congruent to j mod 8: even j are real parts, odd
        // j imaginary ones. Example n=20: the loop adds only index 8, then 16..19 go in as two
        // complex numbers.
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        rr = (r[0] + r[2]) + (r[4] + r[6]);
        ri = (r[1] + r[3]) + (r[5] + r[7]);
        for (; i < n; i += 2) {
            rr += a[i];
            ri += a[i + 1];
        }
    } else {
        // The split is rounded down to a multiple of 8 to stay on the same boundaries as the array
        // library. Example n=300: 150 becomes 144, and the other half gets 156.
        std::size_t n2 = n / 2;
        n2 -= n2 % 8;
        double r1, i1, r2, i2;
        pairwise(a, n2, r1, i1);
        pairwise(a + n2, n - n2, r2, i2);
        rr = r1 + r2;
        ri = i1 + i2;
    }
}

}  // namespace

Complex pairwise_sum(const Complex* z, std::size_t n) {
    static_assert(sizeof(Complex) == 2 * sizeof(double));
    double rr, ri;
    pairwise(reinterpret_cast<const double*>(z), 2 * n, rr, ri);
    // Adding 0.0 turns a -0.0 result into +0.0, as a sum started from zero would give.
    return Complex{0.0 + rr, 0.0 + ri};
}

std::vector<std::size_t> order_by_modulus(const std::vector<Complex>& coeffs) {
    std::vector<double> key(coeffs.size());
    for (std::size_t i = 0; i < coeffs.size(); ++i) key[i] = std::hypot(coeffs[i].re, coeffs[i].im);
    std::vector<std::size_t> order(coeffs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double x = key[a], y = key[b];
        // When y is NaN, a non-NaN x sorts first; a NaN x fails x < y, so NaNs go last and
        // stable_sort keeps ties in index order.
        if (std::isnan(y)) return !std::isnan(x);
        return x < y;
    });
    return order;
}

void budget_walk(const std::vector<std::size_t>& order, const std::vector<Complex>& contrib, double budget,
                 std::vector<char>& drop) {
    // Every entry starts unmarked, sized like contrib.
    drop.assign(contrib.size(), 0);
    Complex running{0.0, 0.0};
    for (std::size_t i : order) {
        const Complex trial = running + contrib[i];
        // The negated comparison also stops the walk when the real part is NaN.
        if (!(std::fabs(trial.re) <= budget)) break;
        running = trial;
        drop[i] = 1;
    }
}

}  // namespace velnor::tullan
