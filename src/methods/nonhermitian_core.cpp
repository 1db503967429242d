/*
 * Plain C++ linear algebra over determinant bit strings. sector_matrix builds a coordinate-form
 * matrix by applying each term to each basis determinant. dense, apply and gershgorin_lower_bound
 * consume that form, adding up repeated (row, col) entries. orthonormal_span and projected
 * together restrict a matrix to the span of given vectors as Q^dagger M Q. alpha_block filters a
 * basis down to one Sz block before sector_matrix is called, and sorted_normal_form puts a
 * creator-then-annihilator term into descending mode order with its permutation sign.
 */
#include "methods/nonhermitian_core.hpp"
#include "support/interrupt.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

namespace velnor::nonhermitian {

namespace {

// Sign of the permutation that sorts `modes` into descending order (distinct modes).
int sort_descending(std::vector<int>& modes) {
    int swaps = 0;
    // Each adjacent swap is one transposition, so the parity of the count is the sign. Example:
    // {1,3,2} becomes {3,1,2}, then {3,2,1}: two swaps, sign +1.
    for (std::size_t i = 1; i < modes.size(); ++i)  // insertion sort: counts transpositions
        for (std::size_t j = i; j > 0 && modes[j - 1] < modes[j]; --j) {
            std::swap(modes[j - 1], modes[j]);
            ++swaps;
        }
    return (swaps & 1) ? -1 : 1;
}

}  // namespace

Coo sector_matrix(const std::vector<sector::Term>& terms, const std::vector<std::uint64_t>& basis) {
    std::unordered_map<std::uint64_t, std::int64_t> index;
    index.reserve(basis.size() * 2);
    // Maps each determinant to its row. If a determinant is listed twice, emplace keeps its first
    // index.
    for (std::size_t i = 0; i < basis.size(); ++i) index.emplace(basis[i], static_cast<std::int64_t>(i));
    Coo m;
    velnor::interrupt::Poller poll;
    for (const sector::Term& t : terms) {
        // An exactly zero coefficient contributes nothing, so the whole basis sweep for that term
        // is skipped.
        if (t.coeff == cplx(0.0, 0.0)) continue;
        for (std::size_t c = 0; c < basis.size(); ++c) {
            poll();
            std::uint64_t det = basis[c];
            int sign = 1;
            // A false return leaves no entry for this column. Otherwise det and sign now describe
            // the image determinant and its reordering sign.
            if (!sector::apply(t.ops, det, sign)) continue;
            auto it = index.find(det);
            // Images outside the listed basis are dropped. With a basis from alpha_block, the
            // result is therefore the restriction to that block.
            if (it == index.end()) continue;
            m.rows.push_back(it->second);
            m.cols.push_back(static_cast<std::int64_t>(c));
            // Entries are appended term by term, so one (row, col) can appear once per
            // contributing term; dense and apply add them up.
            m.vals.push_back(sign > 0 ? t.coeff : -t.coeff);
        }
    }
    return m;
}

std::vector<cplx> dense(const Coo& m, std::size_t dim) {
    // Every stored row and column index must be below dim, or the indexing goes outside the dim x
    // dim array.
    std::vector<cplx> out(dim * dim, cplx(0.0, 0.0));
    for (std::size_t k = 0; k < m.vals.size(); ++k)
        out[static_cast<std::size_t>(m.rows[k]) * dim + static_cast<std::size_t>(m.cols[k])] += m.vals[k];
    return out;
}

double gershgorin_lower_bound(const Coo& m, std::size_t dim) {
    if (dim == 0) return 0.0;
    std::vector<double> centre(dim, 0.0), radius(dim, 0.0);
    // Diagonal real parts go to the row's centre and off-diagonal magnitudes to its radius.
    // Example: a row with diagonal 2 and off-diagonals 0.5 and -0.3i has left edge 2 - 0.8 = 1.2.
    for (std::size_t k = 0; k < m.vals.size(); ++k) {
        const auto r = static_cast<std::size_t>(m.rows[k]);
        if (m.rows[k] == m.cols[k])
            centre[r] += m.vals[k].real();
        else
            radius[r] += std::abs(m.vals[k]);
    }
    double lo = centre[0] - radius[0];
    for (std::size_t r = 1; r < dim; ++r) lo = std::min(lo, centre[r] - radius[r]);
    return lo;
}

std::vector<std::uint64_t> alpha_block(const std::vector<std::uint64_t>& dets, int n_alpha) {
    constexpr std::uint64_t kAlpha = 0x5555555555555555ull;  // the even spin-orbitals
    std::vector<std::uint64_t> out;
    for (std::uint64_t det : dets)
        if (std::popcount(det & kAlpha) == n_alpha) out.push_back(det);
    return out;
}

std::vector<cplx> apply(const Coo& m, const std::vector<cplx>& x) {
    // x must have the matrix dimension; y is sized from x, not from the entries.
    std::vector<cplx> y(x.size(), cplx(0.0, 0.0));
    for (std::size_t k = 0; k < m.vals.size(); ++k)
        y[static_cast<std::size_t>(m.rows[k])] += m.vals[k] * x[static_cast<std::size_t>(m.cols[k])];
    return y;
}

namespace {

cplx dot(const std::vector<cplx>& a, const std::vector<cplx>& b) {  // <a|b>
    cplx s(0.0, 0.0);
    // The first argument is conjugated, so dot(v, v) is real and non-negative up to rounding.
    for (std::size_t i = 0; i < a.size(); ++i) s += std::conj(a[i]) * b[i];
    return s;
}

}  // namespace

std::vector<std::vector<cplx>> orthonormal_span(const std::vector<std::vector<cplx>>& vectors, double drop) {
    std::vector<std::vector<cplx>> q;
    // v is taken by value, so it can be orthogonalised in place without touching the input.
    for (std::vector<cplx> v : vectors) {
        const double norm = std::sqrt(dot(v, v).real());
        // Zero vectors are skipped, and so are NaN norms, because the comparison is false for
        // them.
        if (!(norm > 0.0)) continue;
        // The second pass removes what rounding left after the first. Each projection uses the
        // current, already-reduced v.
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& u : q) {
                const cplx c = dot(u, v);
                for (std::size_t i = 0; i < v.size(); ++i) v[i] -= c * u[i];
            }
        const double rest = std::sqrt(dot(v, v).real());
        // The test is relative. With the default drop 1e-8, a unit vector whose remainder is 1e-9
        // is discarded, so the result can hold fewer vectors than the input.
        if (rest <= drop * norm) continue;
        for (cplx& x : v) x /= rest;
        q.push_back(std::move(v));
    }
    return q;
}

