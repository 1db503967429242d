/*
 * Builds a number-conserving fermionic operator as a sparse matrix on one electron sector and
 * applies it to vectors. The constructor takes the Hermitian part of the terms and splits each
 * into an alpha string (even spin-orbitals) and a beta string (odd ones). For each block of fixed
 * alpha count it tabulates where each string sends each alpha or beta string, and with what sign;
 * a determinant's index is block offset plus alpha index times the block's beta count plus beta
 * index. build_sums folds groups sharing an alpha string into compressed beta matrices as memory
 * allows, leaving the rest term by term. restricted_integrals separately recovers spin-free
 * integrals.
 */
#include "core/sector_core.hpp"
#include "support/interrupt.hpp"
#include "support/memory.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace velnor::sector {

namespace {

// Memory of the summed beta factors (an entry takes 12 bytes for a real operator, 20 for a complex
// one, and 28 while it is built): every factor is summed where kSumHeadroom times that fits in the
// memory available (a product from the sums takes about 0.6 times one term by term: 4.5 against
// 7.8 ms on a 4,900-determinant block of a three- and four-body fold of 37,500 terms, all of whose
// sums take 12 MB), otherwise at most kSumEntriesPerState entries per state of the sector, about
// twice the vectors of the solver.
constexpr std::size_t kSumEntriesPerState = 16;
// Bytes per entry while a sum is built, the largest of the three sizes above, so the memory check
// covers the peak.
constexpr double kSumEntryBytes = 28.0;
constexpr double kSumHeadroom = 4.0;

// binomial(n, k) for n, k <= 64 (saturating is never needed: ranks stay below the block size).
const std::array<std::array<std::uint64_t, 66>, 66>& binomials() {
    // Built once on first use by Pascal's rule c[n][k] = c[n-1][k-1] + c[n-1][k]; entries with k >
    // n stay zero, and c[n-1][k] is left out where k = n.
    static const auto table = [] {
        std::array<std::array<std::uint64_t, 66>, 66> c{};
        for (int n = 0; n < 66; ++n) {
            c[n][0] = 1;
            for (int k = 1; k <= n; ++k) c[n][k] = c[n - 1][k - 1] + (k <= n - 1 ? c[n - 1][k] : 0);
        }
        return c;
    }();
    return table;
}

// Index of a string among the strings of its electron count in ascending integer order (the
// colexicographic rank: sum over its set bits c_0 < c_1 < ... of binomial(c_i, i + 1)).
std::uint32_t rank(std::uint64_t s) {
    const auto& c = binomials();
    std::uint64_t r = 0;
    // Each pass takes the lowest set bit as the next c and clears it. Example: s = 0b1010 (bits 1
    // and 3) gives binomial(1,1) + binomial(3,2) = 1 + 3 = 4, and 1010 is fifth among 0011, 0101,
    // 0110, 1001, 1010.
    for (int i = 1; s; ++i, s &= s - 1) r += c[std::countr_zero(s)][i];
    return static_cast<std::uint32_t>(r);
}

// Key of a string for the hash maps: two bytes per operator, mode then action, so only strings
// equal as written share a key; the empty string gives the empty key.
std::string encode(const Ops& ops) {
    std::string key;
    key.reserve(ops.size() * 2);
    for (const Ladder& l : ops) {
        key.push_back(static_cast<char>(l.mode));
        key.push_back(static_cast<char>(l.action));
    }
    return key;
}

// For each string that survives apply: its index in `strings` (src), the rank of its image (dst)
// and the sign. Every list of strings is all_determinants of its count, ascending, so the rank is
// the image's index in the target block's list.
StringMap make_map(const Ops& ops, const std::vector<std::uint64_t>& strings, velnor::interrupt::Poller& poll) {
    StringMap m;
    // An empty string is flagged identity and stores no entries; callers then index by position
    // instead of reading src and dst.
    if (ops.empty()) {
        m.identity = true;
        return m;
    }
    for (std::size_t i = 0; i < strings.size(); ++i) {
        poll();
        std::uint64_t s = strings[i];
        int sign = 1;
        // Strings the operator annihilates get no entry, so src.size() counts the nonzero results.
        if (!apply(ops, s, sign)) continue;
        m.src.push_back(static_cast<std::uint32_t>(i));
        m.dst.push_back(rank(s));
        m.sign.push_back(sign);
    }
    return m;
}

}  // namespace

