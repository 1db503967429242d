/*
 * Builds the shift generators of the BLISS reduction and the linear programme that weighs them.
 * Operators are FermionSum maps from normal-ordered ladder strings to complex coefficients. A
 * product concatenates each pair of strings and normal-orders the result, polling for interrupts
 * as it goes. dressed_family multiplies powers of (N - Ne) and, with spin, a factor F that
 * vanishes on the kept Sz blocks by Hermitian one-body excitations, while dressed_family_size
 * counts the same family by formula without building it, so the two must change together.
 * real_columns maps an operator to Majorana masks weighted by Re c + Im c, and assemble and
 * lambda_after turn those maps into the programme [A | I | -I] and score a solution of it.
 */
#include "downfold/bliss_core.hpp"
#include "support/interrupt.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace velnor::bliss {

namespace mj = velnor::majorana;

namespace {

double magnitude(Complex a) { return std::hypot(a.re, a.im); }

LadderString one_body(std::uint64_t p, std::uint64_t q) { return LadderString{encode(p, true), encode(q, false)}; }

// sum_p a+_p a_p - n_elec over `n_so` spin-orbitals.
FermionSum shifted_number(std::uint64_t n_so, long long n_elec) {
    // Example: n_so 4, n_elec 2 gives four number operators of coefficient 1 and the identity (the
    // empty string) with -2; n_elec 0 still stores an identity entry, with coefficient -0.0.
    FermionSum out;
    for (std::uint64_t p = 0; p < n_so; ++p) out.add(one_body(p, p), Complex{1.0, 0.0});
    out.add(LadderString{}, Complex{-static_cast<double>(n_elec), 0.0});
    return out;
}

// Sz - two_sz / 2, with Sz = 1/2 sum_p (n_{2p} - n_{2p+1}).  For the block 2Sz = 0 the sum holds
// no constant term at all, not even a zero one.
FermionSum shifted_spin_z(std::uint64_t n_orb, long long two_sz) {
    FermionSum out;
    for (std::uint64_t p = 0; p < n_orb; ++p) {
        // Even spin-orbitals count +1/2 and odd ones -1/2, the same parity rule conserves_sz uses.
        out.add(one_body(2 * p, 2 * p), Complex{0.5, 0.0});
        out.add(one_body(2 * p + 1, 2 * p + 1), Complex{-0.5, 0.0});
    }
    if (two_sz != 0) out.add(LadderString{}, Complex{-0.5 * static_cast<double>(two_sz), 0.0});
    return out;
}

// Whether n_elec electrons in 2 n_orb spin-orbitals have states with 2Sz = two_sz.
bool has_sz_block(std::uint64_t n_orb, long long n_elec, long long two_sz) {
    // Example: n_orb 2, n_elec 3 gives reach min(3, 1) = 1, so only odd 2Sz in [-1, 1], that is -1
    // and 1, holds states.
    const long long reach = std::min(n_elec, static_cast<long long>(2 * n_orb) - n_elec);
    return (n_elec - two_sz) % 2 == 0 && two_sz >= -reach && two_sz <= reach;
}

// The distinct blocks of `blocks` that hold states of n_elec electrons, in their first order.
std::vector<long long> kept_blocks(std::uint64_t n_orb, long long n_elec, const std::vector<long long>& blocks) {
    std::vector<long long> kept;
    for (long long b : blocks)
        if (has_sz_block(n_orb, n_elec, b) && std::find(kept.begin(), kept.end(), b) == kept.end()) kept.push_back(b);
    return kept;
}

// The product of (Sz - two_sz / 2) over the kept blocks: it commutes with every Sz-conserving
// operator and vanishes on each of those blocks.  None when no block holds such states.
std::optional<FermionSum> spin_factor(std::uint64_t n_orb, long long n_elec, const std::vector<long long>& blocks,
                                      velnor::interrupt::Poller& poll) {
    std::optional<FermionSum> out;
    for (long long b : kept_blocks(n_orb, n_elec, blocks)) {
        FermionSum f = shifted_spin_z(n_orb, b);
        // The first kept block's factor is moved in; each later one is multiplied onto the running
        // product.
        out = out ? product(*out, f, poll) : std::move(f);
    }
    return out;
}

// Hermitian forms of the one-body excitations on the spin-orbitals `p_so(s)`, `q_so(s)` summed
// over the given spins: (E_pq + E_qp), or i (E_pq - E_qp).
FermionSum excitation(std::uint64_t p, std::uint64_t q, std::initializer_list<int> spins, bool imaginary) {
    FermionSum out;
    for (int s : spins) {
        // Spin s (0 or 1) of spatial orbital p is spin-orbital 2p + s.
        const std::uint64_t ps = 2 * p + static_cast<std::uint64_t>(s), qs = 2 * q + static_cast<std::uint64_t>(s);
        // For p = q only the number operator is added, whatever `imaginary` is; callers request
        // the imaginary form only when p != q.
        if (p == q) {
            out.add(one_body(ps, ps), Complex{1.0, 0.0});
        } else if (imaginary) {
            out.add(one_body(ps, qs), Complex{0.0, 1.0});
            out.add(one_body(qs, ps), Complex{0.0, -1.0});
        } else {
            out.add(one_body(ps, qs), Complex{1.0, 0.0});
            out.add(one_body(qs, ps), Complex{1.0, 0.0});
        }
    }
    return out;
}

// With no cap every rank passes.
bool within(int body, const std::optional<long long>& cap) { return !cap || body <= *cap; }

void push(std::vector<Generator>& out, FermionSum op, const std::optional<long long>& cap) {
    // Coefficients of 1e-14 or less do not count toward the rank that the cap tests.
    const int body = body_rank(op, 1e-14);
    if (!within(body, cap)) return;
    out.push_back(Generator{std::move(op), body});
}

}  // namespace

