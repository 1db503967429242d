#include "methods/nonhermitian_core.hpp"
#include "support/interrupt.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace velnor::nonhermitian {

namespace {

// All k-subsets of `items`, each listed in the order of `items`, subsets in lexicographic order.
template <class F>
void for_each_combination(const std::vector<int>& items, int k, F&& f) {
    const int n = static_cast<int>(items.size());
    if (k < 0 || k > n) return;
    std::vector<int> idx(k);
    for (int i = 0; i < k; ++i) idx[i] = i;
    while (true) {
        f(idx);
        int i = k - 1;
        while (i >= 0 && idx[i] == n - k + i) --i;
        if (i < 0) return;
        ++idx[i];
        for (int j = i + 1; j < k; ++j) idx[j] = idx[j - 1] + 1;
    }
}

// Sign of the permutation that sorts `modes` into descending order (distinct modes).
int sort_descending(std::vector<int>& modes) {
    int swaps = 0;
    for (std::size_t i = 1; i < modes.size(); ++i)  // insertion sort: counts transpositions
        for (std::size_t j = i; j > 0 && modes[j - 1] < modes[j]; --j) {
            std::swap(modes[j - 1], modes[j]);
            ++swaps;
        }
    return (swaps & 1) ? -1 : 1;
}

}  // namespace

std::vector<std::uint64_t> excitation_ordered_determinants(int n_spinorb, int n_elec) {
    std::vector<std::uint64_t> out;
    if (n_elec < 0 || n_elec > n_spinorb) return out;
    std::vector<int> occ, vir;
    for (int p = 0; p < n_spinorb; ++p) (p < n_elec ? occ : vir).push_back(p);
    std::uint64_t reference = 0;
    for (int p : occ) reference |= std::uint64_t{1} << p;
    for (int rank = 0; rank <= n_elec; ++rank)
        for_each_combination(occ, rank, [&](const std::vector<int>& holes) {
            std::uint64_t base = reference;
            for (int h : holes) base &= ~(std::uint64_t{1} << occ[h]);
            for_each_combination(vir, rank, [&](const std::vector<int>& parts) {
                std::uint64_t det = base;
                for (int q : parts) det |= std::uint64_t{1} << vir[q];
                out.push_back(det);
            });
        });
    return out;
}

Coo sector_matrix(const std::vector<sector::Term>& terms, const std::vector<std::uint64_t>& basis) {
    std::unordered_map<std::uint64_t, std::int64_t> index;
    index.reserve(basis.size() * 2);
    for (std::size_t i = 0; i < basis.size(); ++i) index.emplace(basis[i], static_cast<std::int64_t>(i));
    Coo m;
    for (const sector::Term& t : terms) {
        if (t.coeff == cplx(0.0, 0.0)) continue;
        for (std::size_t c = 0; c < basis.size(); ++c) {
            velnor::interrupt::poll();
            std::uint64_t det = basis[c];
            int sign = 1;
            if (!sector::apply(t.ops, det, sign)) continue;
            auto it = index.find(det);
            if (it == index.end()) continue;
            m.rows.push_back(it->second);
            m.cols.push_back(static_cast<std::int64_t>(c));
            m.vals.push_back(sign > 0 ? t.coeff : -t.coeff);
        }
    }
    return m;
}

std::vector<cplx> dense(const Coo& m, std::size_t dim) {
    std::vector<cplx> out(dim * dim, cplx(0.0, 0.0));
    for (std::size_t k = 0; k < m.vals.size(); ++k)
        out[static_cast<std::size_t>(m.rows[k]) * dim + static_cast<std::size_t>(m.cols[k])] += m.vals[k];
    return out;
}

double gershgorin_lower_bound(const Coo& m, std::size_t dim) {
    if (dim == 0) return 0.0;
    std::vector<double> centre(dim, 0.0), radius(dim, 0.0);
    for (std::size_t k = 0; k < m.vals.size(); ++k) {
        const auto r = static_cast<std::size_t>(m.rows[k]);
        if (m.rows[k] == m.cols[k])
            centre[r] += m.vals[k].real();
        else
            radius[r] += std::abs(m.vals[k]);
    }
    double lo = centre[0] - radius[0];
    for (std::size_t r = 1; r < dim; ++r) lo = std::min(lo, centre[r] - radius[r]);
    return lo;
}

std::optional<Signed> sorted_normal_form(const Ops& ops) {
    std::vector<int> cre, ann;
    for (const Ladder& l : ops) {
        if (l.action != 0 && l.action != 1) return std::nullopt;
        if (l.action) {
            if (!ann.empty()) return std::nullopt;  // a creator right of an annihilator
            cre.push_back(l.mode);
        } else {
            ann.push_back(l.mode);
        }
    }
    int sign = sort_descending(cre) * sort_descending(ann);
    if (std::adjacent_find(cre.begin(), cre.end()) != cre.end() ||
        std::adjacent_find(ann.begin(), ann.end()) != ann.end())
        return std::nullopt;  // a repeated mode: the term vanishes
    Signed out{{}, sign};
    out.ops.reserve(ops.size());
    for (int p : cre) out.ops.push_back({p, 1});
    for (int p : ann) out.ops.push_back({p, 0});
    return out;
}

Ops adjoint_key(const Ops& ops) {
    Ops out(ops.rbegin(), ops.rend());
    for (Ladder& l : out) l.action = 1 - l.action;
    return out;
}

}  // namespace velnor::nonhermitian
