// Unit tests of the backend contract's constants: 1/n! rounded once, 0.0 beyond 170.
// Prints one line per failed check and exits with the number of failures; with the argument
// "table" it prints n and 1/n! (hex float) per line instead, for comparison with the interpreter.
#include "backends/contract_core.hpp"
#include "check.hpp"

#include <cmath>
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
    return failures;
}