void FermionSum::add(const LadderString& term, Complex c) {
    // emplace reports whether the string is new: a new entry takes c, an existing one accumulates
    // it. Entries whose sum cancels stay, with a zero coefficient, and are left for later
    // tolerance tests to drop.
    auto [idx, fresh] = map_.emplace(term, Complex{});
    Complex& slot = map_.at(idx).value;
    slot = fresh ? c : slot + c;
}

void FermionSum::add_normal_ordered(const LadderString& term, Complex c) {
    // A term already in normal order is stored as is; otherwise normal_order hands each term of
    // its normal form to add.
    if (is_normal_ordered(term)) {
        add(term, c);
        return;
    }
    normal_order(term, c, [this](const LadderString& t, Complex v) { add(t, v); });
}

// Normal order: all creations before all annihilations, and within each kind modes strictly
// descending. Example: a+_3 a+_1 a_2 a_0 passes; a+_1 a+_3 and a+_2 a+_2 fail on the second test.
bool is_normal_ordered(const LadderString& term) {
    for (std::size_t k = 1; k < term.size(); ++k) {
        const std::uint64_t left = term[k - 1], right = term[k];
        if (is_creation(right) && !is_creation(left)) return false;
        if (is_creation(right) == is_creation(left) && mode_of(right) >= mode_of(left)) return false;
    }
    return true;
}

FermionSum product(const FermionSum& a, const FermionSum& b, velnor::interrupt::Poller& poll) {
    FermionSum out;
    LadderString joined;
    a.for_each([&](const LadderString& ta, Complex ca) {
        b.for_each([&](const LadderString& tb, Complex cb) {
            // The poll is weighted by the length of the joined string, roughly the work of this
            // step.
            poll(ta.size() + tb.size() + 1);
            // One buffer is reused for every pair instead of allocating a string each time.
            joined.assign(ta.begin(), ta.end());
            joined.insert(joined.end(), tb.begin(), tb.end());
            out.add_normal_ordered(joined, ca * cb);
        });
    });
    return out;
}

// Half the string length, rounded up: a+_p a_q is 1-body, a three-operator string 2-body.
int body_rank(const LadderString& term) { return static_cast<int>((term.size() + 1) / 2); }

// An empty operator, or one whose coefficients are all within tol, has rank 0.
int body_rank(const FermionSum& op, double tol) {
    int rank = 0;
    op.for_each([&](const LadderString& t, Complex c) {
        if (magnitude(c) > tol) rank = std::max(rank, body_rank(t));
    });
    return rank;
}

// Annihilated modes become creations and created ones annihilations, each group keeping its order.
// For a normal-ordered term with equal counts the sign changes of the two reversals cancel: a+_3
// a+_1 a_2 a_0 becomes a+_2 a+_0 a_3 a_1, its adjoint in normal order.
LadderString adjoint(const LadderString& term) {
    LadderString cre, ann;
    for (std::uint64_t op : term) (is_creation(op) ? cre : ann).push_back(mode_of(op));
    LadderString out;
    out.reserve(term.size());
    for (std::uint64_t m : ann) out.push_back(encode(m, true));
    for (std::uint64_t m : cre) out.push_back(encode(m, false));
    return out;
}