SectorOperator::SectorOperator(const std::vector<Term>& terms, int n_spinorb, int n_elec,
                               std::optional<int> n_alpha) {
    // Alpha strings live on the even spin-orbitals and beta strings on the odd ones, each
    // renumbered p >> 1; with an odd count the extra orbital is alpha.
    n_even_ = (n_spinorb + 1) / 2;
    n_odd_ = n_spinorb / 2;
    const bool fixed_sz = n_alpha.has_value();

    // Blocks.
    int lo = fixed_sz ? *n_alpha : std::max(0, n_elec - n_odd_);
    // Without a fixed alpha count, every split with na <= n_even and n_elec - na <= n_odd gets a
    // block. Example: 4 spin-orbitals and 2 electrons give na = 0, 1, 2 with 1, 4 and 1
    // determinants, dim 6 = binomial(4, 2).
    int hi = fixed_sz ? *n_alpha : std::min(n_elec, n_even_);
    for (int na = lo; na <= hi; ++na) {
        int nb = n_elec - na;
        // Matters when n_alpha is fixed: a requested count that cannot fit leaves no blocks, and
        // dim_ stays 0.
        if (na < 0 || na > n_even_ || nb < 0 || nb > n_odd_) continue;
        Block b;
        b.n_alpha = na;
        b.n_beta = nb;
        b.alpha = all_determinants(n_even_, na);
        b.beta = all_determinants(n_odd_, nb);
        // Blocks lie end to end in order of rising na; within a block the beta index runs fastest.
        b.offset = dim_;
        dim_ += b.alpha.size() * b.beta.size();
        blocks_.push_back(std::move(b));
    }

    // Hermitian part: half of each term plus half of its adjoint, equal strings summed, in order
    // of first appearance.
    std::vector<std::pair<Ops, cplx>> merged;
    std::unordered_map<std::string, std::size_t> where;
    // Keyed by encode, so strings merge only when equal as written; strings equal only after
    // reordering stay separate entries.
    auto add = [&](Ops ops, cplx c) {
        auto [it, fresh] = where.emplace(encode(ops), merged.size());
        if (fresh)
            merged.emplace_back(std::move(ops), c);
        else
            merged[it->second].second += c;
    };
    for (const Term& t : terms) {
        // Zero terms are skipped before their adjoint is formed; sums that cancel to zero after
        // merging are dropped below.
        if (t.coeff == cplx(0.0, 0.0)) continue;
        add(t.ops, 0.5 * t.coeff);
        add(adjoint(t.ops), 0.5 * std::conj(t.coeff));
    }

    // Factorise each term into its alpha and beta strings.
    std::unordered_map<std::string, int> factor_index[2];
    std::vector<Ops> factor_ops[2];
    auto factor_id = [&](int spin, const Ops& ops) {
        auto [it, fresh] = factor_index[spin].emplace(encode(ops), static_cast<int>(factor_ops[spin].size()));
        if (fresh) factor_ops[spin].push_back(ops);
        return it->second;
    };
    for (const auto& [ops, coeff] : merged) {
        if (coeff == cplx(0.0, 0.0)) continue;
        Ops part[2];
        int change[2] = {0, 0}, betas_seen = 0, swaps = 0;
        std::uint64_t flip = 0;
        for (const Ladder& l : ops) {
            // flip ends as the set of modes met an odd number of times; if empty, the string can
            // only return a determinant to itself.
            flip ^= std::uint64_t{1} << l.mode;
            int spin = l.mode & 1;
            part[spin].push_back({l.mode >> 1, l.action});
            change[spin] += l.action ? 1 : -1;
            if (spin)
                ++betas_seen;
            else
                swaps += betas_seen;  // this alpha factor moves left past every beta factor before it
        }
        if (change[0] + change[1] != 0) continue;  // leaves the electron number: no element in the sector
        // With a fixed alpha count only one block exists, so strings changing the alpha count have
        // no element.
        if (fixed_sz && change[0] != 0) continue;
        Factor f;
        f.map_alpha = factor_id(0, part[0]);
        f.map_beta = factor_id(1, part[1]);
        // Each alpha operator passing a beta operator costs -1, so only the parity of swaps
        // matters. Example: a+_1 a_0 (beta, then alpha) gives swaps = 1 and a negated coefficient.
        f.coeff = (swaps & 1) ? -coeff : coeff;
        f.n_beta_ops = static_cast<int>(part[1].size());
        f.d_alpha = change[0];
        f.diagonal = flip == 0;
        // One complex coefficient makes the whole operator complex; real_ decides in build_sums
        // whether real value arrays are kept.
        if (f.coeff.imag() != 0.0) real_ = false;
        factors_.push_back(f);
    }
    // Terms that share an alpha string run one after another (the same rows of the vectors).
    std::stable_sort(factors_.begin(), factors_.end(), [](const Factor& a, const Factor& b) {
        // Sorting by alpha factor makes each group sharing one alpha string contiguous, which
        // build_sums relies on; stable keeps merge order among equal keys.
        return a.map_alpha != b.map_alpha ? a.map_alpha < b.map_alpha : a.map_beta < b.map_beta;
    });

    // Maps are built per spin, per distinct factor string and per block, always from the block's
    // own source strings, and indexed as maps_[spin][factor][block].
    velnor::interrupt::Poller poll;
    for (int spin = 0; spin < 2; ++spin) {
        maps_[spin].resize(factor_ops[spin].size());
        for (std::size_t k = 0; k < factor_ops[spin].size(); ++k)
            for (const Block& b : blocks_)
                maps_[spin][k].push_back(make_map(factor_ops[spin][k], spin ? b.beta : b.alpha, poll));
    }
    // With no blocks there is nothing to sum, and build_sums reads maps_[1][...][0], which exists
    // only when blocks do.
    if (!blocks_.empty()) build_sums();
}

