// Non-Hermitian operators on determinant sectors: the sector matrix of a number-conserving
// operator in a listed basis (the whole n-electron sector in the operator library's excitation
// order, core/sector.hpp, so that the dense eigenvalue routine sees the library's matrix row for
// row and lists its eigenvalues in the same order) or of one Sz block of it, a Gershgorin bound
// below its spectrum, the span of a level's eigenvectors and an operator restricted to it (the
// <S^2> of a level), and the normal form of a term.  Plain C++, no Python.
#pragma once

#include "core/sector.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velnor::nonhermitian {

using velnor::cplx;
using velnor::Ops;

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

// The determinants of `dets` with `n_alpha` electrons on the even (alpha) spin-orbitals, in the
// order of `dets`: the block 2Sz = 2 n_alpha - n_elec of a sector.
std::vector<std::uint64_t> alpha_block(const std::vector<std::uint64_t>& dets, int n_alpha);

// y = M x for a sector matrix in coordinate form and a vector of its dimension.
std::vector<cplx> apply(const Coo& m, const std::vector<cplx>& x);

// An orthonormal basis of the span of `vectors` (modified Gram-Schmidt, twice over each vector); a
// vector whose remainder falls below `drop` times its own norm adds nothing.
std::vector<std::vector<cplx>> orthonormal_span(const std::vector<std::vector<cplx>>& vectors, double drop = 1e-8);

// Q^dagger M Q, row-major (g x g), for the orthonormal vectors Q of `q`: M restricted to their span.
std::vector<cplx> projected(const Coo& m, const std::vector<std::vector<cplx>>& q);

// Normal order of a term whose creators all stand left of its annihilators, with no mode
// repeated within either group: each group sorted into descending modes, with the sign of the
// two permutations.  nullopt for any other term (one that normal ordering would expand into
// several terms, or that vanishes).
struct Signed {
    Ops ops;
    int sign;
};
std::optional<Signed> sorted_normal_form(const Ops& ops);

}  // namespace velnor::nonhermitian