std::vector<cplx> projected(const Coo& m, const std::vector<std::vector<cplx>>& q) {
    const std::size_t g = q.size();
    std::vector<cplx> out(g * g);
    for (std::size_t j = 0; j < g; ++j) {
        const std::vector<cplx> mq = apply(m, q[j]);
        // Element (i, j) is <q_i| M q_j>, with one apply per column j.
        for (std::size_t i = 0; i < g; ++i) out[i * g + j] = dot(q[i], mq);
    }
    return out;
}

// Any action other than 0 or 1, or a creator after an annihilator, gives nullopt. Example: a+_1
// a+_3 a_0 a_2 has cre {1,3} with one swap and ann {0,2} with one swap, so the sign is +1 and the
// result is a+_3 a+_1 a_2 a_0.
std::optional<Signed> sorted_normal_form(const Ops& ops) {
    std::vector<int> cre, ann;
    for (const Ladder& l : ops) {
        if (l.action != 0 && l.action != 1) return std::nullopt;
        if (l.action) {
            if (!ann.empty()) return std::nullopt;  // a creator right of an annihilator
            cre.push_back(l.mode);
        } else {
            ann.push_back(l.mode);
        }
    }
    int sign = sort_descending(cre) * sort_descending(ann);
    // After sorting, equal modes are adjacent, so adjacent_find catches any repeated mode.
    if (std::adjacent_find(cre.begin(), cre.end()) != cre.end() ||
        std::adjacent_find(ann.begin(), ann.end()) != ann.end())
        return std::nullopt;  // a repeated mode: the term vanishes
    Signed out{{}, sign};
    out.ops.reserve(ops.size());
    for (int p : cre) out.ops.push_back({p, 1});
    for (int p : ann) out.ops.push_back({p, 0});
    return out;
}

}  // namespace velnor::nonhermitian
