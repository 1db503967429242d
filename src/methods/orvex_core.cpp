/*
 * Builds sparse compressed-row matrices of ladder-operator sums on a fixed-electron determinant
 * basis, applies products of exponentials of such matrices to state vectors, and drives a
 * projective amplitude iteration with DIIS on top of them. A Sector lists the determinants and
 * maps each back to its basis index through its colex rank. sector_matrix turns checked terms into
 * a Matrix along one of two build paths; Ansatz applies the exponential factors of the generator
 * matrices using two scratch vectors. solve repeatedly forms U^-1 H U |R>, reads residuals at the
 * entry targets, and updates amplitudes by r/delta, with Diis extrapolating once two vectors are
 * stored.
 */
#include "methods/orvex_core.hpp"
#include "support/interrupt.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace velnor::orvex {

namespace {

using velnor::sector::for_each_subset;

// The shift is defined only for p in 0..63.
std::uint64_t bit(int p) { return std::uint64_t{1} << p; }

void check_term(const Term& t, int n_so) {
    // Counts creations minus annihilations; for example a+_3 a_1 gives +1 - 1 = 0 and passes,
    // while a+_3 alone gives 1 and throws.
    int balance = 0;
    for (const Ladder& l : t.ops) {
        if (l.mode < 0 || l.mode >= n_so)
            throw std::invalid_argument("term acts on spin-orbital " + std::to_string(l.mode) + ", outside the sector's 0.." +
                                        std::to_string(n_so - 1));
        balance += l.action ? 1 : -1;
    }
    if (balance != 0) throw std::invalid_argument("term does not conserve the electron number");
}

// What a ladder string needs of a determinant: the touched spin-orbitals that must be occupied
// and those that must be empty.  False when the string vanishes on every determinant.
bool requirements(const Ops& ops, std::uint64_t& need_occ, std::uint64_t& need_empty) {
    // Walks the string right to left, the order in which its operators act, and tracks the
    // occupation of each touched mode. The first operator on a mode fixes whether that mode must
    // start occupied (annihilation) or empty (creation). For a+_2 a_0 this gives need_occ = 0b1
    // and need_empty = 0b100; for a+_1 a+_1 the second creation meets an occupied mode and the
    // function returns false.
    std::uint64_t touched = 0, current = 0;
    need_occ = need_empty = 0;
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        const std::uint64_t b = bit(it->mode);
        if (!(touched & b)) {
            touched |= b;
            if (it->action) need_empty |= b;
            else {
                need_occ |= b;
                current |= b;
            }
        }
        if (static_cast<bool>(current & b) == static_cast<bool>(it->action)) return false;
        current ^= b;
    }
    return true;
}

struct Triplet {
    std::int32_t row, col;
    cplx val;
};

// Keep the real parts alone when no value has an imaginary part.
void finish(Matrix& m) {
    // A `real` matrix keeps only `re`; `vals` is released to halve the stored values.
    if (!m.real) return;
    m.re.resize(m.vals.size());
    for (std::size_t k = 0; k < m.vals.size(); ++k) m.re[k] = m.vals[k].real();
    m.vals.clear();
    m.vals.shrink_to_fit();
}

// Counting sort by row keeps the insertion (term) order within each row, and the stable sort by
// column keeps it within each position. Equal positions are therefore summed in term order,
// matching the order by_columns uses.
Matrix compress(std::vector<Triplet>& trip, std::size_t dim) {
    Matrix m;
    m.dim = dim;
    // Bucket by row (stable: term order kept), then order each row by column and sum equal ones.
    std::vector<std::int64_t> start(dim + 1, 0);
    for (const Triplet& t : trip) ++start[t.row + 1];
    for (std::size_t r = 0; r < dim; ++r) start[r + 1] += start[r];
    std::vector<Triplet> sorted(trip.size());
    {
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (const Triplet& t : trip) sorted[fill[t.row]++] = t;
    }
    // The triplets are freed once copied into `sorted`, so the two arrays are not both held while
    // the rows are built.
    trip.clear();
    trip.shrink_to_fit();
    m.indptr.assign(dim + 1, 0);
    m.cols.reserve(sorted.size());
    m.vals.reserve(sorted.size());
    for (std::size_t r = 0; r < dim; ++r) {
        auto first = sorted.begin() + start[r], last = sorted.begin() + start[r + 1];
        std::stable_sort(first, last, [](const Triplet& a, const Triplet& b) { return a.col < b.col; });
        for (auto it = first; it != last;) {
            cplx sum = it->val;
            auto jt = it + 1;
            for (; jt != last && jt->col == it->col; ++jt) sum += jt->val;
            // Exact cancellations are not stored, so `rows` lists only rows holding a nonzero
            // value.
            if (sum != cplx(0.0, 0.0)) {
                m.cols.push_back(it->col);
                m.vals.push_back(sum);
                if (sum.imag() != 0.0) m.real = false;
            }
            it = jt;
        }
        m.indptr[r + 1] = static_cast<std::int64_t>(m.cols.size());
        if (m.indptr[r + 1] > m.indptr[r]) m.rows.push_back(static_cast<std::int32_t>(r));
    }
    finish(m);
    return m;
}

