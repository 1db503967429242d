/*
 * Builds the spin operators S- S+ and S^2 as term lists (alpha on even, beta on odd spin-orbitals)
 * and decides whether an operator conserves S^2. Terms are normal-ordered and merged in a
 * CanonicalSum keyed by canonical string order. hermitian_split pairs each canonical string with
 * its adjoint to form (H + H^dagger)/2 and measure what that drops. normal_form_raising_ratio
 * applies S+ as a derivation to that form, while block_commutator_ratio builds sector operators
 * for H and S^2 and compares H S^2 v with S^2 H v on one fixed vector. conserves_s2 tries the
 * algebraic test first and runs the block test only on small enough blocks.
 */
#include "core/spin_core.hpp"

#include "core/sector_core.hpp"
#include "support/interrupt.hpp"
#include "support/start_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

namespace velnor::spin {

using velnor::sector::cplx;
using velnor::sector::Ops;

namespace {

// A normal-ordered string in canonical order (creators, then annihilators, each by descending
// mode), as a map key; the sign of the sort goes to `sign`.  False when a mode repeats within one
// group (the string vanishes).
bool canonical_key(Ops ops, std::string& key, int& sign) {
    // Each adjacent swap inside one group is one anticommutation, so `sign` ends as the parity of
    // the sort. Each group ends in descending mode, and a repeated mode then sits next to its
    // twin, which is all the second loop checks, since a+_p a+_p = 0.
    sign = 1;
    auto sort_group = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo + 1; i < hi; ++i)  // insertion sort counting transpositions
            for (std::size_t j = i; j > lo && ops[j - 1].mode < ops[j].mode; --j) {
                std::swap(ops[j - 1], ops[j]);
                sign = -sign;
            }
        for (std::size_t i = lo + 1; i < hi; ++i)
            if (ops[i - 1].mode == ops[i].mode) return false;
        return true;
    };
    // The leading run of creators marks the split; the string is normal-ordered, so every operator
    // after that run is an annihilator.
    std::size_t n_cre = 0;
    while (n_cre < ops.size() && ops[n_cre].action == 1) ++n_cre;
    if (!sort_group(0, n_cre) || !sort_group(n_cre, ops.size())) return false;
    // Two characters per operator, mode then action, so two writings of one canonical string give
    // one key; ops_of reads the pairs back.
    key.clear();
    for (const auto& l : ops) {
        key.push_back(static_cast<char>(l.mode));
        key.push_back(static_cast<char>(l.action));
    }
    return true;
}

// The string of a canonical key.
Ops ops_of(const std::string& key) {
    Ops ops;
    for (std::size_t i = 0; i < key.size(); i += 2) ops.push_back({key[i], key[i + 1]});
    return ops;
}

// Strings keyed by canonical form: `where` gives each key's slot in `terms`, which keeps the order
// of first appearance. Reorderings of one string land on one coefficient with their sort sign, and
// a sum that cancels stays as a zero entry.
struct CanonicalSum {
    std::unordered_map<std::string, std::size_t> where;
    std::vector<std::pair<Ops, cplx>> terms;

    void add(const Ops& ops, cplx c) {
        std::string key;
        int sign = 1;
        if (!canonical_key(ops, key, sign)) return;
        auto [it, fresh] = where.emplace(key, terms.size());
        if (fresh) {
            terms.emplace_back(ops_of(key), double(sign) * c);
        } else {
            terms[it->second].second += double(sign) * c;
        }
    }

    // The 1-norm of the coefficients, leaving out the constant (the empty string).
    double l1_without_constant() const {
        double s = 0.0;
        for (const auto& [ops, c] : terms)
            if (!ops.empty()) s += std::abs(c);
        return s;
    }
};

}  // namespace

// Each (p, q) term is a+_{p beta} a_{p alpha} a+_{q alpha} a_{q beta}, the product S- S+ expanded
// without normal ordering: n orbitals give n^2 terms, 4 for n_spinorb = 4.
std::vector<Term> lowering_raising(int n_spinorb, double weight) {
    std::vector<Term> out;
    const int n = n_spinorb / 2;
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
            out.push_back({Ops{{2 * p + 1, 1}, {2 * p, 0}, {2 * q, 1}, {2 * q + 1, 0}}, cplx(weight, 0.0)});
    return out;
}

std::vector<Term> s_squared(int n_spinorb) {
    std::vector<Term> out = lowering_raising(n_spinorb);
    const int n = n_spinorb / 2;
    // Sz (Sz + 1) = Sz^2 + Sz with Sz = 1/2 sum_p (n_{p alpha} - n_{p beta}).
    for (int p = 0; p < n; ++p)
        for (int s = 0; s < 2; ++s) {
            // s = 0 (alpha) enters with +1/2 and s = 1 (beta) with -1/2, giving Sz; the inner loop
            // writes Sz^2 as products of number operators, +1/4 for equal spins and -1/4 for
            // opposite ones.
            out.push_back({Ops{{2 * p + s, 1}, {2 * p + s, 0}}, cplx(s ? -0.5 : 0.5, 0.0)});
            for (int q = 0; q < n; ++q)
                for (int t = 0; t < 2; ++t)
                    out.push_back({Ops{{2 * p + s, 1}, {2 * p + s, 0}, {2 * q + t, 1}, {2 * q + t, 0}},
                                   cplx(s == t ? 0.25 : -0.25, 0.0)});
        }
    return out;
}

