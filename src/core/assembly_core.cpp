#include "core/assembly_core.hpp"
#include "support/interrupt.hpp"

#include <cmath>
#include <unordered_map>

namespace velnor::assembly {

namespace {

constexpr double kSmall = 1e-8;  // the library's tolerance for zero coefficients

// An insertion-ordered sum of terms; a sum that becomes small is removed (a later contribution
// starts it again, at the end).
class OrderedSum {
public:
    void add(std::uint64_t key, const AssembledTerm& term) {
        auto it = where_.find(key);
        double value;
        if (it == where_.end()) {
            value = term.value;
            if (std::abs(value) < kSmall) return;
            where_.emplace(key, terms_.size());
            terms_.push_back(term);
            alive_.push_back(true);
            return;
        }
        value = terms_[it->second].value + term.value;
        if (std::abs(value) < kSmall) {
            alive_[it->second] = false;
            where_.erase(it);
            return;
        }
        terms_[it->second].value = value;
    }
    std::vector<AssembledTerm> result() const {
        std::vector<AssembledTerm> out;
        for (std::size_t i = 0; i < terms_.size(); ++i)
            if (alive_[i]) out.push_back(terms_[i]);
        return out;
    }
    void reserve(std::size_t n) {
        where_.reserve(n);
        terms_.reserve(n);
    }

private:
    std::unordered_map<std::uint64_t, std::size_t> where_;
    std::vector<AssembledTerm> terms_;
    std::vector<bool> alive_;
};

// The spin-orbital expansion's truncation.
double truncated(double v) { return std::abs(v) < kSmall ? 0.0 : v; }

}  // namespace

std::vector<AssembledTerm> spin_orbital_terms(double e_nuc, const double* h1, const double* eri, int n) {
    const int m = 2 * n;
    const std::uint64_t M = static_cast<std::uint64_t>(m);
    OrderedSum sum;
    sum.reserve(static_cast<std::size_t>(M * M * M * M / 16 + M * M + 1));

    // The constant.
    if (!(std::abs(e_nuc) < kSmall)) sum.add(0, {0, {0, 0, 0, 0}, e_nuc});

    // One-body entries: same spin only.
    for (int P = 0; P < m; ++P)
        for (int Q = 0; Q < m; ++Q) {
            if ((P & 1) != (Q & 1)) continue;
            double v = truncated(h1[(P >> 1) * n + (Q >> 1)]);
            if (v == 0.0) continue;
            sum.add(1 + P * M + Q, {2, {P, Q, 0, 0}, v});
        }

    // Two-body entries: P and S of one spin, Q and R of one spin; the value (ps|qr) / 2.
    const std::uint64_t base = 1 + M * M;
    velnor::interrupt::Poller poll;
    for (int P = 0; P < m; ++P)
        for (int Q = 0; Q < m; ++Q)
            for (int R = 0; R < m; ++R) {
                poll(static_cast<std::size_t>(m));
                for (int S = 0; S < m; ++S) {
                    if ((P & 1) != (S & 1) || (Q & 1) != (R & 1)) continue;
                    const int p = P >> 1, q = Q >> 1, r = R >> 1, s = S >> 1;
                    double v = 0.5 * truncated(eri[((static_cast<std::size_t>(p) * n + s) * n + q) * n + r]);
                    if (v == 0.0 || std::abs(v) < kSmall) continue;
                    if (P == Q || R == S) continue;  // a repeated factor: the term vanishes
                    int c0 = P, c1 = Q, a0 = R, a1 = S;
                    if (c1 > c0) {
                        std::swap(c0, c1);
                        v = -v;
                    }
                    if (a1 > a0) {
                        std::swap(a0, a1);
                        v = -v;
                    }
                    sum.add(base + ((c0 * M + c1) * M + a0) * M + a1, {4, {c0, c1, a0, a1}, v});
                }
            }
    return sum.result();
}

}  // namespace velnor::assembly