// In the real case a double times an X entry is summed into a complex result; `x` must have at
// least dim entries.
template <class X>
inline cplx row_product(const Matrix& m, std::size_t r, const X* x) {
    cplx sum(0.0, 0.0);
    const std::int64_t a = m.indptr[r], b = m.indptr[r + 1];
    if (m.real)
        for (std::int64_t k = a; k < b; ++k) sum += m.re[k] * x[m.cols[k]];
    else
        for (std::int64_t k = a; k < b; ++k) sum += m.vals[k] * x[m.cols[k]];
    return sum;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sector

Sector::Sector(int n_so, int n_elec, bool sz_block) : n_so_(n_so), n_elec_(n_elec) {
    // Counts are checked before any table is built, because the Pascal table and the rank both
    // index by n_so.
    if (n_so < 0 || n_so > kMaxSpinOrbitals)
        throw std::invalid_argument("the sector holds 0.." + std::to_string(kMaxSpinOrbitals) +
                                    " spin-orbitals, got " + std::to_string(n_so));
    if (n_elec < 0 || n_elec > n_so)
        throw std::invalid_argument("cannot place " + std::to_string(n_elec) + " electrons in " + std::to_string(n_so) +
                                    " spin-orbitals");
    // Pascal table; entries with k > n stay zero, which rank relies on when a bit sits at position
    // p < i (C(p, i) = 0).
    binom_.assign(n_so + 1, std::vector<std::uint64_t>(n_so + 2, 0));
    for (int n = 0; n <= n_so; ++n) {
        binom_[n][0] = 1;
        for (int k = 1; k <= n; ++k) binom_[n][k] = binom_[n - 1][k - 1] + (k <= n - 1 ? binom_[n - 1][k] : 0);
    }
    // The full binomial count is checked before `position_` allocates that many entries.
    const std::uint64_t dim = binom_[n_so][n_elec];
    if (dim > kMaxSectorDimension)
        throw std::length_error("the sector of " + std::to_string(n_elec) + " electrons in " + std::to_string(n_so) +
                                " spin-orbitals has " + std::to_string(dim) + " determinants, more than the " +
                                std::to_string(kMaxSectorDimension) + " handled");
    dets_.reserve(dim);
    // `position_` spans every colex rank, so determinants left out of an Sz block keep -1.
    position_.assign(dim, -1);
    const std::uint64_t even = 0x5555555555555555ULL;
    // Alpha electrons are the set bits at even positions; the block keeps only determinants with
    // the reference's alpha count.
    const int ref_alpha = std::popcount(sector::reference_determinant(n_elec) & even);
    sector::for_each_in_excitation_order(n_so, n_elec, [&](std::uint64_t det) {
        if (sz_block && std::popcount(det & even) != ref_alpha) return;
        position_[rank(det)] = static_cast<std::int64_t>(dets_.size());
        dets_.push_back(det);
    });
}

// Colex rank over the set bits in ascending order. For 0b101 (bits 0 and 2) it gives C(0,1) +
// C(2,2) = 0 + 1 = 1, after {0,1} at rank 0. A det with more than n_elec bits would index past the
// table.
std::uint64_t Sector::rank(std::uint64_t det) const {
    std::uint64_t r = 0;
    int i = 0;
    while (det) {
        const int p = std::countr_zero(det);
        r += binom_[p][++i];
        det &= det - 1;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Matrices

void Matrix::multiply(const cplx* x, cplx* y) const {
    // Empty rows are written too (as zero), unlike the support-only path in Ansatz.
    for (std::size_t r = 0; r < dim; ++r) y[r] = row_product(*this, r, x);
}

// Scans only the non-empty rows; since `rows` ascends, the pairs come out in ascending row order.
std::vector<std::pair<std::int64_t, cplx>> Matrix::column(std::int64_t c) const {
    std::vector<std::pair<std::int64_t, cplx>> out;
    for (std::int32_t r : rows)
        for (std::int64_t k = indptr[r]; k < indptr[r + 1]; ++k)
            if (cols[k] == c) out.emplace_back(r, value(k));
    return out;
}

namespace {

// A term with what it needs of a determinant (see `requirements`).
struct Prepared {
    const Term* term;
    std::uint64_t need_occ, need_empty;
};

// Zero-coefficient terms and strings that vanish on every determinant are dropped; the stored
// pointers refer into `terms`, which must outlive the result.
std::vector<Prepared> prepare(const std::vector<Term>& terms) {
    std::vector<Prepared> out;
    for (const Term& t : terms) {
        if (t.coeff == cplx(0.0, 0.0)) continue;
        Prepared p{&t, 0, 0};
        if (requirements(t.ops, p.need_occ, p.need_empty)) out.push_back(p);
    }
    return out;
}

// Few terms: each spread over the determinants it acts on, then sorted into rows.
Matrix by_terms(const std::vector<Prepared>& prepared, const Sector& sector) {
    const int n_so = sector.n_so(), n_elec = sector.n_elec();
    // 1 << 64 is undefined, so a full 64-mode sector builds its mask directly.
    const std::uint64_t all = n_so == 64 ? ~std::uint64_t{0} : bit(n_so) - 1;
    std::vector<Triplet> trip;
    for (const Prepared& p : prepared) {
        std::vector<int> free;
        // Only modes the string never touches are free; its columns are need_occ plus k of them,
        // so the electron count stays n_elec.
        for (std::uint64_t f = all & ~(p.need_occ | p.need_empty); f; f &= f - 1) free.push_back(std::countr_zero(f));
        const int k = n_elec - std::popcount(p.need_occ);
        for_each_subset(free, k, [&](std::uint64_t rest) {
            const std::uint64_t col = p.need_occ | rest;
            // A column outside an Sz block has no index and is skipped.
            const std::int64_t c = sector.index(col);
            if (c < 0) return;
            std::uint64_t row = col;
            int sign = 1;
            // The requirements already ensure the string does not vanish on `col`, so apply's
            // result is not checked here.
            sector::apply(p.term->ops, row, sign);
            const std::int64_t r = sector.index(row);
            if (r < 0) return;
            // The row is the determinant reached and the column the one acted on, so the entry is
            // <row| term |col> with the Jordan-Wigner sign applied to the coefficient.
            trip.push_back({static_cast<std::int32_t>(r), static_cast<std::int32_t>(c),
                            sign > 0 ? p.term->coeff : -p.term->coeff});
        });
    }
    return compress(trip, sector.dim());
}

// Many terms: every term tried on every column, equal rows of a column summed in term order;
// the columns are then turned into rows.
Matrix by_columns(const std::vector<Prepared>& prepared, const Sector& sector) {
    const std::size_t dim = sector.dim();
    std::vector<std::int64_t> col_ptr(dim + 1, 0);
    std::vector<std::int32_t> rows;
    std::vector<cplx> vals;
    std::vector<std::pair<std::int32_t, cplx>> hits;
    bool real = true;
    velnor::interrupt::Poller poll;
    for (std::size_t c = 0; c < dim; ++c) {
        const std::uint64_t det = sector.determinants()[c];
        // The poller is given the work of one column: one unit per prepared term plus one.
        poll(prepared.size() + 1);
        hits.clear();
        for (const Prepared& p : prepared) {
            // The same requirement test as by_terms, made per determinant instead of by
            // enumeration.
            if ((det & p.need_occ) != p.need_occ || (det & p.need_empty)) continue;
            std::uint64_t row = det;
            int sign = 1;
            sector::apply(p.term->ops, row, sign);
            const std::int64_t r = sector.index(row);
            if (r < 0) continue;
            hits.emplace_back(static_cast<std::int32_t>(r), sign > 0 ? p.term->coeff : -p.term->coeff);
        }
        // Stable by row, so each position is summed in term order, the same order compress gives,
        // and both paths produce equal sums.
        std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < hits.size();) {
            cplx sum = hits[i].second;
            std::size_t j = i + 1;
            for (; j < hits.size() && hits[j].first == hits[i].first; ++j) sum += hits[j].second;
            if (sum != cplx(0.0, 0.0)) {
                rows.push_back(hits[i].first);
                vals.push_back(sum);
                real = real && sum.imag() == 0.0;
            }
            i = j;
        }
        col_ptr[c + 1] = static_cast<std::int64_t>(rows.size());
    }
    // Transpose: rows come out with ascending columns (a real matrix keeps its real parts alone).
    Matrix m;
    m.dim = dim;
    m.real = real;
    m.indptr.assign(dim + 1, 0);
    // Counting sort by row; filling columns in ascending c leaves each row's columns ascending
    // without a further sort.
    for (std::int32_t r : rows) ++m.indptr[r + 1];
    for (std::size_t r = 0; r < dim; ++r) m.indptr[r + 1] += m.indptr[r];
    m.cols.resize(rows.size());
    if (real) m.re.resize(rows.size());
    else m.vals.resize(rows.size());
    // `fill[r]` is the next free slot of row r.
    std::vector<std::int64_t> fill(m.indptr.begin(), m.indptr.end() - 1);
    for (std::size_t c = 0; c < dim; ++c)
        for (std::int64_t k = col_ptr[c]; k < col_ptr[c + 1]; ++k) {
            const std::int64_t at = fill[rows[k]]++;
            m.cols[at] = static_cast<std::int32_t>(c);
            if (real) m.re[at] = vals[k].real();
            else m.vals[at] = vals[k];
        }
    for (std::size_t r = 0; r < dim; ++r)
        if (m.indptr[r + 1] > m.indptr[r]) m.rows.push_back(static_cast<std::int32_t>(r));
    return m;
}

// Above this many terms a matrix is built column by column.
constexpr std::size_t kColumnBuildTerms = 64;

}  // namespace

Matrix sector_matrix(const std::vector<Term>& terms, const Sector& sector) {
    // Every term is validated before any work, so an invalid term throws even if it would later be
    // dropped.
    for (const Term& t : terms) check_term(t, sector.n_so());
    std::vector<Prepared> prepared = prepare(terms);
    // The count is of prepared terms, after zero and vanishing strings are removed; more than 64
    // switches to the column build.
    return prepared.size() > kColumnBuildTerms ? by_columns(prepared, sector) : by_terms(prepared, sector);
}

std::vector<std::pair<std::int64_t, cplx>> reference_column(const std::vector<Term>& terms, const Sector& sector) {
    for (const Term& t : terms) check_term(t, sector.n_so());
    std::vector<std::pair<std::int64_t, cplx>> hits;
    for (const Term& t : terms) {
        if (t.coeff == cplx(0.0, 0.0)) continue;
        std::uint64_t det = sector.reference();
        int sign = 1;
        // No requirements are precomputed here, so the string is applied directly and a vanishing
        // result is skipped.
        if (!sector::apply(t.ops, det, sign)) continue;
        const std::int64_t r = sector.index(det);
        // A result outside an Sz block has no index and is dropped.
        if (r >= 0) hits.emplace_back(r, sign > 0 ? t.coeff : -t.coeff);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::int64_t, cplx>> out;
    for (std::size_t i = 0; i < hits.size();) {
        cplx sum = hits[i].second;
        std::size_t j = i + 1;
        for (; j < hits.size() && hits[j].first == hits[i].first; ++j) sum += hits[j].second;
        if (sum != cplx(0.0, 0.0)) out.emplace_back(hits[i].first, sum);
        i = j;
    }
    return out;
}

// Creations in `vir` order, then annihilations in reverse `occ` order: occ {0,1}, vir {4,5} gives
// a+_4 a+_5 a_1 a_0.
Ops excitation(const std::vector<int>& occ, const std::vector<int>& vir) {
    Ops ops;
    for (int v : vir) ops.push_back({v, 1});
    for (auto it = occ.rbegin(); it != occ.rend(); ++it) ops.push_back({*it, 0});
    return ops;
}

// ---------------------------------------------------------------------------------------------
// Ansatz

void Ansatz::apply_exp(const Matrix& g, double t, std::vector<cplx>& x, bool hermitian) {
    // A zero amplitude leaves x unchanged, so inactive factors cost nothing.
    if (t == 0.0) return;
    const double s = hermitian ? std::sin(t) : t;
    const double c = hermitian ? 1.0 - std::cos(t) : 0.0;
    // For t = inf, sin gives NaN; the whole-vector path makes NaN * 0 reach rows outside the
    // support as well.
    if (!std::isfinite(s) || !std::isfinite(c)) {
        // A non-finite angle reaches every entry, as the whole-vector form does.
        std::vector<cplx> v(g.dim), w(g.dim);
        g.multiply(x.data(), v.data());
        if (hermitian) {
            g.multiply(v.data(), w.data());
            for (std::size_t i = 0; i < g.dim; ++i) x[i] = (x[i] + s * v[i]) + c * w[i];
        } else {
            for (std::size_t i = 0; i < g.dim; ++i) x[i] = x[i] + s * v[i];
        }
        return;
    }
    // Rows outside the generator's support get v = w = 0 and keep their value.
    poll_(g.rows.size() + 1);
    // All of v_ is computed before x changes, because every row product reads the old x.
    for (std::int32_t r : g.rows) v_[r] = row_product(g, r, x.data());
    if (hermitian) {
        // The products read v_ at columns that may lie outside g.rows; those entries must be zero,
        // which equals G x there. For this reason v_ and w_ have to start each call all zero.
        for (std::int32_t r : g.rows) w_[r] = row_product(g, r, v_.data());
        for (std::int32_t r : g.rows) x[r] = (x[r] + s * v_[r]) + c * w_[r];
        // Only support rows were written, so clearing them restores the all-zero workspace for the
        // next factor; g.dim must match the Ansatz dimension.
        for (std::int32_t r : g.rows) w_[r] = cplx(0.0, 0.0);
    } else {
        for (std::int32_t r : g.rows) x[r] = x[r] + s * v_[r];
    }
    for (std::int32_t r : g.rows) v_[r] = cplx(0.0, 0.0);
}

void Ansatz::apply(const std::vector<const Matrix*>& gs, const std::vector<double>& amps, std::vector<cplx>& x,
                   bool hermitian) {
    // Counts down so the last factor acts first.
    for (std::size_t k = gs.size(); k-- > 0;) apply_exp(*gs[k], amps[k], x, hermitian);
}

void Ansatz::apply_inverse(const std::vector<const Matrix*>& gs, const std::vector<double>& amps,
                           std::vector<cplx>& x, bool hermitian) {
    // Negating t inverts each factor: sin(-t) = -sin t while 1 - cos t is unchanged, and in the
    // other case x - t v.
    for (std::size_t k = 0; k < gs.size(); ++k) apply_exp(*gs[k], -amps[k], x, hermitian);
}

// ---------------------------------------------------------------------------------------------
// DIIS

bool lu_solve(std::vector<double> a, std::vector<double>& b, std::size_t n) {
    // `a` is taken by value and overwritten with the factors; `b` becomes the solution, and after
    // a false return it may be partly eliminated.
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double best = std::fabs(a[k * n + k]);
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i * n + k]) > best) {
                best = std::fabs(a[i * n + k]);
                p = i;
            }
        // Only an exactly zero pivot is rejected; near-singular systems go through.
        if (a[p * n + k] == 0.0) return false;
        if (p != k) {
            for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
            std::swap(b[k], b[p]);
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = a[i * n + k] / a[k * n + k];
            // The multiplier is kept in the lower triangle but never read again.
            a[i * n + k] = f;
            for (std::size_t j = k + 1; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
            b[i] -= f * b[k];
        }
    }
    // Back substitution on the upper triangle, last unknown first.
    for (std::size_t k = n; k-- > 0;) {
        double sum = b[k];
        for (std::size_t j = k + 1; j < n; ++j) sum -= a[k * n + j] * b[j];
        b[k] = sum / a[k * n + k];
    }
    return true;
}