namespace {

// Whether a term can have an element in an electron sector: a nonzero coefficient, as many
// creators as annihilators.
bool in_a_sector(const Term& t) {
    // A term with a nonzero balance of creators over annihilators changes the electron count by
    // that balance.
    if (t.coeff == cplx(0.0, 0.0)) return false;
    int balance = 0;
    for (const auto& l : t.ops) balance += l.action ? 1 : -1;
    return balance == 0;
}

// c times the ladder string `ops`, normal-ordered, into `sum`; `poll` is the Poller of the
// caller's loop.
void add_normal_ordered(CanonicalSum& sum, const Ops& ops, cplx c, velnor::interrupt::Poller& poll) {
    // One buffer per thread, reused across calls and cleared first so each call reads only its own
    // result.
    static thread_local std::vector<std::pair<Ops, cplx>> ordered;
    ordered.clear();
    velnor::sector::normal_order(ops, c, ordered, poll);
    for (const auto& [o, v] : ordered) sum.add(o, v);
}

}  // namespace

// Example: 1000 terms, norm 10, constant 2 give rounding 1e-11, bound 1e-5 + 1e-11 and limit
// max(bound, 0.01 * 8) = 0.08.
double NonHermitian::rounding() const { return kRoundingLevel * std::max(1.0, norm); }

double NonHermitian::bound() const { return kFoldNoisePerTerm * static_cast<double>(terms) + rounding(); }

double NonHermitian::limit() const { return std::max(bound(), kFarFromHermitian * (norm - constant)); }

HermitianSplit hermitian_split(const std::vector<Term>& terms) {
    CanonicalSum h;
    velnor::interrupt::Poller poll;
    for (const Term& t : terms)
        if (in_a_sector(t)) add_normal_ordered(h, t.ops, t.coeff, poll);
    HermitianSplit out;
    NonHermitian& part = out.dropped;
    auto keep = [&out](Ops ops, cplx c) {
        if (c != cplx(0.0, 0.0)) out.normal_form.push_back({std::move(ops), c});
    };
    // H^dagger holds, on the string of each term of H, the conjugate of the coefficient of its
    // adjoint string: the adjoint of a normal-ordered string is normal-ordered, and its canonical
    // order costs the sign of sorting each group again (the same sign both ways).
    std::vector<std::pair<Ops, cplx>> unpaired;  // strings of H^dagger that H lacks
    std::string key;
    int sign = 1;
    for (const auto& [ops, c] : h.terms) {
        // Counts, norm and constant are taken from H as written; a cancelled sum adds nothing to
        // the norm.
        if (c != cplx(0.0, 0.0)) ++part.terms;  // a sum that cancelled is no term
        part.norm += std::abs(c);
        if (ops.empty()) part.constant = std::abs(c);
        const Ops adjoint = velnor::adjoint(ops);
        // This cannot fail: `ops` came out of canonical_key without a repeated mode, and its
        // adjoint holds the same modes, each group still free of repeats.
        canonical_key(adjoint, key, sign);
        const auto it = h.where.find(key);
        if (it == h.where.end()) {
            // With no adjoint in H, H - H^dagger holds c on this string and -conj(c) on its
            // adjoint, 2|c| in all. The Hermitian part keeps half of each, the adjoint's halves
            // appended after every string of H.
            part.difference += 2.0 * std::abs(c);
            keep(ops, 0.5 * c);
            unpaired.emplace_back(ops_of(key), double(sign) * std::conj(c));
            continue;
        }
        // a is the coefficient H^dagger has on this string. A pair present in H is visited once
        // from each end, so the pair's |c - a| is counted once per string, which is the 1-norm of
        // H - H^dagger.
        const cplx a = double(sign) * std::conj(h.terms[it->second].second);
        part.difference += std::abs(c - a);
        keep(ops, 0.5 * (c + a));
    }
    for (auto& [ops, c] : unpaired) keep(std::move(ops), 0.5 * c);
    return out;
}

std::vector<Term> hermitian_normal_form(const std::vector<Term>& terms) { return hermitian_split(terms).normal_form; }

double normal_form_raising_ratio(const std::vector<Term>& normal_form) {
    double norm = 0.0;
    for (const Term& t : normal_form)
        if (!t.ops.empty()) norm += std::abs(t.coeff);
    if (norm == 0.0) return 0.0;
    // [S+, t] term by term: a+_{q beta} -> a+_{q alpha}, a_{q alpha} -> -a_{q beta}.
    CanonicalSum commutator;
    velnor::interrupt::Poller poll;
    for (const auto& [ops, c] : normal_form) {
        // The Poller counts the work of the loop so a long commutator can be interrupted.
        poll(ops.size() + 1);
        // Example: n_{0 alpha} + n_{0 beta} gives a+_0 a_1 with +c from the beta creator and with
        // -c from the alpha annihilator, which cancel in the sum, as they must for an operator
        // that commutes with S+.
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const auto& l = ops[i];
            if (l.action == 1 && l.mode % 2 == 1) {
                Ops o = ops;
                o[i].mode -= 1;
                commutator.add(o, c);
            } else if (l.action == 0 && l.mode % 2 == 0) {
                Ops o = ops;
                o[i].mode += 1;
                commutator.add(o, -c);
            }
        }
    }
    return commutator.l1_without_constant() / norm;
}

