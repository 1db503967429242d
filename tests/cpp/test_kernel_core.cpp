// Unit tests of the kernel core: packed keys, the accumulator and the normal-ordering engine.
// Prints one line per failed check and exits with the number of failures.
#include "kernel/normal_order.hpp"
#include "check.hpp"
#include "kernel/packed_key.hpp"
#include "kernel/product.hpp"

#include <cmath>
#include <complex>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

using namespace brennic;
using cd = std::complex<double>;

static LadderString make(std::initializer_list<std::pair<int, int>> ops) {
    LadderString s{};
    int j = 0;
    for (auto [mode, action] : ops) {
        s[2 * j] = static_cast<std::int8_t>(mode);
        s[2 * j + 1] = static_cast<std::int8_t>(action);
        ++j;
    }
    return s;
}

static PackedKey key_of(std::initializer_list<std::pair<int, int>> ops) {
    return pack_key(make(ops), static_cast<int>(ops.size()));
}

static bool same_bits(double a, double b) { return std::signbit(a) == std::signbit(b) && (a == b || (a != a && b != b)); }

// Live entries of an accumulator, in output order.
static std::vector<std::pair<PackedKey, cd>> live(const OrderedAcc& acc) {
    std::vector<std::pair<PackedKey, cd>> out;
    for (const auto& e : acc.terms)
        if (!(e.second.real() == 0.0 && e.second.imag() == 0.0)) out.push_back(e);
    return out;
}

static void test_hash_and_equality() {
    PackedKeyHash h;
    PackedKeyEq eq;
    PackedKey k = key_of({{5, 1}, {3, 0}});
    CHECK(h(k) != h(key_of({{5, 1}, {3, 1}})) && h(PackedKey{}) != h(key_of({{0, 0}})));
    // Bytes after the payload neither hash nor compare.
    PackedKey dirty = k;
    dirty[5] = 7;
    dirty[48] = 255;
    CHECK(eq(k, dirty));
    CHECK(h(k) == h(dirty));
    CHECK(!eq(k, key_of({{5, 1}, {3, 1}})));
    CHECK(!eq(k, key_of({{5, 1}})));
    CHECK(!eq(PackedKey{}, key_of({{0, 0}})));
    // Every length, up to the full 24 operators (the tail word of the longest key ends at its
    // last byte): garbage after the payload never changes the hash.
    for (int n = 0; n <= kMaxOps; ++n) {
        LadderString s{};
        for (int j = 0; j < 2 * n; ++j) s[j] = static_cast<std::int8_t>((j * 37) % 128);
        PackedKey clean = pack_key(s, n), noisy = clean;
        for (int b = 1 + 2 * n; b < 49; ++b) noisy[b] = 0xab;
        CHECK(eq(clean, noisy) && h(clean) == h(noisy));
        if (n > 0) {
            PackedKey other = clean;
            other[2 * n] ^= 1;  // the last payload byte takes part
            CHECK(!eq(clean, other) && h(clean) != h(other));
        }
    }
}

