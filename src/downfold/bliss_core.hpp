// BLISS core: the shift generators, their Majorana column maps, the assembly of the 1-norm
// linear programme and the application of a shift.
//
// Plain C++ (no Python headers).  Operators are sums of ladder strings held in insertion order;
// a ladder string encodes each operator as (mode << 1 | action), action 1 for a creation
// operator.  Every generator this file builds is Hermitian, conserves the particle number and
// vanishes on the sector of `n_elec` electrons (the spin family: on the blocks 2Sz of that sector
// it is asked to keep), so subtracting any real combination of them leaves the spectrum in that
// sector (those blocks) unchanged.
#pragma once

#include "downfold/majorana_core.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velnor::bliss {

using Complex = velnor::majorana::Complex;
using LadderString = velnor::majorana::LadderString;
using Mask = velnor::majorana::Mask128;

inline std::uint64_t mode_of(std::uint64_t op) { return op >> 1; }
inline bool is_creation(std::uint64_t op) { return op & 1; }
inline std::uint64_t encode(std::uint64_t mode, bool create) { return (mode << 1) | (create ? 1u : 0u); }

// An insertion-ordered sum of ladder strings.
class FermionSum {
public:
    void add(const LadderString& term, Complex c);
    // Adds c times the normal-ordered form of `term` (not itself normal-ordered in general).
    void add_normal_ordered(const LadderString& term, Complex c);
    // The live entries in insertion order (entries whose sum became exactly zero are kept; the
    // caller prunes).
    template <class F>
    void for_each(F&& f) const {
        for (const auto& e : map_.entries())
            if (e.alive) f(e.key, e.value);
    }
    std::size_t size() const { return map_.size(); }

private:
    velnor::majorana::OrderedMap<LadderString, Complex, velnor::majorana::LadderStringHash> map_;
};

// Normal order of c * term: creators left of annihilators, modes strictly descending within each
// group, a repeated operator annihilating the string, each transposition flipping the sign and
// a_p a_p^dagger = 1 - a_p^dagger a_p.  `emit(string, coefficient)` receives every resulting
// string.
template <class Emit>
void normal_order(const LadderString& term, Complex c, Emit&& emit);

// Whether `term` already is in that normal order.
bool is_normal_ordered(const LadderString& term);

// The normal-ordered product a . b; `poll` (the Poller of the caller's loop of products) hears
// the pairs of terms.
FermionSum product(const FermionSum& a, const FermionSum& b, velnor::interrupt::Poller& poll);

// Body rank of a string (half its operators, rounded up) and of a sum (largest over its terms).
int body_rank(const LadderString& term);
int body_rank(const FermionSum& op, double tol = 0.0);

// The adjoint of a normal-ordered number-conserving string, in normal order: the creation and
// annihilation modes exchanged (no sign arises).
LadderString adjoint(const LadderString& term);

// Whether every term of magnitude above `tol` changes Sz by zero (alpha = even spin-orbitals).
bool conserves_sz(const FermionSum& op, double tol);

struct Generator {
    FermionSum op;
    int body = 0;
};

struct DressedSpec {
    std::uint64_t n_orb = 0;   // spatial orbitals: spin-orbitals 0 .. 2 n_orb - 1
    long long n_elec = 0;
    long long m_dress = 1;     // dressing powers m = 1 .. m_dress of (N - Ne)^m E_pq
    long long k_poly = 4;      // bare powers k = 1 .. k_poly of (N - Ne)^k
    std::optional<long long> cap;  // body-rank cap on the generators
    bool spin = false;         // add the Sz family
    std::vector<long long> two_sz{0};  // the blocks 2Sz on which the Sz family vanishes
};

// The "dressed" family: (N - Ne)^m (E_pq + E_qp) and (N - Ne)^m i (E_pq - E_qp) with the
// spin-summed E_pq = sum_s a+_{p s} a_{q s} (p <= q; only the first form for p = q), for
// m = 1 .. m_dress; then (N - Ne)^k for k = 1 .. k_poly; then, when `spin` is set and `op_sz`
// (the operator commutes with Sz) holds, F, F^2, (N - Ne) F and F (E^s_pq + E^s_qp),
// F i (E^s_pq - E^s_qp) for each spin s, with F the product of (Sz - Sz0) over the distinct blocks
// 2 Sz0 of `two_sz` that hold states of n_elec electrons (none such: no spin family).  F commutes
// with every Sz-conserving operator, so each of these vanishes on every kept block; for the one
// block Sz0 = 0, F is Sz itself.  Generators above the cap are left out.
std::vector<Generator> dressed_family(const DressedSpec& spec, bool op_sz);

