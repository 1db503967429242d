// Lowering of Majorana monomials to normal-ordered ladder terms, without Python.
//
// Spin-orbital p owns the Majoranas γ_2p = a_p† + a_p and γ_2p+1 = i(a_p† − a_p).  A monomial
// (modes ascending) is therefore a product over its spin-orbitals, ascending, of one factor each:
//
//     γ_2p            = a_p† + a_p
//     γ_2p+1          = i a_p† − i a_p
//     γ_2p γ_2p+1     = i − 2i a_p† a_p
//
// Multiplied out, a string holds at most one a_p† and one a_p per spin-orbital, and a_p† stands
// left of a_p whenever both occur.  Normal order (creators left of annihilators, modes descending
// in each group) is then a pure reordering of anticommuting operators: no contraction ever
// arises, and the sign is the parity of the pairs the reordering inverts.  Two creators, or two
// annihilators, are always inverted (k(k−1)/2 pairs in each group, an even total when both groups
// hold k); what is left is the number of (annihilator at q, creator at p) with q < p, which the
// walk below counts as it places each creator after the annihilators of lower modes.
//
// Only strings with as many creators as annihilators are formed: the pair factors keep the
// balance, so a monomial with an odd number of single factors has none, and a partial string is
// abandoned once the single factors still to come cannot even it out.
//
// Every coefficient of a string is the monomial's times a power of i, a sign and a power of two,
// so it is exact; the strings of all monomials are summed per term in the order they arise and
// no sum is ever removed on the way.  The only cut is the caller's, on the finished sums.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "downfold/majorana_core.hpp"
#include "support/interrupt.hpp"

namespace velnor::dravik_core {

// A normal-ordered ladder term of spin-orbitals 0-63: the creation and annihilation modes as masks.
struct LadderTerm {
    std::uint64_t cre = 0, ann = 0;
    friend bool operator==(const LadderTerm&, const LadderTerm&) = default;
    struct Hash {
        std::size_t operator()(const LadderTerm& t) const {
            return majorana::mix64(t.cre ^ majorana::mix64(t.ann + 0x9e3779b97f4a7c15ULL));
        }
    };
};

class Lowering {
public:
    using Sums = majorana::OrderedMap<LadderTerm, majorana::Complex, LadderTerm::Hash>;

    // Adds c times the monomial of mask lo | hi << 64.
    void add(std::uint64_t lo, std::uint64_t hi, majorana::Complex c) {
        n_ = 0;
        singles_ = 0;
        for (int w = 0; w < 2; ++w) {
            const std::uint64_t word = w ? hi : lo;
            // one bit per spin-orbital that the word touches, at its even position
            std::uint64_t touched = (word | (word >> 1)) & 0x5555555555555555ULL;
            for (; touched; touched &= touched - 1) {
                const int b = __builtin_ctzll(touched);
                const int kind = static_cast<int>((word >> b) & 3);  // 1: γ_2p, 2: γ_2p+1, 3: both
                factors_[n_++] = Factor{static_cast<std::uint64_t>(32 * w + b / 2), kind};
                if (kind != 3) ++singles_;
            }
        }
        if (singles_ % 2) return;
        int after = 0;
        for (int i = n_; i-- > 0;) {
            singles_after_[i] = after;
            if (factors_[i].kind != 3) ++after;
        }
        coef_ = c;
        walk(0, 0, 0, 0, 0, false, 0);
    }

    // The sums in the order their terms first arose.
    const Sums& sums() const { return sums_; }

private:
    struct Factor {
        std::uint64_t p;
        int kind;
    };

    // Strings of factors i.. onto the partial string (cre, ann), whose coefficient is
    // coef_ · i^phase · (−1)^neg · 2^twos and whose creators outnumber its annihilators by `balance`.
    void walk(int i, std::uint64_t cre, std::uint64_t ann, int phase, int twos, bool neg, int balance) {
        if (i == n_) {
            poll_();
            emit(cre, ann, phase, twos, neg);
            return;
        }
        const Factor f = factors_[i];
        const std::uint64_t bit = std::uint64_t{1} << f.p;
        const bool odd_ann = __builtin_popcountll(ann) & 1;
        if (f.kind == 3) {
            // i · 1, then −2i · a_p† a_p (the creator passes the annihilators placed before it)
            walk(i + 1, cre, ann, (phase + 1) & 3, twos, neg, balance);
            walk(i + 1, cre | bit, ann | bit, (phase + 3) & 3, twos + 1, neg != odd_ann, balance);
            return;
        }
        const int left = singles_after_[i];
        const int odd = f.kind == 2;  // γ_2p+1: i a_p† − i a_p
        if (balance + 1 <= left) walk(i + 1, cre | bit, ann, (phase + odd) & 3, twos, neg != odd_ann, balance + 1);
        if (1 - balance <= left) walk(i + 1, cre, ann | bit, (phase + 3 * odd) & 3, twos, neg, balance - 1);
    }

    void emit(std::uint64_t cre, std::uint64_t ann, int phase, int twos, bool neg) {
        double re = coef_.re, im = coef_.im;
        for (int k = 0; k < phase; ++k) {  // times i
            const double t = re;
            re = -im;
            im = t;
        }
        const double scale = std::ldexp(neg ? -1.0 : 1.0, twos);
        re *= scale;
        im *= scale;
        auto [idx, fresh] = sums_.emplace(LadderTerm{cre, ann}, majorana::Complex{});
        majorana::Complex& v = sums_.at(idx).value;
        v = fresh ? majorana::Complex{re, im} : majorana::Complex{v.re + re, v.im + im};
    }

    Factor factors_[64];
    int singles_after_[64];
    int n_ = 0, singles_ = 0;
    majorana::Complex coef_;
    Sums sums_;
    velnor::interrupt::Poller poll_;  // counts across the monomials added
};

}  // namespace velnor::dravik_core