static void test_accumulator() {
    const PackedKey x = key_of({{1, 1}}), y = key_of({{2, 1}}), z = key_of({{3, 1}});
    {
        OrderedAcc acc;
        acc.reserve(4);
        acc.add(x, 1.0);
        acc.add(x, -1.0);
        CHECK(live(acc).empty());
        CHECK(acc.index.empty());
        CHECK(acc.terms.empty());  // a retired last entry is dropped at once
    }
    {
        OrderedAcc acc;
        acc.add(x, 1e-9);
        CHECK(acc.terms.empty());
        acc.add(y, 1.0);
        acc.add(y, 1e-9);
        CHECK(acc.terms.size() == 1 && acc.terms[0].second == cd(1.000000001, 0.0));
    }
    {
        // A retired term that arrives again goes to the end.
        OrderedAcc acc;
        acc.add(x, 1.0);
        acc.add(y, 1.0);
        acc.add(x, -1.0);
        CHECK(acc.terms.size() == 2 && acc.index.size() == 1);  // x's slot stays, retired
        acc.add(z, 1.0);
        acc.add(x, 0.5);
        auto l = live(acc);
        CHECK(l.size() == 3);
        CHECK(PackedKeyEq{}(l[0].first, y) && PackedKeyEq{}(l[1].first, z) && PackedKeyEq{}(l[2].first, x));
        CHECK(l[2].second == cd(0.5, 0.0));
        CHECK(acc.index.size() == 3 && acc.position(x) == 3 && acc.position(y) == 1);
    }
    {
        // A sum of -0.0 + 0.0i is retired (and written back as exactly +0.0 + 0.0i).
        OrderedAcc acc;
        acc.add(x, cd(-1.0, 0.0));
        acc.add(x, cd(1.0, 0.0));
        CHECK(live(acc).empty());
        CHECK(!std::signbit(acc.terms[0].second.real()) && !std::signbit(acc.terms[0].second.imag()));
        // Near the threshold, the decision is hypot's.
        acc.add(y, cd(6e-9, 8e-9));  // |c| = 1e-8: recorded
        CHECK(live(acc).size() == 1);
        acc.add(y, cd(-6e-9, -7.99e-9));  // sum below 1e-8: retired
        CHECK(live(acc).empty());
        acc.add(z, cd(7.0710678e-9, 7.0710678e-9));  // just below 1e-8
        CHECK(live(acc).empty());
    }
    {
        const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
        OrderedAcc acc;
        acc.add(x, cd(nan, 0.0));  // magnitude not a number: not recorded
        CHECK(acc.terms.empty());
        acc.add(x, cd(inf, nan));  // hypot(inf, nan) is inf: recorded
        CHECK(acc.terms.size() == 1);
        acc.add(y, 1.0);
        acc.add(y, cd(nan, 0.0));  // a sum that is not a number stays live
        CHECK(live(acc).size() == 2);
    }
}

// The accumulator's rules, literally: a vector of entries and a map from live keys to positions.
struct ReferenceAcc {
    std::vector<std::pair<PackedKey, cd>> terms;
    std::map<PackedKey, std::size_t> index;
    void add(const PackedKey& k, cd c) {
        auto it = index.find(k);
        if (it != index.end()) {
            cd& v = terms[it->second].second;
            v = cd(v.real() + c.real(), v.imag() + c.imag());
            if (std::hypot(v.real(), v.imag()) < 1e-8) {
                v = cd(0.0, 0.0);
                index.erase(it);
            }
        } else if (std::hypot(c.real(), c.imag()) >= 1e-8) {
            index.emplace(k, terms.size());
            terms.emplace_back(k, c);
        }
    }
};

static void test_accumulator_against_reference() {
    std::mt19937_64 rng(7);
    std::vector<PackedKey> pool;
    for (int i = 0; i < 5000; ++i) {
        LadderString s{};
        const int n = static_cast<int>(rng() % 7);
        for (int j = 0; j < 2 * n; ++j) s[j] = static_cast<std::int8_t>(rng() % (j % 2 ? 2 : 128));
        pool.push_back(pack_key(s, n));
    }
    const cd values[] = {1.0, -1.0, 0.5, -0.5, 2.0, cd(0, 1), cd(0, -1), 1e-9, cd(0.3, -0.7)};
    for (int round = 0; round < 3; ++round) {
        OrderedAcc acc;
        acc.reserve(256);
        ReferenceAcc ref;
        const std::size_t span = round == 0 ? 40 : (round == 1 ? 800 : pool.size());
        for (int step = 0; step < 200000; ++step) {
            const PackedKey& k = pool[rng() % span];
            const cd c = values[rng() % 9];
            acc.add(k, c);
            ref.add(k, c);
        }
        auto a = live(acc);
        std::vector<std::pair<PackedKey, cd>> b;
        for (auto& e : ref.terms)
            if (!(e.second.real() == 0.0 && e.second.imag() == 0.0)) b.push_back(e);
        bool same = a.size() == b.size() && acc.index.size() == ref.index.size();
        for (std::size_t i = 0; same && i < a.size(); ++i)
            same = a[i].first == b[i].first && same_bits(a[i].second.real(), b[i].second.real()) &&
                   same_bits(a[i].second.imag(), b[i].second.imag());
        CHECK(same);
        for (auto& [k, pos] : ref.index) {
            const std::size_t p = acc.position(k);
            if (p == OrderedAcc::npos || !(acc.terms[p].first == k)) {
                CHECK(false);
                break;
            }
        }
    }
}

