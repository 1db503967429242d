// A figure as messages print it, by the report's rule (velnor.figures.figure_text): `decimals`
// decimals, never a negative zero, and a value that is not zero but would print as zeros in
// scientific notation, so that it shows (with `tiny` false it prints as zero).
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velnor {

inline std::string figure_text(double value, int decimals, bool tiny = true) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    if (std::isfinite(value) && std::strtod(buf, nullptr) == 0.0) {
        if (tiny && value != 0.0)
            std::snprintf(buf, sizeof buf, "%.3e", value);
        else
            std::snprintf(buf, sizeof buf, "%.*f", decimals, 0.0);
    }
    return buf;
}

// The same with its sign always written ("%+" in printf's words), a zero as "+0...".
inline std::string signed_figure_text(double value, int decimals) {
    std::string text = figure_text(value, decimals);
    return text[0] == '-' ? text : "+" + text;
}

}  // namespace velnor
