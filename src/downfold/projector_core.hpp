// Projection of ladder-operator terms onto the active space.
//
// Every core and virtual spin-orbital is frozen at its occupation in the reference determinant.
// The operators a term holds on one external spin-orbital are gathered into one block (each
// exchange with an operator of another spin-orbital costs a sign); a block with an odd number of
// operators, or one that does not return the spin-orbital to its reference occupation, makes
// the term vanish, and otherwise it is the number 1.  What remains acts on the active window,
// renumbered from 0, and is brought into normal order.
#pragma once

#include "support/ladder.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velnor::projection {

using velnor::cplx;
using velnor::Ladder;
using velnor::Ops;

// Normal order of c * ops: creators left of annihilators, modes descending within each group.
// `emit` receives every resulting term with its coefficient.
void normal_order(Ops ops, cplx c, const std::function<void(const Ops&, cplx)>& emit);

struct Window {
    int active_lo;  // first active spin-orbital (2 * n_core)
    int active_hi;  // one past the last active spin-orbital (2 * (n_core + n_act))
};

// The active part of c * ops with the external spin-orbitals frozen (`occupied(p)` gives the
// reference occupation of spin-orbital p), renumbered from 0, normal-ordered, sent to `emit`.
void project_term(const Ops& ops, cplx c, const Window& w, const std::function<bool(int)>& occupied,
                  const std::function<void(const Ops&, cplx)>& emit);

// <Phi| c * ops |Phi>, Phi the determinant in which spin-orbital p is filled when occupied(p): the
// projection onto an empty window, every spin-orbital frozen.  The value carries the sign of
// gathering each spin-orbital's operators, so a normal-ordered diagonal k-body term counts
// (-1)^(k(k-1)/2) c: c a+_p a+_q a_p a_q on occupied p, q is -c.  This is the exact value, the
// one a state-vector evaluation gives; `ops` need not be in normal order.
cplx reference_value(const Ops& ops, cplx c, const std::function<bool(int)>& occupied);

// Insertion-ordered sum of terms.
class TermSum {
public:
    void add(const Ops& ops, cplx c);
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [ops, c] : entries_) f(ops, c);
    }

private:
    static std::string key_of(const Ops& ops);
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::pair<Ops, cplx>> entries_;
};

}  // namespace velnor::projection