bool conserves_sz(const FermionSum& op, double tol) {
    bool ok = true;
    op.for_each([&](const LadderString& t, Complex c) {
        // for_each cannot stop early, so after the first failure the remaining terms are skipped
        // through the flag.
        if (!ok || !(magnitude(c) > tol)) return;
        long change = 0;
        for (std::uint64_t x : t) {
            // Example: a+_0 a_1 changes spin by +1 - (-1) = 2, so an operator holding it with a
            // coefficient above tol does not conserve Sz.
            const long spin = (mode_of(x) & 1) ? -1 : 1;
            change += is_creation(x) ? spin : -spin;
        }
        if (change != 0) ok = false;
    });
    return ok;
}

namespace {

// sum_{j <= m} C(n, j): the number-operator products of at most m of n spin-orbitals.
double subsets_up_to(long long m, long long n) {
    // Binomials are built incrementally as doubles. Example: m 2, n 4 gives 1 + 4 + 6 = 11; a
    // negative n runs no iteration and gives 0.
    double sum = 0.0, binomial = 1.0;
    for (long long j = 0; j <= std::min(m, n); ++j) {
        sum += binomial;
        binomial = binomial * static_cast<double>(n - j) / static_cast<double>(j + 1);
    }
    return sum;
}

}  // namespace

FamilySize dressed_family_size(const DressedSpec& spec, bool op_sz) {
    FamilySize size;
    const long long n = static_cast<long long>(spec.n_orb), n_so = 2 * n;
    const double pairs = 0.5 * static_cast<double>(n) * static_cast<double>(n - 1);
    auto add = [&](double generators, double terms_each, long long body) {
        // The body is clamped before the cast to int so that huge powers cannot overflow it; a
        // family the cap refuses adds nothing.
        if (!within(static_cast<int>(std::min<long long>(body, 1 << 20)), spec.cap)) return;
        size.generators += static_cast<std::size_t>(generators);
        size.terms += generators * terms_each;
    };
    // As dressed_family: (N - Ne)^m (E_pq + E_qp) holds four ladder pairs per n_S for p < q, the
    // imaginary form as many; for p = q two number operators, whose mode may join S.
    for (long long m = 1; m <= spec.m_dress; ++m) {
        // The body m + 1 only grows with m, so once the cap refuses one power it refuses all
        // higher ones.
        if (!within(static_cast<int>(std::min<long long>(m + 1, 1 << 20)), spec.cap)) break;
        add(2.0 * pairs, 4.0 * subsets_up_to(m, n_so - 2), m + 1);
        add(static_cast<double>(n), 2.0 * subsets_up_to(m, n_so - 1), m + 1);
    }
    for (long long k = 1; k <= spec.k_poly; ++k) {
        if (!within(static_cast<int>(std::min<long long>(k, 1 << 20)), spec.cap)) break;
        add(1.0, subsets_up_to(k, n_so), k);
    }
    // F, the product over the b kept blocks, holds the products n_S of at most b spin-orbitals.
    const long long b =
        spec.spin && op_sz ? static_cast<long long>(kept_blocks(spec.n_orb, spec.n_elec, spec.two_sz).size()) : 0;
    if (b > 0) {
        add(1.0, subsets_up_to(b, n_so), std::min(b, n_so));                  // F
        add(1.0, subsets_up_to(2 * b, n_so), std::min(2 * b, n_so));          // F^2
        add(1.0, subsets_up_to(b + 1, n_so), std::min(b + 1, n_so));          // (N - Ne) F
        // 4 * pairs counts two spins times the real and imaginary forms for each p < q.
        add(4.0 * pairs, 2.0 * subsets_up_to(b, n_so - 2), std::min(b, n_so - 2) + 1);  // F E^s, both spins
        // Diagonal excitations: n orbitals times two spins, each a single number operator dressed
        // by F.
        add(2.0 * static_cast<double>(n), subsets_up_to(b, n_so - 1), std::min(b + 1, n_so));
    }
    return size;
}