void SectorOperator::build_sums() {
    // The groups of factors that share an alpha string, and the entries each one's sums take;
    // terms that act on alpha strings alone (no entries) are already contiguous row updates.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::vector<std::size_t> needs;
    std::size_t all = 0;
    // Walks the sorted factors in runs of equal map_alpha: [lo, hi) is one group.
    for (std::size_t lo = 0, hi = 0; lo < factors_.size(); lo = hi) {
        hi = lo;
        while (hi < factors_.size() && factors_[hi].map_alpha == factors_[lo].map_alpha) ++hi;
        bool alpha_only = true;
        // identity depends only on whether the beta string is empty, so block 0 stands for every
        // block.
        for (std::size_t f = lo; f < hi; ++f) alpha_only = alpha_only && maps_[1][factors_[f].map_beta][0].identity;
        std::size_t need = 0;
        if (!alpha_only)
            for (std::size_t b = 0; b < blocks_.size(); ++b)
                for (std::size_t f = lo; f < hi; ++f) {
                    const StringMap& B = maps_[1][factors_[f].map_beta][b];
                    // An identity beta map adds one diagonal entry per beta string, otherwise one
                    // per surviving string; repeats are counted though they may merge later, so
                    // need bounds the stored entries from above.
                    need += B.identity ? blocks_[b].beta.size() : B.src.size();
                }
        groups.emplace_back(lo, hi);
        needs.push_back(need);
        all += need;
    }
    // Sums within the per-state share need no question (a read of the system's memory figures).
    std::size_t budget = all;
    // Only totals above kSumEntriesPerState per state query memory. Example: dim 1,000 and 40,000
    // entries ask for 4 * 28 * 40,000 = 4.48 MB; on a Shortage the budget falls to 16,000 entries.
    if (all > kSumEntriesPerState * dim_) {
        try {
            velnor::memory::require(kSumHeadroom * kSumEntryBytes * static_cast<double>(all), 0);
        } catch (const velnor::memory::Shortage&) {
            budget = kSumEntriesPerState * dim_;
        }
    }

    std::size_t used = 0;
    struct Entry {
        std::uint32_t row, col;
        cplx val;
    };
    std::vector<Entry> entries;
    velnor::interrupt::Poller poll;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto [lo, hi] = groups[g];
        const std::size_t need = needs[g];
        // A group over the budget, or one without entries, stays term by term.
        if (need == 0 || used + need > budget) {
            for (std::size_t f = lo; f < hi; ++f) loose_.push_back(f);
            continue;
        }
        used += need;
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            // All factors of a group share one alpha string and so one d_alpha; a target alpha
            // count without a block contributes nothing.
            int tb = block_of(blocks_[b].n_alpha + factors_[lo].d_alpha);
            if (tb < 0) continue;
            const StringMap& A = maps_[0][factors_[lo].map_alpha][b];
            if (!A.identity && A.src.empty()) continue;
            entries.clear();
            for (std::size_t f = lo; f < hi; ++f) {
                poll(blocks_[b].beta.size() + 1);
                const Factor& t = factors_[f];
                const StringMap& B = maps_[1][t.map_beta][b];
                // Negated when the block's alpha count times the factor's beta operator count is
                // odd; the alpha map sign is left out here and applied per alpha string in
                // apply_impl.
                cplx w = ((blocks_[b].n_alpha * t.n_beta_ops) & 1) ? -t.coeff : t.coeff;
                if (B.identity) {
                    for (std::uint32_t j = 0; j < blocks_[b].beta.size(); ++j) entries.push_back({j, j, w});
                } else {
                    for (std::size_t j = 0; j < B.src.size(); ++j) entries.push_back({B.dst[j], B.src[j], w * B.sign[j]});
                }
            }
            if (entries.empty()) continue;
            // Sorted by row then column so the loop below builds compressed rows in one pass and
            // sums repeats of one (row, col) coming from different factors.
            std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
                return a.row != b.row ? a.row < b.row : a.col < b.col;
            });
            BetaSum sum;
            sum.map_alpha = factors_[lo].map_alpha;
            sum.block = static_cast<int>(b);
            sum.target = tb;
            for (std::size_t e = 0; e < entries.size(); ++e) {
                // Only rows with entries are stored: rows[r] is the beta index in the target
                // block, and ptr[r] .. ptr[r+1] its span of cols and vals.
                if (sum.rows.empty() || sum.rows.back() != entries[e].row) {
                    sum.rows.push_back(entries[e].row);
                    sum.ptr.push_back(static_cast<std::uint32_t>(sum.cols.size()));
                }
                // The size check keeps a column from merging with the last entry of the previous
                // row.
                if (sum.cols.size() > sum.ptr.back() && sum.cols.back() == entries[e].col) {
                    sum.vals.back() += entries[e].val;
                } else {
                    sum.cols.push_back(entries[e].col);
                    sum.vals.push_back(entries[e].val);
                }
            }
            sum.ptr.push_back(static_cast<std::uint32_t>(sum.cols.size()));
            // For a real operator only the real parts are kept; apply_impl reads vals_re for
            // double vectors and vals for complex ones.
            if (real_) {
                for (const cplx& v : sum.vals) sum.vals_re.push_back(v.real());
                sum.vals = {};
            }
            sums_.push_back(std::move(sum));
        }
    }
}