// The size of that family, counted before it is built: its generators and a bound on their terms
// (exact where no coefficient cancels; measured 1 to 12 percent above the terms built).  The terms
// of (N - Ne)^m are the products n_S of the number operators of the sets S of at most m
// spin-orbitals, so a power m dressing E_pq holds up to sum_{j <= m} C(2 n_orb - 2, j) strings per
// ladder pair: the family grows like a binomial in m and the spin-orbital count.
struct FamilySize {
    std::size_t generators = 0;
    double terms = 0.0;  // a double: the bound can exceed every integer type
};
FamilySize dressed_family_size(const DressedSpec& spec, bool op_sz);

// The "hterms" family: each number-conserving monomial t of `op` (normal-ordered, magnitude
// above `tol`) of body rank below the operator's highest (and at most the cap), taken once per
// pair {t, t^dagger} in order of first appearance, as (t + t^dagger)(N - Ne) and
// i (t - t^dagger)(N - Ne) (only the first form when t is its own adjoint).
std::vector<Generator> hterms_family(const FermionSum& op, std::uint64_t n_orb, long long n_elec,
                                     std::optional<long long> cap, double tol);

// Real Majorana columns of a sum (mask -> Re c + Im c of the merged Majorana coefficient, the
// identity left out, entries of magnitude at most `tol` left out), in ascending mask order.
std::vector<std::pair<Mask, double>> real_columns(const FermionSum& op, double tol);

// ---------------------------------------------------------------------------------------------
// The linear programme
//
// Minimise sum_m |c_m - sum_g x_g A_gm| over real x: columns c of the operator, A_g of the
// generators.  Only the masks that some generator touches take part; each gets two non-negative
// slack variables u_m, v_m with A x + u - v = c, and the objective is sum (u + v).

struct Columns {
    std::vector<std::pair<Mask, double>> entries;
};

struct LinearProgramme {
    std::vector<std::size_t> used;    // generators taking part (indices into the input)
    std::size_t n_rows = 0;           // masks taking part
    std::vector<double> b;            // c restricted to those masks
    // The equality matrix [A | I | -I] in compressed-column form.
    std::vector<double> data;
    std::vector<std::int64_t> indices;
    std::vector<std::int64_t> indptr;
    double lambda_fixed = 0.0;        // sum |c_m| over the target masks that no generator touches
    double lambda_before = 0.0;       // sum |c_m| over every target mask
    std::vector<std::vector<std::pair<std::size_t, double>>> rows_of;  // per used generator: (row, A)
};

// Generators that share no mask with the target are left out (on their own they can only add
// columns).
LinearProgramme assemble(const Columns& target, const std::vector<Columns>& generators);

// The 1-norm after the shift x (one value per used generator), from the columns.
double lambda_after(const LinearProgramme& lp, const std::vector<double>& x);

// ---------------------------------------------------------------------------------------------

template <class Emit>
void normal_order(const LadderString& term, Complex c, Emit&& emit) {
    // Pending strings, each sorted by adjacent exchanges scanning leftwards from every position;
    // a contraction met on the way becomes a pending string of its own.
    std::vector<std::pair<LadderString, Complex>> pending;
    pending.emplace_back(term, c);
    while (!pending.empty()) {
        LadderString ops = std::move(pending.back().first);
        Complex coef = pending.back().second;
        pending.pop_back();
        const std::size_t n = ops.size();
        bool vanished = false;
        for (std::size_t i = 1; i < n && !vanished; ++i) {
            for (std::size_t j = i; j > 0; --j) {
                const std::uint64_t left = ops[j - 1], right = ops[j];
                if (is_creation(right) && !is_creation(left)) {
                    std::swap(ops[j - 1], ops[j]);
                    coef = Complex{-coef.re, -coef.im};
                    if (mode_of(left) == mode_of(right)) {
                        LadderString shorter;
                        shorter.reserve(n - 2);
                        for (std::size_t k = 0; k < n; ++k)
                            if (k != j - 1 && k != j) shorter.push_back(ops[k]);
                        pending.emplace_back(std::move(shorter), Complex{-coef.re, -coef.im});
                    }
                } else if (is_creation(right) == is_creation(left)) {
                    if (mode_of(left) == mode_of(right)) {
                        vanished = true;
                        break;
                    }
                    if (mode_of(right) > mode_of(left)) {
                        std::swap(ops[j - 1], ops[j]);
                        coef = Complex{-coef.re, -coef.im};
                    } else {
                        break;  // the prefix is already sorted
                    }
                } else {
                    break;  // creator left of annihilator: in place
                }
            }
        }
        if (!vanished) emit(ops, coef);
    }
}

}  // namespace velnor::bliss
