// Unit tests of the angle search without the Fock space: the coarse grid, and the angle found on
// the two-determinant route and on the general (Taylor) route against the minimum of the line
// energy in closed form.
#include "backends/corvath_angle.hpp"

#include "check.hpp"

#include <cmath>
#include <vector>

using namespace velnor::angle;

namespace {

LadderTerm term(std::vector<int> modes, std::vector<int> create, double c) {
    LadderTerm t;
    t.n = static_cast<int>(modes.size());
    for (int k = 0; k < t.n; ++k) {
        t.mode[k] = static_cast<std::uint8_t>(modes[k]);
        t.create[k] = static_cast<std::uint8_t>(create[k]);
    }
    t.c = c;
    return t;
}

// One electron on spin-orbitals 0 .. 2, reference |0>: G = sum_k w_k (a+_k a_0 - a+_0 a_k) with
// |w| = 1 turns the reference as psi = cos(theta) |0> + sin(theta) u, u = sum_k w_k |k>.  With
// H = sum h[p,q] a+_p a_q the line energy is A + B cos(2 theta) + C sin(2 theta), smallest at
// 2 theta = atan2(-C, -B), the one minimum in [-pi/2, pi/2].
double expected_theta(const double (&h)[3][3], const double (&w)[3]) {
    double huu = 0.0, hu0 = 0.0;
    for (int p = 1; p < 3; ++p) {
        hu0 += w[p] * h[p][0];
        for (int q = 1; q < 3; ++q) huu += w[p] * h[p][q] * w[q];
    }
    const double b = 0.5 * (h[0][0] - huu), c = hu0;
    return 0.5 * std::atan2(-c, -b);
}

double search(const double (&h)[3][3], const double (&w)[3]) {
    std::vector<LadderTerm> ht, gt;
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q)
            if (h[p][q] != 0.0) ht.push_back(term({p, q}, {1, 0}, h[p][q]));
    for (int k = 1; k < 3; ++k)
        if (w[k] != 0.0) {
            gt.push_back(term({k, 0}, {1, 0}, w[k]));
            gt.push_back(term({0, k}, {1, 0}, -w[k]));
        }
    return optimal_theta(ht, gt, Det{1}, 100);
}

}  // namespace

int main() {
    // 21 angles from -pi/2 to pi/2, equally spaced, both ends exact.
    double grid[21];
    scan_grid(grid);
    CHECK(grid[0] == -M_PI / 2 && grid[20] == M_PI / 2);
    for (int i = 1; i < 21; ++i) CHECK(std::fabs(grid[i] - grid[i - 1] - M_PI / 20) < 1e-15);

    const double h[3][3] = {{-1.0, 0.3, -0.2}, {0.3, 0.5, 0.1}, {-0.2, 0.1, 0.8}};
    // G couples the reference to one determinant: the rotation route.
    const double single[3] = {0.0, 1.0, 0.0};
    CHECK(std::fabs(search(h, single) - expected_theta(h, single)) < 1e-6);
    // G couples it to two: the Taylor route.
    const double pair[3] = {0.0, 0.6, 0.8};
    CHECK(std::fabs(search(h, pair) - expected_theta(h, pair)) < 1e-6);

    // A space over the limit is refused.
    bool refused = false;
    try {
        std::vector<LadderTerm> gt = {term({1, 0}, {1, 0}, 0.6), term({0, 1}, {1, 0}, -0.6),
                                      term({2, 0}, {1, 0}, 0.8), term({0, 2}, {1, 0}, -0.8)};
        optimal_theta({}, gt, Det{1}, 2);
    } catch (const SpaceTooLarge&) {
        refused = true;
    }
    CHECK(refused);
    return failures;
}
