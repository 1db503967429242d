/*
 * Finds the rotation angle that minimises E(theta) = <psi|H|psi>, with psi = e^{theta G}|ref>,
 * without working on the whole Fock space. Space collects, breadth first from ref, every
 * determinant a term of G reaches. H and G are then built as sparse column matrices on that set.
 * LineEnergy picks how to form psi: a scalar exponential for one determinant, a cosine and sine
 * for a two-determinant rotation, or substepped Taylor series otherwise. optimal_theta hands
 * LineEnergy to line_search, which calls it once per trial angle.
 */
#include "backends/corvath_angle.hpp"

#include <cmath>
#include <unordered_map>
#include <utility>

namespace velnor::angle {

namespace {

constexpr int kMaxTaylorOrder = 100;
constexpr double kTaylorStop = 1e-17;  // a Taylor term this small relative to the sum ends it

struct DetHash {
    std::size_t operator()(Det d) const noexcept {
        // Folds both 64-bit halves of the 128-bit determinant into one hash value.
        std::uint64_t lo = static_cast<std::uint64_t>(d), hi = static_cast<std::uint64_t>(d >> 64);
        std::uint64_t h = lo * 0x9E3779B97F4A7C15ull ^ (hi + 0x632BE59BD9B4E019ull + (lo << 6) + (lo >> 2));
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

inline int parity_below(Det d, int mode) {
    // The occupied bits strictly below `mode`. For example d = 0b1011 and mode 3 give below =
    // 0b011, whose popcount of 2 yields parity 0.
    const Det below = d & ((Det{1} << mode) - 1);
    return (__builtin_popcountll(static_cast<std::uint64_t>(below)) +
            __builtin_popcountll(static_cast<std::uint64_t>(below >> 64))) & 1;
}

// t|d> = sign |out>, the operators applied right to left with the Jordan-Wigner sign of each
// (the parity of the occupied spin-orbitals below its mode); false when the result vanishes.
inline bool apply(const LadderTerm& t, Det d, Det& out, bool& odd) {
    int parity = 0;
    // k runs from the last operator down, so the rightmost acts first. For a†_2 a_0 on d = 0b0001,
    // a_0 empties mode 0 with parity 0, then a†_2 gives 0b0100, and odd is false.
    for (int k = t.n - 1; k >= 0; --k) {
        const int p = t.mode[k];
        const Det bit = Det{1} << p;
        if (t.create[k]) {
            // Creating into an occupied mode, or annihilating an empty one, gives zero.
            if (d & bit) return false;
            parity ^= parity_below(d, p);
            d |= bit;
        } else {
            if (!(d & bit)) return false;
            parity ^= parity_below(d, p);
            d &= ~bit;
        }
    }
    out = d;
    odd = parity != 0;
    return true;
}

// A matrix on the space, by columns: the entries (row, value) of column j are
// rows[start[j] .. start[j + 1]).
struct Columns {
    std::vector<std::size_t> start{0};
    std::vector<std::uint32_t> rows;
    std::vector<cplx> vals;

    std::size_t size() const { return start.size() - 1; }

    // y = M x
    void multiply(const std::vector<cplx>& x, std::vector<cplx>& y) const {
        // y takes the length of x, so x must hold one entry per column.
        y.assign(x.size(), cplx(0.0, 0.0));
        for (std::size_t j = 0; j < size(); ++j) {
            const cplx xj = x[j];
            // Zero components add nothing, so their columns are skipped.
            if (xj == cplx(0.0, 0.0)) continue;
            for (std::size_t e = start[j]; e < start[j + 1]; ++e) y[rows[e]] += vals[e] * xj;
        }
    }

    // The entry (i, j), or zero.
    cplx at(std::uint32_t i, std::size_t j) const {
        cplx v(0.0, 0.0);
        // Duplicate rows in a column are summed rather than the first one being returned.
        for (std::size_t e = start[j]; e < start[j + 1]; ++e)
            if (rows[e] == i) v += vals[e];
        return v;
    }
};

// The determinants that G reaches from ref, ref first, in order of discovery.
class Space {
public:
    Space(const std::vector<LadderTerm>& g, Det ref, std::size_t max_space) {
        // ref always gets index 0, even when max_space is zero.
        add(ref);
        // dets_ grows while it is scanned, which turns the loop into a breadth-first closure under
        // G.
        for (std::size_t i = 0; i < dets_.size(); ++i) {
            for (const LadderTerm& t : g) {
                // Terms with a zero coefficient would widen the space without adding any
                // amplitude.
                if (t.c == cplx(0.0, 0.0)) continue;
                Det out;
                bool odd;
                if (!apply(t, dets_[i], out, odd)) continue;
                if (index_.count(out)) continue;
                // Thrown only when a new determinant would push the count past max_space.
                if (dets_.size() >= max_space) throw SpaceTooLarge{};
                add(out);
            }
        }
    }

    std::size_t size() const { return dets_.size(); }

    // The matrix of `op` on the space: every term applied to every determinant, the images
    // outside the space left out.
    Columns matrix(const std::vector<LadderTerm>& op) const {
        Columns m;
        // Maps a row to its entry in the current column, so that different terms landing on the
        // same determinant share one entry. It is cleared for each column.
        std::unordered_map<std::uint32_t, std::size_t> slot;
        for (std::size_t j = 0; j < dets_.size(); ++j) {
            slot.clear();
            const std::size_t begin = m.rows.size();
            for (const LadderTerm& t : op) {
                Det out;
                bool odd;
                if (!apply(t, dets_[j], out, odd)) continue;
                auto it = index_.find(out);
                if (it == index_.end()) continue;
                // Applies the Jordan-Wigner sign found by apply.
                const cplx v = odd ? -t.c : t.c;
                auto [pos, fresh] = slot.try_emplace(it->second, m.rows.size());
                if (fresh) {
                    m.rows.push_back(it->second);
                    m.vals.push_back(v);
                } else {
                    m.vals[pos->second] += v;
                }
            }
            (void)begin;
            m.start.push_back(m.rows.size());
        }
        return m;
    }

private:
    void add(Det d) {
        // Indices are kept as uint32, matching Columns::rows.
        index_.emplace(d, static_cast<std::uint32_t>(dets_.size()));
        dets_.push_back(d);
    }

    std::vector<Det> dets_;
    std::unordered_map<Det, std::uint32_t, DetHash> index_;
};

double max_abs(const std::vector<cplx>& v) {
    double m = 0.0;
    // Takes the largest |re| or |im| over all components. This cheap maximum is the measure the
    // Taylor stopping test uses.
    for (const cplx& z : v) m = std::fmax(m, std::fmax(std::fabs(z.real()), std::fabs(z.imag())));
    return m;
}

// E(theta) on the space of G about ref.
class LineEnergy {
public:
    LineEnergy(const std::vector<LadderTerm>& h, const std::vector<LadderTerm>& g, Det ref, std::size_t max_space)
        : space_(g, ref, max_space), g_(space_.matrix(g)), h_(space_.matrix(h)) {
        const std::size_t n = space_.size();
        if (n == 2) {
            const cplx g10 = g_.at(1, 0), g01 = g_.at(0, 1);
            // The exact form [[0, -conj(g)], [g, 0]], checked with exact comparisons. Only then
            // does the closed-form rotation apply.
            rotation_ = g_.at(0, 0) == cplx(0.0, 0.0) && g_.at(1, 1) == cplx(0.0, 0.0) && g01 == -std::conj(g10);
            if (rotation_) {
                r_ = std::abs(g10);
                // When r is zero, u is zero too, so psi stays equal to ref.
                u_ = r_ > 0.0 ? g10 / r_ : cplx(0.0, 0.0);
            }
        }
        for (std::size_t j = 0; j < n; ++j) {
            double col = 0.0;
            // norm1_ becomes the largest absolute column sum, the matrix 1-norm of G.
            for (std::size_t e = g_.start[j]; e < g_.start[j + 1]; ++e) col += std::abs(g_.vals[e]);
            norm1_ = std::fmax(norm1_, col);
        }
    }

    double operator()(double theta) {
        state(theta, psi_);
        h_.multiply(psi_, hpsi_);
        cplx total(0.0, 0.0);
        for (std::size_t i = 0; i < psi_.size(); ++i) total += std::conj(psi_[i]) * hpsi_[i];
        // Only the real part of the sum is returned.
        return total.real();
    }

private:
    // psi = e^{theta G} |ref> on the space.
    void state(double theta, std::vector<cplx>& psi) {
        const std::size_t n = space_.size();
        psi.assign(n, cplx(0.0, 0.0));
        if (n == 1) {
            // A single determinant can carry only a diagonal entry of G, so the exponential is a
            // complex scalar.
            psi[0] = std::exp(theta * g_.at(0, 0));
            return;
        }
        if (rotation_) {
            psi[0] = std::cos(r_ * theta);
            psi[1] = std::sin(r_ * theta) * u_;
            return;
        }
        psi[0] = 1.0;
        // With a zero angle or a zero G, e^{theta G} is the identity and psi is just ref.
        if (theta == 0.0 || norm1_ == 0.0) return;
        // Substeps keep |h|·norm1 at most one. For theta = 0.3 and norm1 = 5, ceil(1.5) gives 2
        // substeps with h = 0.15.
        const double substeps = std::fmax(1.0, std::ceil(std::fabs(theta) * norm1_));
        const double h = theta / substeps;
        for (double s = 0; s < substeps; s += 1) {
            // Order zero of each substep is the result of the previous substep.
            term_ = psi;
            for (int k = 1; k <= kMaxTaylorOrder; ++k) {
                g_.multiply(term_, next_);
                // Scaling by h/k each time builds (hG)^k psi / k! recursively.
                const double w = h / k;
                for (cplx& z : next_) z *= w;
                term_.swap(next_);
                for (std::size_t i = 0; i < n; ++i) psi[i] += term_[i];
                // Stops once the newest term is at most 1e-17 of psi in max_abs, or after
                // kMaxTaylorOrder orders.
                if (max_abs(term_) <= kTaylorStop * max_abs(psi)) break;
            }
        }
    }

    Space space_;
    Columns g_, h_;
    bool rotation_ = false;
    double r_ = 0.0;
    cplx u_;
    double norm1_ = 0.0;
    std::vector<cplx> psi_, hpsi_, term_, next_;
};

}  // namespace

double optimal_theta(const std::vector<LadderTerm>& h, const std::vector<LadderTerm>& g, Det ref,
                     std::size_t max_space) {
    // May throw SpaceTooLarge while building the space.
    LineEnergy energy(h, g, ref, max_space);
    return line_search(energy);
}

}  // namespace velnor::angle