// Linear search over the blocks; -1 when no block has that alpha count.
int SectorOperator::block_of(int n_alpha) const {
    for (std::size_t b = 0; b < blocks_.size(); ++b)
        if (blocks_[b].n_alpha == n_alpha) return static_cast<int>(b);
    return -1;
}

// Calls f(bra index, ket index, element) for every non-zero contribution of every term.
template <class F>
void SectorOperator::for_each_element(F&& f, bool diagonal_only) const {
    velnor::interrupt::Poller poll;
    for (const Factor& t : factors_) {
        // Only factors whose string returns each determinant to itself, as flagged by flip in the
        // constructor.
        if (diagonal_only && !t.diagonal) continue;
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            int tb = block_of(blocks_[b].n_alpha + t.d_alpha);
            if (tb < 0) continue;
            const StringMap& A = maps_[0][t.map_alpha][b];
            const StringMap& B = maps_[1][t.map_beta][b];
            const Block &src = blocks_[b], &dst = blocks_[tb];
            // The same per-block sign as in build_sums; the alpha and beta map signs multiply onto
            // it below.
            cplx w = ((src.n_alpha * t.n_beta_ops) & 1) ? -t.coeff : t.coeff;
            std::size_t n_a = A.identity ? src.alpha.size() : A.src.size();
            std::size_t n_b = B.identity ? src.beta.size() : B.src.size();
            for (std::size_t i = 0; i < n_a; ++i) {
                poll(n_b + 1);
                std::size_t ia = A.identity ? i : A.src[i], ja = A.identity ? i : A.dst[i];
                cplx wa = A.identity ? w : w * A.sign[i];
                for (std::size_t j = 0; j < n_b; ++j) {
                    std::size_t ib = B.identity ? j : B.src[j], jb = B.identity ? j : B.dst[j];
                    // Row is the target determinant, column the source: block offset plus alpha
                    // index times that block's beta count plus beta index.
                    f(dst.offset + ja * dst.beta.size() + jb, src.offset + ia * src.beta.size() + ib,
                      B.identity ? wa : wa * B.sign[j]);
                }
            }
        }
    }
}

