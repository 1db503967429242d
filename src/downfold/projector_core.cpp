#include "downfold/projector_core.hpp"

#include <algorithm>
#include <map>

namespace velnor::projection {

void normal_order(Ops ops, cplx c, const std::function<void(const Ops&, cplx)>& emit) {
    const std::size_t n = ops.size();
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j > 0; --j) {
            Ladder& left = ops[j - 1];
            Ladder& right = ops[j];
            if (right.action == 1 && left.action == 0) {
                bool same = right.mode == left.mode;
                std::swap(left, right);
                c = -c;
                if (same) {
                    // a_p a_p^dagger = 1 - a_p^dagger a_p: the contracted string keeps the
                    // coefficient the pair had before the exchange.
                    Ops shorter;
                    shorter.reserve(n - 2);
                    for (std::size_t k = 0; k < n; ++k)
                        if (k != j - 1 && k != j) shorter.push_back(ops[k]);
                    normal_order(std::move(shorter), -c, emit);
                }
            } else if (right.action == left.action) {
                if (right.mode == left.mode) return;  // a_p a_p = 0
                if (right.mode > left.mode) {
                    std::swap(left, right);
                    c = -c;
                }
            }
        }
    }
    emit(ops, c);
}

void project_term(const Ops& ops, cplx c, const Window& w, const std::function<bool(int)>& occupied,
                  const std::function<void(const Ops&, cplx)>& emit) {
    const std::size_t n = ops.size();
    // Sort key of every operator: active ones first, in their order; then the external ones
    // grouped by spin-orbital, each group keeping its order.  The sign of that rearrangement is
    // the parity of its inversions.
    auto is_active = [&](int mode) { return mode >= w.active_lo && mode < w.active_hi; };
    std::map<int, std::vector<int>> blocks;  // external spin-orbital -> actions, in order
    Ops active;
    int inversions = 0;
    for (std::size_t a = 0; a < n; ++a) {
        if (is_active(ops[a].mode)) {
            active.push_back({ops[a].mode - w.active_lo, ops[a].action});
        } else {
            blocks[ops[a].mode].push_back(ops[a].action);
        }
        for (std::size_t b = a + 1; b < n; ++b) {
            // Does operator a end up after operator b?
            bool act_a = is_active(ops[a].mode), act_b = is_active(ops[b].mode);
            bool after = false;
            if (!act_a && act_b) after = true;
            else if (!act_a && !act_b && ops[a].mode > ops[b].mode) after = true;
            if (after) ++inversions;
        }
    }
    for (const auto& [mode, actions] : blocks) {
        // Act with the block (rightmost first) on the reference occupation; the block survives
        // only when every step is allowed and the occupation comes back to where it started.
        bool start = occupied(mode), occ = start;
        for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
            if (*it == 1) {
                if (occ) return;
                occ = true;
            } else {
                if (!occ) return;
                occ = false;
            }
        }
        if (occ != start) return;
    }
    if (inversions & 1) c = -c;
    normal_order(std::move(active), c, emit);
}

cplx reference_value(const Ops& ops, cplx c, const std::function<bool(int)>& occupied) {
    cplx value = 0.0;
    project_term(ops, c, Window{0, 0}, occupied, [&](const Ops&, cplx v) { value += v; });
    return value;
}

std::string TermSum::key_of(const Ops& ops) {
    std::string key;
    key.reserve(ops.size() * 2 * sizeof(int));
    for (const Ladder& l : ops) {
        key.append(reinterpret_cast<const char*>(&l.mode), sizeof(int));
        key.push_back(static_cast<char>(l.action));
    }
    return key;
}

void TermSum::add(const Ops& ops, cplx c) {
    auto [it, inserted] = index_.emplace(key_of(ops), entries_.size());
    if (inserted)
        entries_.emplace_back(ops, c);
    else
        entries_[it->second].second += c;
}

}  // namespace velnor::projection
