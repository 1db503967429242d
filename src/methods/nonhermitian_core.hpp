// Non-Hermitian operators on determinant sectors: the sector matrix of a number-conserving
// operator in the whole n-electron sector, a Gershgorin bound below its spectrum, and the
// normal-ordered adjoint of a term.  Plain C++, no Python.
//
// Determinants are bit masks (bit p set: spin-orbital p occupied); ladder operators carry the
// Jordan-Wigner sign (-1)^(occupied spin-orbitals below p), the convention of core/sector.hpp.
// The basis is listed as OpenFermion lists its number-preserving sectors (reference
// determinant = the lowest n_elec spin-orbitals): by excitation rank r = 0, 1, ..., n_elec
// from the reference, then by the r holes (combinations of the occupied spin-orbitals in
// lexicographic order), then by the r particles (combinations of the empty ones).  Listing the
// same determinants in the same order gives the same matrix, row for row, so that the dense
// eigenvalue routine sees the same input and lists its eigenvalues in the same order.
#pragma once

#include "support/ladder.hpp"
#include "core/sector.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velnor::nonhermitian {

using velnor::cplx;
using velnor::Ops;

// Largest sector handled here: determinants are 64-bit masks.
constexpr int kMaxSpinOrbitals = 64;

// The n_elec-electron determinants on n_spinorb spin-orbitals in the excitation-rank order above.
std::vector<std::uint64_t> excitation_ordered_determinants(int n_spinorb, int n_elec);

// Sparse matrix in coordinate form (duplicates not yet summed).
struct Coo {
    std::vector<std::int64_t> rows, cols;
    std::vector<cplx> vals;
};

// Matrix elements <basis[r]| op |basis[c]> of the terms (each term applied to every
// determinant); states leaving the basis are dropped.
Coo sector_matrix(const std::vector<sector::Term>& terms, const std::vector<std::uint64_t>& basis);

// Row-major dense matrix (dim x dim) of a sector matrix in coordinate form, duplicates summed.
std::vector<cplx> dense(const Coo& m, std::size_t dim);

// A real number below the real part of every eigenvalue of the matrix: the smallest left edge
// Re(a_rr) - sum_{c != r} |a_rc| of its Gershgorin row discs (entries not yet summed only widen
// the discs, so the bound stays valid).  0.0 for an empty matrix.
double gershgorin_lower_bound(const Coo& m, std::size_t dim);

// Normal order of a term whose creators all stand left of its annihilators, with no mode
// repeated within either group: each group sorted into descending modes, with the sign of the
// two permutations.  nullopt for any other term (one that normal ordering would expand into
// several terms, or that vanishes).
struct Signed {
    Ops ops;
    int sign;
};
std::optional<Signed> sorted_normal_form(const Ops& ops);

// The adjoint key of a term: its operators in reverse order, creation and annihilation swapped.
Ops adjoint_key(const Ops& ops);

}  // namespace velnor::nonhermitian