template <class T>
void SectorOperator::apply_term(const Factor& t, const T* x, T* out, velnor::interrupt::Poller& poll) const {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        int tb = block_of(blocks_[b].n_alpha + t.d_alpha);
        if (tb < 0) continue;
        const StringMap& A = maps_[0][t.map_alpha][b];
        const StringMap& B = maps_[1][t.map_beta][b];
        // A map with no surviving strings makes the factor zero on this block.
        if ((!A.identity && A.src.empty()) || (!B.identity && B.src.empty())) continue;
        const Block &src = blocks_[b], &dst = blocks_[tb];
        T w;
        // Double vectors take the real part of the coefficient, matching the vals_re arrays kept
        // for a real operator.
        if constexpr (std::is_same_v<T, double>)
            w = t.coeff.real();
        else
            w = t.coeff;
        if ((src.n_alpha * t.n_beta_ops) & 1) w = -w;
        const std::size_t nbs = src.beta.size(), nbt = dst.beta.size();
        const T* xb = x + src.offset;
        T* ob = out + dst.offset;
        const std::size_t n_a = A.identity ? src.alpha.size() : A.src.size();
        const std::size_t n_b = B.src.size();
        const std::uint32_t* bsrc = B.src.data();
        const std::uint32_t* bdst = B.dst.data();
        const double* bsign = B.sign.data();
        // Poll weight is the work of one alpha row, so interrupts are checked in proportion to the
        // work done.
        const std::size_t weight = (B.identity ? nbs : n_b) + 1;
        for (std::size_t i = 0; i < n_a; ++i) {
            poll(weight);
            std::size_t ia = A.identity ? i : A.src[i], ja = A.identity ? i : A.dst[i];
            const T wa = A.identity ? w : w * A.sign[i];
            const T* xs = xb + ia * nbs;
            T* os = ob + ja * nbt;
            if (B.identity) {
                for (std::size_t j = 0; j < nbs; ++j) os[j] += wa * xs[j];
            } else {
                for (std::size_t j = 0; j < n_b; ++j) os[bdst[j]] += (wa * bsign[j]) * xs[bsrc[j]];
            }
        }
    }
}

