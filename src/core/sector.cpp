#include "core/sector.hpp"
#include "support/interrupt.hpp"

#include <algorithm>

namespace velnor::sector {

namespace {

// The k-subsets of n spin-orbitals, ascending as integers.  The lexicographic order of index sets
// over the positions n-1, ..., 0 lists the masks in descending integer order (the highest bit in
// which two masks differ decides both), so the listing is that order reversed.
std::vector<std::uint64_t> combinations(int n, int k) {
    std::vector<int> positions(std::max(n, 0));
    for (int i = 0; i < n; ++i) positions[i] = n - 1 - i;
    std::vector<std::uint64_t> out;
    velnor::interrupt::Poller poll;
    for_each_subset(positions, k, [&](std::uint64_t mask) {
        poll();
        out.push_back(mask);
    });
    std::reverse(out.begin(), out.end());
    return out;
}

// Spread the bits of a k-bit pattern onto every second position starting at `offset`.
std::uint64_t spread(std::uint64_t bits, int offset) {
    std::uint64_t out = 0;
    for (int i = 0; bits; ++i, bits >>= 1)
        if (bits & 1) out |= std::uint64_t{1} << (2 * i + offset);
    return out;
}

}  // namespace

std::vector<std::uint64_t> excitation_ordered_determinants(int n_spinorb, int n_elec) {
    std::vector<std::uint64_t> out;
    for_each_in_excitation_order(n_spinorb, n_elec, [&](std::uint64_t det) { out.push_back(det); });
    return out;
}

std::vector<std::uint64_t> all_determinants(int n_spinorb, int n_elec) { return combinations(n_spinorb, n_elec); }

std::vector<std::uint64_t> spin_determinants(int n_spinorb, int n_alpha, int n_beta) {
    int n_even = (n_spinorb + 1) / 2, n_odd = n_spinorb / 2;
    std::vector<std::uint64_t> alpha = combinations(n_even, n_alpha), beta = combinations(n_odd, n_beta);
    std::vector<std::uint64_t> out;
    out.reserve(alpha.size() * beta.size());
    velnor::interrupt::Poller poll;
    for (std::uint64_t a : alpha) {
        poll(beta.size() + 1);
        for (std::uint64_t b : beta) out.push_back(spread(a, 0) | spread(b, 1));
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// Whether a string is zero as an operator: some mode meets the same action twice with no other
// action of that mode between (a_p X a_p with X free of mode p is -a_p a_p X = 0).  Such strings
// are dropped as soon as they arise, so that a string with repeated operators, (a_0 a+_0)^12 say,
// takes its few surviving contractions and not the exponential tree of exchanges that vanish.
bool vanishes(const Ops& ops) {
    for (std::size_t i = 0; i < ops.size(); ++i)
        for (std::size_t j = i + 1; j < ops.size(); ++j)
            if (ops[j].mode == ops[i].mode) {
                if (ops[j].action == ops[i].action) return true;
                break;
            }
    return false;
}

void order_into(Ops ops, cplx c, std::vector<std::pair<Ops, cplx>>& out, velnor::interrupt::Poller& poll) {
    poll(ops.size() + 1);
    for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
        if (ops[i].action == 0 && ops[i + 1].action == 1) {
            if (ops[i].mode == ops[i + 1].mode) {
                Ops rest;
                for (std::size_t j = 0; j < ops.size(); ++j)
                    if (j != i && j != i + 1) rest.push_back(ops[j]);
                if (!vanishes(rest)) order_into(std::move(rest), c, out, poll);
            }
            std::swap(ops[i], ops[i + 1]);
            if (!vanishes(ops)) order_into(std::move(ops), -c, out, poll);
            return;
        }
    }
    out.emplace_back(std::move(ops), c);
}

}  // namespace

void normal_order(Ops ops, cplx c, std::vector<std::pair<Ops, cplx>>& out, velnor::interrupt::Poller& poll) {
    if (!vanishes(ops)) order_into(std::move(ops), c, out, poll);
}

bool conserves_sz(const std::vector<Term>& terms) {
    for (const Term& t : terms) {
        int balance = 0;
        for (const Ladder& l : t.ops) balance += (l.mode % 2 == 0 ? 1 : -1) * (l.action ? 1 : -1);
        if (balance != 0) return false;
    }
    return true;
}

}  // namespace velnor::sector