// The product of two terms through the factor summaries equals the engine on the concatenation.
static void test_products_against_engine() {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 20000; ++trial) {
        const int modes = 2 + static_cast<int>(rng() % 6);
        LadderString xs{}, ys{};
        const int nx = static_cast<int>(rng() % 7), ny = static_cast<int>(rng() % 7);
        for (int j = 0; j < nx; ++j) {
            xs[2 * j] = static_cast<std::int8_t>(rng() % modes);
            xs[2 * j + 1] = static_cast<std::int8_t>(rng() % 2);
        }
        for (int j = 0; j < ny; ++j) {
            ys[2 * j] = static_cast<std::int8_t>(rng() % modes);
            ys[2 * j + 1] = static_cast<std::int8_t>(rng() % 2);
        }
        Factor fx, fy;
        fx.set(xs, nx);
        fy.set(ys, ny);
        const cd p(std::ldexp(static_cast<double>(rng() % 2000) - 1000.0, -7), trial % 3 ? 0.0 : -0.25);
        const bool comm = trial % 2;
        OrderedAcc fast, slow;
        velnor::interrupt::Poller poll;
        product_accumulate(thread_work_stack(), fx, fy, p, comm, fast, poll);
        LadderString xy{}, yx{};
        std::memcpy(xy.data(), xs.data(), 2 * nx);
        std::memcpy(xy.data() + 2 * nx, ys.data(), 2 * ny);
        std::memcpy(yx.data(), ys.data(), 2 * ny);
        std::memcpy(yx.data() + 2 * ny, xs.data(), 2 * nx);
        normal_order_accumulate(xy, nx + ny, slow, p);
        if (comm) normal_order_accumulate(yx, nx + ny, slow, cd(-p.real(), -p.imag()));
        auto a = live(fast), b = live(slow);
        bool same = a.size() == b.size();
        for (std::size_t i = 0; same && i < a.size(); ++i)
            same = a[i].first == b[i].first && same_bits(a[i].second.real(), b[i].second.real()) &&
                   same_bits(a[i].second.imag(), b[i].second.imag());
        if (!same) {
            CHECK(same);
            break;
        }
    }
}

struct Term {
    std::vector<std::pair<int, int>> ops;
    cd coef;
};

static std::vector<Term> order(std::initializer_list<std::pair<int, int>> ops, cd c = 1.0) {
    OrderedAcc acc;
    normal_order_accumulate(make(ops), static_cast<int>(ops.size()), acc, c);
    std::vector<Term> out;
    for (auto& [k, v] : live(acc)) {
        Term t;
        for (int j = 0; j < k[0]; ++j) t.ops.emplace_back(static_cast<std::int8_t>(k[1 + 2 * j]), k[2 + 2 * j]);
        t.coef = v;
        out.push_back(t);
    }
    return out;
}

static bool is(const Term& t, std::vector<std::pair<int, int>> ops, cd c) {
    return t.ops == ops && same_bits(t.coef.real(), c.real()) && same_bits(t.coef.imag(), c.imag());
}