double raising_commutator_ratio(const std::vector<Term>& terms) {
    return normal_form_raising_ratio(hermitian_normal_form(terms));
}

double block_commutator_ratio(const std::vector<Term>& terms, int n_spinorb, int n_elec, int n_alpha) {
    using velnor::sector::SectorOperator;
    const SectorOperator h(terms, n_spinorb, n_elec, n_alpha);
    const SectorOperator s2(s_squared(n_spinorb), n_spinorb, n_elec, n_alpha);
    const std::size_t dim = h.dim();
    if (dim == 0) return 0.0;
    // The fixed real pattern is copied into complex vectors; the four products give H v, S^2 v, H
    // S^2 v and S^2 H v.
    std::vector<double> pattern = velnor::start_pattern(dim);
    std::vector<cplx> v(pattern.begin(), pattern.end()), hv(dim), s2v(dim), hs2v(dim), s2hv(dim);
    h.apply(v.data(), hv.data());
    s2.apply(v.data(), s2v.data());
    h.apply(s2v.data(), hs2v.data());
    s2.apply(hv.data(), s2hv.data());
    double vv = 0.0, mean = 0.0;
    for (std::size_t i = 0; i < dim; ++i) {
        vv += std::norm(v[i]);
        mean += (std::conj(v[i]) * hv[i]).real();
    }
    // mean is the Rayleigh quotient <v|H|v>/<v|v>, so a constant shift of H drops out of the
    // spread below.
    mean /= vv;
    double commutator = 0.0, spread = 0.0, s2_norm = 0.0;
    for (std::size_t i = 0; i < dim; ++i) {
        commutator += std::norm(hs2v[i] - s2hv[i]);
        spread += std::norm(hv[i] - mean * v[i]);
        s2_norm += std::norm(s2v[i]);
    }
    // scale is ||(H - <H>) v|| times ||S^2 v||/||v||. It is zero when v is an eigenvector of H, a
    // constant H included, and then the ratio is taken as 0.
    const double scale = std::sqrt(spread) * std::sqrt(s2_norm / vv);
    return scale > 0.0 ? std::sqrt(commutator) / scale : 0.0;
}

bool conserves_s2_on_block(const std::vector<Term>& terms, int n_spinorb, int n_elec, int n_alpha) {
    const std::size_t n = static_cast<std::size_t>(n_spinorb / 2);
    double dim = 1.0;
    for (int k : {n_alpha, n_elec - n_alpha})
        for (int i = 1; i <= k; ++i) dim = dim * static_cast<double>(n - k + i) / i;
    return dim <= kBlockCheckLimit && block_commutator_ratio(terms, n_spinorb, n_elec, n_alpha) <= kSpinSymmetryTol;
}

bool conserves_s2(const std::vector<Term>& terms, int n_spinorb, int n_elec, int n_alpha) {
    // The cheap algebraic test runs first; the block test, which builds two sector operators, runs
    // only when it fails.
    return raising_commutator_ratio(terms) <= kSpinSymmetryTol || conserves_s2_on_block(terms, n_spinorb, n_elec, n_alpha);
}

std::string spin_refusal(long long n_elec, long long two_s) {
    // Example: 4 electrons allow 2S = 0, 2 or 4, and 2S = 3 gets the message.
    if (two_s >= 0 && two_s <= n_elec && (n_elec - two_s) % 2 == 0) return {};
    return std::to_string(n_elec) + " electrons cannot have 2S = " + std::to_string(two_s) + " (2S lies in 0.." +
           std::to_string(n_elec) + " and has the parity of the electron count)";
}

double determinant_energy(const std::vector<Term>& terms, std::uint64_t det) {
    double e = 0.0;
    for (const Term& t : terms) {
        std::uint64_t d = det;
        int sign = 1;
        // Only terms that map det to itself contribute. A term's adjoint does so too, with the
        // conjugate coefficient and the same sign, so the Hermitian part's diagonal element is
        // sign times the real part.
        if (velnor::sector::apply(t.ops, d, sign) && d == det) e += double(sign) * t.coeff.real();
    }
    return e;
}

std::uint64_t high_spin_determinant(int n_alpha, int n_beta) {
    std::uint64_t det = 0;
    // Example: n_alpha = 2, n_beta = 1 set bits 0, 2 and 1, giving 7.
    for (int p = 0; p < n_alpha; ++p) det |= std::uint64_t{1} << (2 * p);
    for (int p = 0; p < n_beta; ++p) det |= std::uint64_t{1} << (2 * p + 1);
    return det;
}

}  // namespace velnor::spin
