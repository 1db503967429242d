// Matrix-free action of a fermionic operator on an electron sector.
//
// The sector is stored as blocks of fixed (alpha, beta) electron counts.  Within a block a state
// is a pair of strings: the alpha string over the even spin-orbitals (2p -> alpha orbital p) and
// the beta string over the odd ones (2q + 1 -> beta orbital q); its index is
// offset + rank(alpha) * n_beta_strings + rank(beta), strings ranked in ascending integer order.
//
// Sign convention.  Determinants are taken in the alpha-first order a+_{alpha...} a+_{beta...}|0>.
// It differs from the interleaved order of the spin-orbital numbering only by a sign per
// determinant, a diagonal similarity that leaves every eigenvalue alone, and it lets a term
// factorise: reorder its ladder string into (alpha factors)(beta factors), which costs the sign
// of the permutation; the beta factors, acting first, each see all n_alpha alpha electrons below
// them, a sign (-1)^(n_alpha * #beta factors); then each part acts on its own string with the
// Jordan-Wigner sign of that string alone.  So a term is two string maps (ket string -> bra
// string, sign), computed once per block and per distinct alpha or beta factor string, and its
// action is a loop over the pairs of their entries: only the determinants that the term can
// reach are visited, and nothing of size sector x sector is ever stored.
//
// The operator used is the Hermitian part (H + H^dagger) / 2 of the given terms: each term enters
// with half its coefficient, its adjoint with half the conjugate, equal strings summed.  Terms
// that change the electron number have no element inside the sector and are dropped.
#pragma once

#include "core/sector.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velnor::sector {

// Strings of fixed electron counts; blocks[k] holds the states with blocks[k].n_alpha alpha
// electrons.
struct Block {
    int n_alpha = 0, n_beta = 0;
    std::vector<std::uint64_t> alpha, beta;  // ascending
    std::size_t offset = 0;
};

// A string map: for each ket string (index in the source block) that the factor string does not
// annihilate, the bra string's index in the target block and the sign.
struct StringMap {
    bool identity = false;  // the empty factor string: every string to itself, sign +1
    std::vector<std::uint32_t> src, dst;
    std::vector<double> sign;
};

class SectorOperator {
public:
    // The sector of `n_elec` electrons on `n_spinorb` (<= 64) spin-orbitals: only the block of
    // `n_alpha` alpha and n_elec - n_alpha beta electrons (one Sz) when it is given, every block
    // otherwise.  A block that cannot hold its electrons leaves the sector empty.
    SectorOperator(const std::vector<Term>& terms, int n_spinorb, int n_elec, std::optional<int> n_alpha);

    std::size_t dim() const { return dim_; }
    // Whether every coefficient of the Hermitian part is real (the matrix is real symmetric).
    bool real() const { return real_; }

    // out = H x (out is overwritten); x and out hold dim() values.
    void apply(const double* x, double* out) const;
    void apply(const cplx* x, cplx* out) const;
    // The diagonal of H (real).
    std::vector<double> diagonal() const;
    // H as a dense row-major dim() x dim() matrix (for small sectors).
    std::vector<cplx> dense() const;
    // H between the determinants of each spatial configuration (the same doubly and singly occupied
    // spatial orbitals, alpha on the even spin-orbitals): the couplings of S^2 and the exchange
    // that a diagonal preconditioner misses.  members[k]: the indices of configuration k's
    // determinants, ascending; blocks[k]: its row-major block of H.  Throws memory::Shortage
    // when the blocks and their eigendecomposition do not fit.
    struct Configurations {
        std::vector<std::vector<std::size_t>> members;
        std::vector<std::vector<cplx>> blocks;
    };
    Configurations configuration_blocks() const;

private:
    struct Factor {
        int map_alpha, map_beta;  // index into the per-block map tables
        cplx coeff;               // with the reordering sign
        int n_beta_ops;
        int d_alpha;              // change of the alpha count (the beta count changes by -d_alpha)
        bool diagonal;            // maps every determinant to itself
    };

    // All terms that share one alpha factor string, summed over their beta factors into one sparse
    // matrix on the beta strings of a block (rows: bra strings that occur; entries by row).  The
    // product then is, per alpha map entry, one sparse row-times-vector pass over a vector row.
    struct BetaSum {
        int map_alpha = 0, block = 0, target = 0;
        std::vector<std::uint32_t> rows, ptr, cols;
        std::vector<cplx> vals;
        std::vector<double> vals_re;
    };
    void build_sums();  // needs at least one block

    template <class F>
    void for_each_element(F&& f, bool diagonal_only) const;
    template <class T>
    void apply_term(const Factor& t, const T* x, T* out, velnor::interrupt::Poller& poll) const;
    template <class T>
    void apply_impl(const T* x, T* out) const;

    int n_even_ = 0, n_odd_ = 0;
    std::vector<Block> blocks_;
    std::size_t dim_ = 0;
    bool real_ = true;
    std::vector<Factor> factors_;
    std::vector<BetaSum> sums_;
    std::vector<std::size_t> loose_;  // factors not in a sum (over the memory budget of the sums)
    // maps_[spin][block][k]: string map of the k-th distinct alpha (spin 0) or beta (spin 1) factor
    // string on that block's strings.
    std::vector<std::vector<StringMap>> maps_[2];
    int block_of(int n_alpha) const;  // -1 when no block has that alpha count
};

}  // namespace velnor::sector

namespace velnor::sector {

// Spin-restricted integrals of an operator: E = constant + sum h[p,q] E_pq
// + 1/2 sum eri[p,q,r,s] (E_pq E_rs - delta_qr E_ps), E_pq summing both spins (PySCF's FCI form;
// eri in chemists' order with the eightfold symmetry of real orbitals).
struct RestrictedIntegrals {
    int n_orb = 0;
    double constant = 0.0;
    std::vector<double> h1, eri;  // n x n and n^4, row-major
};

// The integrals whose operator equals the Hermitian part of `terms`, when there are such: every
// coefficient real, every term of at most four ladder factors and conserving the electron number
// and Sz, both spins alike and the two-body part of the eightfold form (to 1e-12).  False
// otherwise.
bool restricted_integrals(const std::vector<Term>& terms, int n_spinorb, RestrictedIntegrals& out);

}  // namespace velnor::sector