bool Diis::extrapolate(const std::vector<double>& t_new, const std::vector<double>& err, std::vector<double>& out) {
    t_hist_.push_back(t_new);
    e_hist_.push_back(err);
    // Sliding window: beyond max_vec_ the oldest pair is dropped from both histories together.
    if (t_hist_.size() > max_vec_) {
        t_hist_.erase(t_hist_.begin());
        e_hist_.erase(e_hist_.begin());
    }
    const std::size_t m = t_hist_.size();
    // With start_ = 2, the first call only stores its pair and returns false.
    if (m < start_) return false;
    const std::size_t n = m + 1;
    std::vector<double> b(n * n, 0.0), rhs(n, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            double dot = 0.0;
            const auto &ei = e_hist_[i], &ej = e_hist_[j];
            for (std::size_t k = 0; k < ei.size(); ++k) dot += ei[k] * ej[k];
            b[i * n + j] = dot;
        }
        // Bordered system: the -1 row forces the coefficients to sum to one, and its multiplier
        // lands in rhs[m]. For errors (1) and (-1), B = [[1,-1,-1],[-1,1,-1],[-1,-1,0]] gives c =
        // 0.5, 0.5 and a combined error of zero.
        b[i * n + m] = -1.0;
        b[m * n + i] = -1.0;
    }
    rhs[m] = -1.0;
    if (!lu_solve(std::move(b), rhs, n)) return false;
    out.assign(t_new.size(), 0.0);
    // The result is the coefficient-weighted sum of the stored amplitude vectors.
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k < out.size(); ++k) out[k] += rhs[i] * t_hist_[i][k];
    return true;
}