template <class T>
void SectorOperator::apply_impl(const T* x, T* out) const {
    // Both the sums and the loose terms add into out, so it is cleared first.
    std::fill(out, out + dim_, T(0));
    velnor::interrupt::Poller poll;
    for (const BetaSum& sum : sums_) {
        const StringMap& A = maps_[0][sum.map_alpha][sum.block];
        const Block &src = blocks_[sum.block], &dst = blocks_[sum.target];
        const std::size_t nbs = src.beta.size(), nbt = dst.beta.size();
        const std::size_t n_a = A.identity ? src.alpha.size() : A.src.size();
        const std::size_t n_rows = sum.rows.size();
        const std::uint32_t* rows = sum.rows.data();
        const std::uint32_t* ptr = sum.ptr.data();
        const std::uint32_t* cols = sum.cols.data();
        const T* vals;
        if constexpr (std::is_same_v<T, double>)
            vals = sum.vals_re.data();
        else
            vals = sum.vals.data();
        // ptr[n_rows] is the entry count of the sum; an empty sum still weighs 1.
        const std::size_t weight = (n_rows ? ptr[n_rows] : 0) + 1;
        for (std::size_t i = 0; i < n_a; ++i) {
            poll(weight);
            std::size_t ia = A.identity ? i : A.src[i], ja = A.identity ? i : A.dst[i];
            // The alpha map sign, kept out of the stored values, scales each accumulated row.
            const double sa = A.identity ? 1.0 : A.sign[i];
            const T* xs = x + src.offset + ia * nbs;
            T* os = out + dst.offset + ja * nbt;
            for (std::size_t r = 0; r < n_rows; ++r) {
                T acc(0);
                for (std::uint32_t e = ptr[r]; e < ptr[r + 1]; ++e) acc += vals[e] * xs[cols[e]];
                // Each stored row is a dot product of its entries with the source beta slice,
                // added to one beta slot of the target.
                os[rows[r]] += sa * acc;
            }
        }
    }
    // Terms left out of the sums are applied one by one after them, with the same poller.
    for (std::size_t f : loose_) apply_term(factors_[f], x, out, poll);
}

void SectorOperator::apply(const double* x, double* out) const { apply_impl(x, out); }
void SectorOperator::apply(const cplx* x, cplx* out) const { apply_impl(x, out); }

std::vector<double> SectorOperator::diagonal() const {
    std::vector<double> d(dim_, 0.0);
    // Sums the real part of every diagonal-only contribution at its row.
    for_each_element([&](std::size_t r, std::size_t, cplx v) { d[r] += v.real(); }, true);
    return d;
}

SectorOperator::Configurations SectorOperator::configuration_blocks() const {
    // Each determinant's configuration, numbered in order of first appearance, and its place in it.
    std::vector<std::uint32_t> config(dim_), place(dim_);
    Configurations out;
    {
        std::unordered_map<std::uint64_t, std::uint32_t> number;  // (doubly << 32) | singly
        for (const Block& b : blocks_)
            for (std::size_t ia = 0; ia < b.alpha.size(); ++ia)
                for (std::size_t ib = 0; ib < b.beta.size(); ++ib) {
                    const std::uint64_t a = b.alpha[ia], be = b.beta[ib];
                    // Alpha and beta strings index spatial orbitals, so a & be is the doubly
                    // occupied set and a ^ be the singly occupied one; determinants with the same
                    // pair share a configuration.
                    const std::uint64_t key = ((a & be) << 32) | (a ^ be);
                    auto [it, fresh] = number.try_emplace(key, static_cast<std::uint32_t>(out.members.size()));
                    if (fresh) out.members.emplace_back();
                    // place is the determinant's position in its configuration's member list, used
                    // as its row and column in that block.
                    const std::size_t index = b.offset + ia * b.beta.size() + ib;
                    config[index] = it->second;
                    place[index] = static_cast<std::uint32_t>(out.members[it->second].size());
                    out.members[it->second].push_back(index);
                }
    }
    // The blocks, and as much again twice over for their eigendecomposition by the caller.
    double entries = 0.0;
    for (const auto& m : out.members) entries += static_cast<double>(m.size()) * static_cast<double>(m.size());
    // Three times the total of squared block sizes in complex entries is checked through require
    // before any block is allocated.
    velnor::memory::require(3.0 * entries * sizeof(cplx), 0);
    out.blocks.resize(out.members.size());
    for (std::size_t k = 0; k < out.members.size(); ++k)
        out.blocks[k].assign(out.members[k].size() * out.members[k].size(), cplx(0.0, 0.0));
    for_each_element(
        [&](std::size_t r, std::size_t c, cplx v) {
            const std::uint32_t k = config[r];
            // Elements linking different configurations are discarded, so each block is the
            // operator restricted to one configuration.
            if (config[c] != k) return;
            out.blocks[k][place[r] * out.members[k].size() + place[c]] += v;
        },
        false);
    return out;
}