std::vector<Generator> dressed_family(const DressedSpec& spec, bool op_sz) {
    std::vector<Generator> out;
    const std::uint64_t n_so = 2 * spec.n_orb;
    // Shared by every power and by the (N - Ne) F generator.
    const FermionSum shift = shifted_number(n_so, spec.n_elec);
    velnor::interrupt::Poller poll;
    // powers[j] = (N - Ne)^j
    std::vector<FermionSum> powers(1);
    powers[0].add(LadderString{}, Complex{1.0, 0.0});
    // Powers are built lazily and cached; a returned reference lasts only until a later call
    // extends `powers`, which may reallocate.
    auto power = [&](long long j) -> const FermionSum& {
        while (static_cast<long long>(powers.size()) <= j) powers.push_back(product(powers.back(), shift, poll));
        return powers[static_cast<std::size_t>(j)];
    };
    for (long long m = 1; m <= spec.m_dress; ++m) {
        // (N - Ne)^m E is (m + 1)-body: nothing of this power passes a smaller cap.
        if (!within(static_cast<int>(std::min<long long>(m + 1, 1 << 20)), spec.cap)) break;
        const FermionSum& pm = power(m);
        for (std::uint64_t p = 0; p < spec.n_orb; ++p)
            for (std::uint64_t q = p; q < spec.n_orb; ++q) {
                // Excitations sum both spins; the imaginary form exists only for p != q.
                push(out, product(pm, excitation(p, q, {0, 1}, false), poll), spec.cap);
                if (p != q) push(out, product(pm, excitation(p, q, {0, 1}, true), poll), spec.cap);
            }
    }
    for (long long k = 1; k <= spec.k_poly; ++k) {
        if (!within(static_cast<int>(std::min<long long>(k, 1 << 20)), spec.cap)) break;
        push(out, power(k), spec.cap);
    }
    const std::optional<FermionSum> factor =
        spec.spin && op_sz ? spin_factor(spec.n_orb, spec.n_elec, spec.two_sz, poll) : std::nullopt;
    if (factor) {
        const FermionSum& f = *factor;
        push(out, f, spec.cap);
        push(out, product(f, f, poll), spec.cap);
        push(out, product(shift, f, poll), spec.cap);
        for (int s = 0; s < 2; ++s)
            for (std::uint64_t p = 0; p < spec.n_orb; ++p)
                for (std::uint64_t q = p; q < spec.n_orb; ++q) {
                    push(out, product(f, excitation(p, q, {s}, false), poll), spec.cap);
                    if (p != q) push(out, product(f, excitation(p, q, {s}, true), poll), spec.cap);
                }
    }
    return out;
}

std::vector<Generator> hterms_family(const FermionSum& op, std::uint64_t n_orb, long long n_elec,
                                     std::optional<long long> cap, double tol) {
    // A monomial conserves the particle number when its creations and annihilations are equal in
    // number.
    auto conserving = [](const LadderString& t) {
        long balance = 0;
        for (std::uint64_t x : t) balance += is_creation(x) ? 1 : -1;
        return balance == 0;
    };
    // top is the highest rank among op's conserving monomials; only lower ranks are used, so (O)(N
    // - Ne), of rank body + 1, never exceeds top. Example: with 1- and 2-body terms, only the
    // 1-body ones yield generators.
    int top = 0;
    op.for_each([&](const LadderString& t, Complex c) {
        if (magnitude(c) > tol && conserving(t)) top = std::max(top, body_rank(t));
    });
    const FermionSum shift = shifted_number(2 * n_orb, n_elec);
    velnor::interrupt::Poller poll;
    std::vector<Generator> out;
    std::unordered_set<LadderString, mj::LadderStringHash> seen;
    op.for_each([&](const LadderString& t, Complex c) {
        if (!(magnitude(c) > tol) || !conserving(t)) return;
        const int body = body_rank(t);
        if (body >= top || !within(body, cap)) return;
        LadderString dag = adjoint(t);
        // A monomial and its adjoint share the key min(t, dag), so each pair produces its
        // generators once.
        const LadderString& key = std::min(t, dag);
        if (!seen.insert(key).second) return;
        // A self-adjoint monomial such as a+_p a_p gives only the real form, since its imaginary
        // form vanishes.
        if (dag == t) {
            FermionSum o;
            o.add(t, Complex{1.0, 0.0});
            // No cap here: the rank was already checked against the cap above.
            push(out, product(o, shift, poll), std::nullopt);
            return;
        }
        FermionSum re, im;
        re.add(t, Complex{1.0, 0.0});
        re.add(dag, Complex{1.0, 0.0});
        im.add(t, Complex{0.0, 1.0});
        im.add(dag, Complex{0.0, -1.0});
        push(out, product(re, shift, poll), std::nullopt);
        push(out, product(im, shift, poll), std::nullopt);
    });
    return out;
}

