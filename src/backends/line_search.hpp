// The host backends' line search of the rotation angle, with the energy left to the caller.
// Plain C++: no interpreter headers.
//
// E(theta) on 21 equally spaced angles from -pi/2 to pi/2 (as NumPy's linspace forms them); the
// first smallest value picks the bracket of one grid step on either side (a not-a-number value
// wins at once, as in NumPy's argmin); 30 golden-section steps refine it, E(x1) < E(x2) moving
// the upper end and anything else the lower one, both energies evaluated anew in every step; the
// result is the bracket's midpoint.
#pragma once

#include <cmath>
#include <numbers>

namespace velnor::angle {

inline constexpr int kGridPoints = 21;
inline constexpr int kGoldenSteps = 30;

// The angles of the coarse scan.
inline void scan_grid(double (&grid)[kGridPoints]) {
    const double start = -std::numbers::pi / 2, stop = std::numbers::pi / 2;
    const double step = (stop - start) / (kGridPoints - 1);
    for (int i = 0; i < kGridPoints; ++i) grid[i] = static_cast<double>(i) * step + start;
    grid[kGridPoints - 1] = stop;
}

// The first smallest value of the scan, seen in grid order; a not-a-number value wins at once and
// keeps the place, as in NumPy's argmin.
struct FirstMin {
    int best = 0;
    double value = 0.0;
    // Takes the value of grid point i; true when point i becomes the best so far.
    bool see(int i, double v) {
        if (i > 0 && std::isnan(value)) return false;
        if (i == 0 || v < value || std::isnan(v)) {
            best = i;
            value = v;
            return true;
        }
        return false;
    }
};

// The angle of the search; `energy(theta)` returns E(theta) as a double.  The energies are asked
// for in a fixed order: the 21 grid angles ascending, then x1 and x2 of every golden-section step.
template <class Energy>
double line_search(Energy&& energy) {
    double grid[kGridPoints];
    scan_grid(grid);
    FirstMin scan;
    for (int i = 0; i < kGridPoints; ++i) scan.see(i, energy(grid[i]));
    const double t0 = grid[scan.best];
    const double step = grid[1] - grid[0];
    double lo = t0 - step, hi = t0 + step;
    const double gr = (std::sqrt(5.0) - 1) / 2;
    for (int k = 0; k < kGoldenSteps; ++k) {
        const double x1 = hi - gr * (hi - lo);
        const double x2 = lo + gr * (hi - lo);
        const double e1 = energy(x1);
        const double e2 = energy(x2);
        if (e1 < e2)
            hi = x2;
        else
            lo = x1;
    }
    return 0.5 * (lo + hi);
}

}  // namespace velnor::angle