std::vector<cplx> SectorOperator::dense() const {
    std::vector<cplx> m(dim_ * dim_, cplx(0.0, 0.0));
    // Row-major dim_ by dim_; every contribution adds, so elements from several factors sum.
    for_each_element([&](std::size_t r, std::size_t c, cplx v) { m[r * dim_ + c] += v; }, false);
    return m;
}

}  // namespace velnor::sector

namespace velnor::sector {

// Tests whether the terms form a real spin-free Hamiltonian of at most two-body terms; if so,
// writes the constant, alpha one-body matrix and alpha-beta two-body tensor over n_spinorb / 2
// spatial orbitals to out. On false, out is not written.
bool restricted_integrals(const std::vector<Term>& terms, int n_spinorb, RestrictedIntegrals& out) {
    if (n_spinorb % 2) return false;
    const int n = n_spinorb / 2;
    const std::size_t n2 = static_cast<std::size_t>(n) * n, n4 = n2 * n2;
    for (const Term& t : terms) {
        // Each term must be real, of at most four operators, and keep the electron number; with Sz
        // conserved too, normal-ordered strings are empty, a+ a of one spin, or a+ a+ a a.
        if (t.coeff.imag() != 0.0 || t.ops.size() > 4) return false;
        int balance = 0;
        for (const Ladder& l : t.ops) balance += l.action ? 1 : -1;
        if (balance != 0) return false;
    }
    if (!conserves_sz(terms)) return false;

    // Spin blocks: h[spin], and the two-body tensors g[0] (alpha alpha), g[1] (alpha beta),
    // g[2] (beta beta) with the operator 1/2 sum g_same[p,q,r,s] a+_p a+_r a_s a_q per like spin
    // plus sum g_ab[p,q,r,s] a+_p(alpha) a+_r(beta) a_s(beta) a_q(alpha).
    double constant = 0.0;
    std::vector<double> h[2] = {std::vector<double>(n2, 0.0), std::vector<double>(n2, 0.0)};
    std::vector<double> g[3] = {std::vector<double>(n4, 0.0), std::vector<double>(n4, 0.0),
                                std::vector<double>(n4, 0.0)};
    auto at = [n](int p, int q, int r, int s) {
        return ((static_cast<std::size_t>(p) * n + q) * n + r) * n + s;
    };
    std::vector<std::pair<Ops, cplx>> ordered;
    velnor::interrupt::Poller poll;
    for (const Term& t : terms) {
        ordered.clear();
        // One term can normal-order into several strings; contractions that remove every operator
        // land in `constant`.
        normal_order(t.ops, t.coeff.real(), ordered, poll);
        for (const auto& [ops, z] : ordered) {
            const double c = z.real();
            if (ops.empty()) {
                constant += c;
            } else if (ops.size() == 2) {
                // a+_P a_Q: by Sz conservation both share a spin, and the entry goes to row p,
                // column q of that spin's matrix.
                h[ops[0].mode & 1][(ops[0].mode >> 1) * n + (ops[1].mode >> 1)] += c;
            } else {
                int P = ops[0].mode, Q = ops[1].mode, R = ops[2].mode, S = ops[3].mode;
                // a+_P a+_P or a_R a_R is zero.
                if (P == Q || R == S) continue;
                double v = c;
                // After this swap P and S share a spin, and by Sz conservation so do Q and R.
                if ((P & 1) != (S & 1)) {  // a+P a+Q a_R a_S = -a+P a+Q a_S a_R
                    std::swap(R, S);
                    v = -v;
                }
                const int p = P >> 1, q = Q >> 1, r = R >> 1, s = S >> 1;
                if ((P & 1) == (Q & 1)) {  // like spins: a+P a+Q a_R a_S = (P S | Q R) pair, both orders
                    auto& gs = g[(P & 1) ? 2 : 0];
                    gs[at(p, s, q, r)] += v;
                    gs[at(q, r, p, s)] += v;
                } else if ((P & 1) == 0) {
                    // Example: a+_0 a+_3 a_1 a_2 has P = 0 and S = 2 alpha, no swap, p = 0, q = 1,
                    // r = 0, s = 1, and adds c to g[1][0,1,1,0].
                    g[1][at(p, s, q, r)] += v;
                } else {  // a+P(beta) a+Q(alpha) a_R(alpha) a_S(beta) = a+Q a+P a_S a_R
                    g[1][at(q, r, p, s)] += v;
                }
            }
        }
    }

    // Hermitian part: h -> (h + h^T) / 2, g[p,q,r,s] -> (g[p,q,r,s] + g[q,p,s,r]) / 2.
    for (auto& hs : h) {
        // Symmetrised from a copy so every pair reads unmodified values.
        std::vector<double> x = hs;
        for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q) hs[p * n + q] = 0.5 * (x[p * n + q] + x[q * n + p]);
    }
    for (auto& gs : g) {
        std::vector<double> x = gs;
        for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q)
                for (int r = 0; r < n; ++r)
                    for (int s = 0; s < n; ++s) gs[at(p, q, r, s)] = 0.5 * (x[at(p, q, r, s)] + x[at(q, p, s, r)]);
    }

    constexpr double tol = 1e-12;
    // Alpha and beta one-body matrices must agree within tol.
    for (std::size_t i = 0; i < n2; ++i)
        if (std::abs(h[0][i] - h[1][i]) > tol) return false;
    const std::vector<double>& eri = g[1];
    // The alpha-beta block must be of the eightfold form ...
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
            for (int r = 0; r < n; ++r)
                for (int s = 0; s < n; ++s) {
                    double v = eri[at(p, q, r, s)];
                    // The swaps p with q, r with s, and pq with rs generate all eight
                    // permutations, so these three checks cover the eightfold form.
                    if (std::abs(v - eri[at(q, p, r, s)]) > tol || std::abs(v - eri[at(p, q, s, r)]) > tol ||
                        std::abs(v - eri[at(r, s, p, q)]) > tol)
                        return false;
                }
    // ... and give the like-spin blocks: their operators depend on the antisymmetrised tensors
    // only, g[p,q,r,s] - g[r,q,p,s] - g[p,s,r,q] + g[r,s,p,q].
    auto anti = [&](const std::vector<double>& x, int p, int q, int r, int s) {
        return x[at(p, q, r, s)] - x[at(r, q, p, s)] - x[at(p, s, r, q)] + x[at(r, s, p, q)];
    };
    // Like-spin tensors need to match eri only after antisymmetrisation; four terms each, hence
    // the tolerance 4 * tol.
    for (int spin : {0, 2})
        for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q)
                for (int r = 0; r < n; ++r)
                    for (int s = 0; s < n; ++s)
                        if (std::abs(anti(g[spin], p, q, r, s) - anti(eri, p, q, r, s)) > 4 * tol) return false;

    out.n_orb = n;
    out.constant = constant;
    out.h1 = std::move(h[0]);
    // Copied, since eri refers into g.
    out.eri = eri;
    return true;
}

}  // namespace velnor::sector
