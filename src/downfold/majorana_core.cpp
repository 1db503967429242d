#include "downfold/majorana_core.hpp"

namespace velnor::majorana {

namespace {

// A small sum of ladder strings in insertion order (a term's normal-ordered form).
using SmallSum = std::vector<std::pair<LadderString, Complex>>;

// `sum[key] = sum.get(key, 0) + c`, then the entry goes when its modulus is below 1e-8.
void add_small(SmallSum& sum, const LadderString& key, Complex c) {
    auto it = std::find_if(sum.begin(), sum.end(), [&](const auto& e) { return e.first == key; });
    if (it == sum.end()) {
        sum.emplace_back(key, from_zero(c));
        it = sum.end() - 1;
    } else {
        it->second = it->second + c;
    }
    if (modulus(it->second) < 1e-8) sum.erase(it);
}

template <class Map>
void add_hashed(Map& sum, const LadderString& key, Complex c) {
    auto [idx, fresh] = sum.emplace(key, Complex{});
    Complex& v = sum.at(idx).value;
    v = fresh ? from_zero(c) : v + c;
    if (modulus(v) < 1e-8) sum.erase(idx);
}

constexpr Complex kMinusOne{-1.0, 0.0};

// Normal order of one ladder string with its coefficient: insertion by adjacent swaps, each
// position moved leftwards with the scan going on to the left end; a contraction is normal-
// ordered at once and added to the result; a repeated operator ends the string (what was added
// so far is kept).
SmallSum normal_order_string(LadderString term, Complex coef, velnor::interrupt::Poller& poll) {
    SmallSum ordered;
    for (std::size_t i = 1; i < term.size(); ++i) {
        for (std::size_t j = i; j > 0; --j) {
            const std::uint64_t right = term[j], left = term[j - 1];
            const bool right_create = right & 1, left_create = left & 1;
            if (right_create && !left_create) {
                term[j - 1] = right;
                term[j] = left;
                coef = coef * kMinusOne;
                if ((right >> 1) == (left >> 1)) {
                    LadderString contracted;
                    contracted.reserve(term.size() - 2);
                    contracted.insert(contracted.end(), term.begin(), term.begin() + static_cast<std::ptrdiff_t>(j - 1));
                    contracted.insert(contracted.end(), term.begin() + static_cast<std::ptrdiff_t>(j + 1), term.end());
                    poll(term.size());
                    SmallSum child = normal_order_string(std::move(contracted), kMinusOne * coef, poll);
                    for (const auto& [t, v] : child) add_small(ordered, t, v);
                }
            } else if (right_create == left_create) {
                if ((right >> 1) == (left >> 1)) return ordered;
                if ((right >> 1) > (left >> 1)) {
                    term[j - 1] = right;
                    term[j] = left;
                    coef = coef * kMinusOne;
                }
            }
        }
    }
    add_small(ordered, term, coef);
    return ordered;
}

}  // namespace

void FermionConverter::add_monomial(const std::vector<std::uint64_t>& modes, Complex coef) {
    // Every string of the monomial has the coefficient's modulus; the first one added checks it.
    (void)modulus(coef);
    if (modes.size() % 2) return;  // odd strings never conserve the particle number
    modes_ = &modes;
    scratch_.assign(modes.size(), 0);
    generate(0, coef, 0);
    modes_ = nullptr;
}

// Strings in the order of the multiplied-out product (the creation operator first at every
// factor, the first factor varying slowest), only those that can still end balanced.
void FermionConverter::generate(std::size_t i, Complex c, long balance) {
    const std::vector<std::uint64_t>& modes = *modes_;
    const std::size_t k = modes.size();
    if (i == k) {
        // A monomial of k modes has up to C(k, k/2) strings: a large one runs for a long time.
        poll_();
        add_hashed(strings_, scratch_, c);
        return;
    }
    const long left_after = static_cast<long>(k - i - 1);
    const std::uint64_t m = modes[i];
    const std::uint64_t p = m >> 1;
    const bool odd = m & 1;
    if (balance + 1 <= left_after) {
        scratch_[i] = (p << 1) | 1;
        generate(i + 1, c * (odd ? Complex{0.0, 1.0} : Complex{1.0, 0.0}), balance + 1);
    }
    if (1 - balance <= left_after) {
        scratch_[i] = p << 1;
        generate(i + 1, c * (odd ? Complex{0.0, -1.0} : Complex{1.0, 0.0}), balance - 1);
    }
}

std::vector<std::pair<LadderString, Complex>> FermionConverter::finish() const {
    StringMap total;
    velnor::interrupt::Poller poll;
    for (const auto& e : strings_.entries()) {
        if (!e.alive) continue;
        SmallSum ordered = normal_order_string(e.key, e.value, poll);
        poll(ordered.size() + 1);
        for (const auto& [t, v] : ordered) add_hashed(total, t, v);
    }
    std::vector<std::pair<LadderString, Complex>> out;
    if (!total.empty())
        velnor::memory::before_growth(total.size(), static_cast<double>(total.size()) *
                                                        (sizeof(out[0]) + heap_bytes(total.entries().back().key)));
    out.reserve(total.size());
    for (const auto& e : total.entries()) {
        if (!e.alive) continue;
        std::size_t creators = 0;
        for (std::uint64_t op : e.key) creators += op & 1;
        if (2 * creators != e.key.size()) continue;
        if (!(modulus(e.value) > 1e-12)) continue;
        out.emplace_back(e.key, e.value);
    }
    return out;
}

}  // namespace velnor::majorana