static void test_engine_examples() {
    auto r = order({});
    CHECK(r.size() == 1 && is(r[0], {}, 1.0));
    r = order({{0, 0}, {0, 1}});
    CHECK(r.size() == 2 && is(r[0], {{0, 1}, {0, 0}}, cd(-1.0, -0.0)) && is(r[1], {}, 1.0));
    r = order({{1, 0}, {2, 1}});
    CHECK(r.size() == 1 && is(r[0], {{2, 1}, {1, 0}}, cd(-1.0, -0.0)));
    r = order({{2, 1}, {1, 1}});
    CHECK(r.size() == 1 && is(r[0], {{2, 1}, {1, 1}}, 1.0));
    CHECK(order({{3, 1}, {3, 1}}).empty());
    CHECK(order({{3, 0}, {3, 0}}).empty());
    CHECK(order({{3, 1}, {2, 0}, {3, 1}}).empty());
    r = order({{2, 0}, {1, 1}, {2, 1}, {1, 0}});
    CHECK(r.size() == 2 && is(r[0], {{2, 1}, {1, 1}, {2, 0}, {1, 0}}, cd(-1.0, -0.0)) &&
          is(r[1], {{1, 1}, {1, 0}}, cd(-1.0, -0.0)));
    r = order({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    CHECK(r.size() == 4 && is(r[0], {{1, 1}, {0, 1}, {1, 0}, {0, 0}}, cd(-1.0, -0.0)) &&
          is(r[1], {{1, 1}, {1, 0}}, cd(-1.0, -0.0)) && is(r[2], {{0, 1}, {0, 0}}, cd(-1.0, -0.0)) &&
          is(r[3], {}, 1.0));
    r = order({{5, 0}});
    CHECK(r.size() == 1 && is(r[0], {{5, 0}}, 1.0));
    r = order({{127, 0}, {127, 1}}, cd(0.0, 2.0));
    CHECK(r.size() == 2 && is(r[0], {{127, 1}, {127, 0}}, cd(-0.0, -2.0)) && is(r[1], {}, cd(0.0, 2.0)));
}

static void test_work_stack_limits() {
    // Twelve annihilators followed by the twelve matching creators: the deepest contraction
    // tree a 24-operator string can grow.
    LadderString s{};
    for (int j = 0; j < 12; ++j) {
        s[2 * j] = static_cast<std::int8_t>(j);
        s[2 * j + 1] = 0;
        s[2 * (12 + j)] = static_cast<std::int8_t>(j);
        s[2 * (12 + j) + 1] = 1;
    }
    OrderedAcc acc;
    normal_order_accumulate(s, 24, acc, 1.0);
    CHECK(acc.terms.size() == 4096);  // every subset of the twelve contractions
    // With a small stack the same string stops with the internal error instead of losing terms.
    static WorkStack<4> small;
    OrderedAcc acc2;
    bool thrown = false;
    try {
        normal_order_accumulate(small, s, 24, acc2, 1.0);
    } catch (const WorkStackFull&) {
        thrown = true;
    }
    CHECK(thrown);
    // A stack of one entry cannot hold a single contraction; two entries can.
    static WorkStack<1> one;
    static WorkStack<2> two;
    OrderedAcc acc3, acc4;
    thrown = false;
    try {
        normal_order_accumulate(one, make({{0, 0}, {0, 1}}), 2, acc3, 1.0);
    } catch (const WorkStackFull&) {
        thrown = true;
    }
    CHECK(thrown);
    normal_order_accumulate(two, make({{0, 0}, {0, 1}}), 2, acc4, 1.0);
    CHECK(live(acc4).size() == 2);
    // Without contractions no stack entry is needed.
    OrderedAcc acc5;
    normal_order_accumulate(one, make({{1, 0}, {2, 1}, {3, 0}}), 3, acc5, 1.0);
    CHECK(live(acc5).size() == 1);
}

int main() {
    test_hash_and_equality();
    test_accumulator();
    test_accumulator_against_reference();
    test_engine_examples();
    test_work_stack_limits();
    test_products_against_engine();
    if (failures == 0) std::printf("all kernel core checks passed\n");
    return failures;
}