// ---------------------------------------------------------------------------------------------
// The projective iteration

double projective_energy(const Matrix& h, const std::vector<const Matrix*>& gs, const std::vector<double>& amps,
                         bool hermitian) {
    Ansatz ansatz(h.dim);
    std::vector<cplx> psi(h.dim, cplx(0.0, 0.0)), chi(h.dim);
    // Basis vector 0 is the reference; the empty sector has energy zero.
    if (h.dim == 0) return 0.0;
    psi[0] = 1.0;
    ansatz.apply(gs, amps, psi, hermitian);
    h.multiply(psi.data(), chi.data());
    ansatz.apply_inverse(gs, amps, chi, hermitian);
    return chi[0].real();
}

Outcome solve(const Matrix& h, const std::vector<Entry>& entries, bool hermitian, long long max_iter, double res_tol,
              const IterationListener& listener) {
    const std::size_t n = entries.size(), dim = h.dim;
    std::vector<const Matrix*> gs;
    for (const Entry& e : entries) gs.push_back(&e.g);
    std::vector<double> amps(n, 0.0);
    // With no entries: zero iterations, residual zero, and the energy of the reference alone.
    if (n == 0) return {projective_energy(h, gs, amps, hermitian), 0, 0.0};

    Ansatz ansatz(dim);
    Diis diis(8, 2);
    std::vector<cplx> psi(dim), chi(dim);
    std::vector<double> r(n), step(n), t_new(n), extrapolated;
    double norm = std::numeric_limits<double>::infinity();
    long long it = 0;
    // If max_iter < 1 the loop never runs, and the outcome has zero iterations and an infinite
    // residual.
    for (long long pass = 1; pass <= max_iter; ++pass) {
        it = pass;
        velnor::interrupt::check();
        // psi is rebuilt from the reference each pass, since the amplitudes change between passes.
        std::fill(psi.begin(), psi.end(), cplx(0.0, 0.0));
        psi[0] = 1.0;
        ansatz.apply(gs, amps, psi, hermitian);
        h.multiply(psi.data(), chi.data());
        ansatz.apply_inverse(gs, amps, chi, hermitian);
        double sq = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            // Residuals read the real part of chi at each entry's target, scaled by its sign;
            // chi[0] is the energy at the same amplitudes.
            r[k] = entries[k].sign * chi[entries[k].mu].real();
            sq += r[k] * r[k];
        }
        norm = std::sqrt(sq);
        if (listener) listener(pass, norm, chi[0].real());
        // On convergence the amplitudes are left untouched, so the returned residual matches them.
        if (norm < res_tol) break;
        for (std::size_t k = 0; k < n; ++k) {
            step[k] = r[k] / entries[k].delta;
            t_new[k] = amps[k] + step[k];
        }
        // The step r/delta serves as the DIIS error. After a swap, `extrapolated` holds the old
        // amplitudes until the next call reassigns it.
        if (diis.extrapolate(t_new, step, extrapolated)) amps.swap(extrapolated);
        else amps = t_new;
    }
    // When the passes run out, the amplitudes were updated after the last residual, so the energy
    // is evaluated one update beyond that residual.
    return {projective_energy(h, gs, amps, hermitian), it, norm};
}

}  // namespace velnor::orvex