std::vector<std::pair<Mask, double>> real_columns(const FermionSum& op, double tol) {
    mj::FermionTerms terms;
    op.for_each([&](const LadderString& t, Complex c) {
        // Every term enters, zero coefficients included; the tol test after the merge drops the
        // negligible columns.
        terms.add_term(c);
        for (std::uint64_t x : t) terms.add_op(mj::LadderOp{mode_of(x), is_creation(x)});
    });
    std::vector<std::pair<Mask, double>> out;
    for (const auto& [mask, c] : mj::expand_merged<Mask>(terms)) {
        // The identity mask is left out, as it is of the 1-norm.
        if (mask.zero()) continue;
        const double v = c.re + c.im;
        if (std::fabs(v) > tol) out.emplace_back(mask, 0.0 + v);
    }
    return out;
}

LinearProgramme assemble(const Columns& target, const std::vector<Columns>& generators) {
    LinearProgramme lp;
    std::unordered_map<Mask, double, Mask::Hash> c;
    c.reserve(target.entries.size());
    for (const auto& [mask, v] : target.entries) {
        c[mask] += v;
        lp.lambda_before += std::fabs(v);
    }
    std::unordered_map<Mask, std::size_t, Mask::Hash> row;
    std::vector<Mask> masks;
    for (std::size_t g = 0; g < generators.size(); ++g) {
        // Only generators sharing at least one mask with the target enter; lp.used keeps their
        // indices into `generators`, and the solution x is indexed by position in lp.used.
        bool overlaps = false;
        for (const auto& entry : generators[g].entries)
            if (c.count(entry.first)) {
                overlaps = true;
                break;
            }
        if (!overlaps) continue;
        lp.used.push_back(g);
        std::vector<std::pair<std::size_t, double>> rows;
        for (const auto& [mask, a] : generators[g].entries) {
            // Rows are numbered as masks are first met across the used generators; target masks
            // none of them reaches get no row.
            auto [it, fresh] = row.emplace(mask, masks.size());
            if (fresh) masks.push_back(mask);
            rows.emplace_back(it->second, a);
        }
        lp.rows_of.push_back(std::move(rows));
    }
    lp.n_rows = masks.size();
    lp.b.resize(lp.n_rows);
    for (std::size_t r = 0; r < lp.n_rows; ++r) {
        auto it = c.find(masks[r]);
        // A row that only generators reach has target value 0.
        lp.b[r] = it == c.end() ? 0.0 : it->second;
    }
    // Target weight on masks without a row cannot be changed by any shift, so it is carried as a
    // constant of the norm.
    for (const auto& [mask, v] : c)
        if (!row.count(mask)) lp.lambda_fixed += std::fabs(v);
    // [A | I | -I], column by column.
    lp.indptr.push_back(0);
    for (const auto& rows : lp.rows_of) {
        for (const auto& [r, a] : rows) {
            lp.indices.push_back(static_cast<std::int64_t>(r));
            lp.data.push_back(a);
        }
        lp.indptr.push_back(static_cast<std::int64_t>(lp.data.size()));
    }
    // Slack columns: +1 then -1 per row, so A x + s+ - s- = b, and minimising the slacks' sum
    // gives the sum of |b - A x|. Example: 2 generators and 3 rows give 8 columns and 9 indptr
    // entries.
    for (double sign : {1.0, -1.0})
        for (std::size_t r = 0; r < lp.n_rows; ++r) {
            lp.indices.push_back(static_cast<std::int64_t>(r));
            lp.data.push_back(sign);
            lp.indptr.push_back(static_cast<std::int64_t>(lp.data.size()));
        }
    return lp;
}

double lambda_after(const LinearProgramme& lp, const std::vector<double>& x) {
    // Residual b - A x row by row. Example: b = [1], one generator with entry 0.5 and x = 2 leaves
    // 0, so the total is lambda_fixed alone.
    std::vector<double> residual = lp.b;
    for (std::size_t g = 0; g < lp.rows_of.size(); ++g)
        for (const auto& [r, a] : lp.rows_of[g]) residual[r] -= x[g] * a;
    double total = lp.lambda_fixed;
    for (double v : residual) total += std::fabs(v);
    return total;
}

}  // namespace velnor::bliss
