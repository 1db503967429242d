// The projective quantum eigensolver on determinant state vectors (no Python).
//
// Sector.  All determinants of n_elec electrons on n_so <= 64 spin-orbitals (every spin projection
// together), listed in the operator library's excitation order (core/sector.hpp), so R is basis
// vector 0 and a matrix built here equals OpenFermion's entry for entry.  A determinant finds its
// basis index through its colex rank (sum over its set bits p_0 < p_1 < ... of C(p_i, i + 1)), a
// table of C(n_so, n_elec) entries.  Ladder strings act with the Jordan-Wigner sign of
// core/sector.hpp.
//
// Matrices.  A sector matrix is kept in compressed rows with the list of its non-empty rows.  A
// factor e^{tG} of the ansatz touches only those rows, so applying it costs O(nnz(G)) rather than
// O(dim); the arithmetic per entry is the closed form, in the order the method defines it:
//   hermitian:  x + sin(t) v + (1 - cos t) w2,  v = G x, w2 = G v   (G^3 = -G)
//   otherwise:  x + t v                                              (tau^2 = 0)
#pragma once

#include "core/sector.hpp"
#include "support/interrupt.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace velnor::orvex {

using velnor::adjoint;
using velnor::cplx;
using velnor::kMaxSpinOrbitals;
using velnor::Ladder;
using velnor::Ops;
using velnor::sector::conserves_sz;
using velnor::sector::Term;

// Largest sector handled (determinants); beyond it the state vectors alone would not fit.
constexpr std::uint64_t kMaxSectorDimension = std::uint64_t{1} << 28;

// The determinants of the sector, or of its block with the reference's spin projection (alpha =
// even spin-orbitals): when every operator of a solve conserves Sz, its states never leave that
// block, and the block keeps the sector's order, so every value the solve reads is the same.
class Sector {
public:
    // Throws std::invalid_argument for counts outside 0 <= n_elec <= n_so <= 64 and
    // std::length_error beyond kMaxSectorDimension.
    Sector(int n_so, int n_elec, bool sz_block = false);

    int n_so() const { return n_so_; }
    int n_elec() const { return n_elec_; }
    std::size_t dim() const { return dets_.size(); }
    const std::vector<std::uint64_t>& determinants() const { return dets_; }
    std::uint64_t reference() const { return dets_.empty() ? 0 : dets_[0]; }
    // Basis index of a determinant with n_elec electrons; -1 outside the block.
    std::int64_t index(std::uint64_t det) const { return position_[rank(det)]; }

private:
    std::uint64_t rank(std::uint64_t det) const;
    int n_so_, n_elec_;
    std::vector<std::uint64_t> dets_;
    std::vector<std::int64_t> position_;            // colex rank -> basis index
    std::vector<std::vector<std::uint64_t>> binom_;  // binom_[n][k]
};

// Sparse matrix in compressed rows; `real` when every stored value has a zero imaginary part
// (then only the real parts are kept, in `re`, and products use them alone).
struct Matrix {
    std::size_t dim = 0;
    std::vector<std::int64_t> indptr;  // dim + 1
    std::vector<std::int32_t> cols;
    std::vector<cplx> vals;            // when not `real`
    std::vector<double> re;            // when `real`
    std::vector<std::int32_t> rows;    // the non-empty rows, ascending
    bool real = true;

    std::size_t nnz() const { return cols.size(); }
    cplx value(std::int64_t k) const { return real ? cplx(re[k], 0.0) : vals[k]; }
    // y = M x over the whole vector.
    void multiply(const cplx* x, cplx* y) const;
    // Column `c` as (row, value) pairs, ascending rows.
    std::vector<std::pair<std::int64_t, cplx>> column(std::int64_t c) const;
};

// The matrix of a sum of terms in the sector.  Throws std::invalid_argument for a mode outside
// the sector or a term that does not conserve the electron number.  Equal positions are summed in
// term order; exact zeros are not stored.  Entries leaving a block sector are dropped.  A few terms
// are spread over the determinants each one acts on; many terms (a Hamiltonian) are applied column
// by column, so no more than the matrix itself is ever held.
Matrix sector_matrix(const std::vector<Term>& terms, const Sector& sector);

// The column of the reference determinant, <basis| sum of terms |R>, as (row, value) pairs in
// ascending rows (equal rows summed in term order, exact zeros dropped).
std::vector<std::pair<std::int64_t, cplx>> reference_column(const std::vector<Term>& terms, const Sector& sector);

// The bare excitation tau = a+_{v1} .. a+_{vk} a_{ok} .. a_{o1}.
Ops excitation(const std::vector<int>& occ, const std::vector<int>& vir);

// Workspace for the ansatz factors: a zero vector that each factor borrows and leaves zero.
class Ansatz {
public:
    explicit Ansatz(std::size_t dim) : v_(dim), w_(dim) {}
    // x <- e^{tG} x in place.
    void apply_exp(const Matrix& g, double t, std::vector<cplx>& x, bool hermitian);
    // x <- U x = e^{t1 G1} ... e^{tN GN} x (last factor first).
    void apply(const std::vector<const Matrix*>& gs, const std::vector<double>& amps, std::vector<cplx>& x,
               bool hermitian);
    // x <- e^{-tN GN} ... e^{-t1 G1} x (first factor first).
    void apply_inverse(const std::vector<const Matrix*>& gs, const std::vector<double>& amps, std::vector<cplx>& x,
                       bool hermitian);

private:
    std::vector<cplx> v_, w_;
    velnor::interrupt::Poller poll_;  // counts across the factors applied
};

// DIIS on real vectors: a sliding history of amplitudes and errors; extrapolation by the
// combination with coefficients summing to one whose error is shortest.
class Diis {
public:
    Diis(std::size_t max_vec = 8, std::size_t start = 2) : max_vec_(max_vec), start_(start) {}
    // Stores (t_new, err); returns false (leaving `out` alone) when t_new stands as it is (too
    // few vectors, or an exactly zero pivot in the bordered system), true with `out` filled.
    bool extrapolate(const std::vector<double>& t_new, const std::vector<double>& err, std::vector<double>& out);

private:
    std::size_t max_vec_, start_;
    std::vector<std::vector<double>> t_hist_, e_hist_;
};

// Solve A x = b (n x n, row-major) by LU with partial pivoting; false on an exactly zero pivot.
bool lu_solve(std::vector<double> a, std::vector<double>& b, std::size_t n);

// One kept pool entry of the solve.
struct Entry {
    Matrix g;          // generator matrix
    double delta;      // denominator (after the floor)
    std::int64_t mu;   // target basis index
    double sign;       // +1 or -1: the sign of G|R> at the target
};

struct Outcome {
    double energy;
    long long iterations;
    double residual;
};

// Told after every residual evaluation: the iteration (from 1), the residual norm and the
// projective energy Re <R| U^-1 H U |R> at the amplitudes that residual belongs to.
using IterationListener = std::function<void(long long iteration, double residual, double energy)>;

// The projective iteration: residuals r_mu = sign_mu Re <mu| U^-1 H U |R>, the step r / delta,
// DIIS from the second step on; stops when the residual norm falls below res_tol.
Outcome solve(const Matrix& h, const std::vector<Entry>& entries, bool hermitian, long long max_iter, double res_tol,
              const IterationListener& listener = {});

// <R| U^-1 H U |R> at the given amplitudes (the projective energy, real part).
double projective_energy(const Matrix& h, const std::vector<const Matrix*>& gs, const std::vector<double>& amps,
                         bool hermitian);

}  // namespace velnor::orvex
