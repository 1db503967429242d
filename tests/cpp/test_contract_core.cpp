// Unit tests of the backend contract's core: 1/n! rounded once, 0.0 beyond 170; the pieces of a
// sub-stepped rotation; the norm bound of a generator.
// Prints one line per failed check and exits with the number of failures; with the argument
// "table" it prints n and 1/n! (hex float) per line instead, for comparison with the interpreter.
#include "backends/contract_core.hpp"
#include "check.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <cstdio>
#include <cstring>

using namespace velnor::contract;

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "table") == 0) {
        for (long long n = 0; n <= kMaxFactorial + 2; ++n) std::printf("%lld %a\n", n, inverse_factorial(n));
        return 0;
    }
    // Small factorials are exact integers: their reciprocal is one correctly rounded division.
    double f = 1.0;
    for (long long n = 1; n <= 18; ++n) {
        f *= static_cast<double>(n);
        CHECK(inverse_factorial(n) == 1.0 / f);
    }
    CHECK(inverse_factorial(0) == 1.0);
    CHECK(inverse_factorial(-3) == 1.0);
    CHECK(inverse_factorial(kMaxFactorial) > 0.0);
    CHECK(inverse_factorial(kMaxFactorial + 1) == 0.0);
    CHECK(inverse_factorial(1LL << 40) == 0.0);
    for (long long n = 2; n <= kMaxFactorial; ++n) CHECK(inverse_factorial(n) < inverse_factorial(n - 1));
    // The series constants keep the order the contract relies on.
    CHECK(kOrderStop < kSubstepKeep && kSubstepKeep < kCut && kCut < kRealColsCut);
    CHECK(kMaxOrders == 23 && kDefaultSubsteps == 16);

    // The asked count stays wherever its pieces lie within reach, whatever its size.
    CHECK(rotation_substeps(1.6, 1.0, 16) == 16);
    CHECK(rotation_substeps(16.0, 1.0, 16) == 16);
    CHECK(rotation_substeps(-0.6, 1.0, 1) == 1);
    CHECK(rotation_substeps(0.8, 0.2, 1) == 1);
    CHECK(rotation_substeps(0.0, 1e300, 3) == 3);
    CHECK(rotation_substeps(0.3, 1.0, 1LL << 40) == (1LL << 40));
    // Otherwise the least count whose pieces do: at most 1 / norm, and at most 1 for a small norm.
    CHECK(rotation_substeps(16.5, 1.0, 16) == 17);
    CHECK(rotation_substeps(-1e3, 2.5, 16) == 2500);
    CHECK(rotation_substeps(1.0, 3.5, 1) == 4);
    CHECK(rotation_substeps(1e3, 0.0, 16) == 16);   // an empty generator has no series
    CHECK(rotation_substeps(1e3, 1e-300, 16) == 1000);
    CHECK(rotation_substeps(60.0, 0.05, 16) == 60);
    for (double theta : {0.7, 13.0, 123.456, 9999.5})
        for (double norm : {0.3, 1.0, 2.7}) {
            const double scale = norm > 1.0 ? norm : 1.0;
            const long long n = rotation_substeps(theta, norm, 1);
            CHECK(n >= 1 && std::fabs(theta / static_cast<double>(n)) * scale <= kPieceReach);
            CHECK(n == 1 || std::fabs(theta / static_cast<double>(n - 1)) * scale > kPieceReach);
        }
    // No count reaches an angle beyond kMaxSubsteps pieces, nor an infinite or undefined norm.
    CHECK(rotation_substeps(1e6, 1.0, 16) == kMaxSubsteps);
    CHECK(rotation_substeps(1e6 + 10, 1.0, 16) == 0);
    CHECK(rotation_substeps(1e300, 1e300, 16) == 0);
    CHECK(rotation_substeps(1.0, INFINITY, 16) == 0);
    CHECK(rotation_substeps(1.0, NAN, 16) == 0);

    // The norm bound: |c| for an excitation c tau - c* tau^dagger of any phase, single or double;
    // products of one operator add, a product and its adjoint pair up, the rest adds as it is.
    auto sets = [](std::initializer_list<int> create, std::initializer_list<int> annihilate, double m) {
        SetTerm t;
        for (int p : create) t.create |= static_cast<unsigned __int128>(1) << p;
        for (int p : annihilate) t.annihilate |= static_cast<unsigned __int128>(1) << p;
        t.magnitude = m;
        return t;
    };
    CHECK(norm_bound({sets({1}, {0}, 1.0), sets({0}, {1}, 1.0)}, 0.0) == 1.0);
    CHECK(norm_bound({sets({3, 2}, {1, 0}, 0.5), sets({1, 0}, {3, 2}, 0.5)}, 0.0) == 0.5);
    CHECK(norm_bound({sets({100, 2}, {70, 0}, 0.5), sets({70, 0}, {100, 2}, 0.25)}, 0.0) == 0.5);
    CHECK(norm_bound({sets({1}, {0}, 0.25), sets({1}, {0}, 0.5), sets({0}, {1}, 0.5)}, 0.0) == 0.75);
    CHECK(norm_bound({sets({1}, {0}, 0.5)}, 0.0) == 0.5);
    CHECK(norm_bound({sets({4}, {4}, 2.0), sets({2, 1}, {2, 1}, 1.0)}, 0.0) == 3.0);
    CHECK(norm_bound({sets({1}, {0}, 1.0), sets({0}, {1}, 1.0), sets({2}, {0}, 0.5), sets({0}, {2}, 0.5)}, 0.25) ==
          1.75);
    CHECK(norm_bound({}, 0.0) == 0.0);
    return failures;
}
