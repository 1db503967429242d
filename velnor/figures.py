"""How a figure prints, in the report, its warnings and the progress lines: at a fixed number of
decimals, never as a negative zero, and never as zeros where it is not zero.  It lives apart from
`velnor.report` so that the solvers' warnings, which the report reads, print by the same rule.
(The compiled modules follow it in src/support/figure_text.hpp.)"""

import math


def figure_text(value, decimals=10, tiny=True):
    """`value` at `decimals` decimals, never as a negative zero.  A value that is not zero but
    would print as zeros (a residual of 1.7e-11 at ten decimals) is printed in scientific
    notation so that it shows; with `tiny` false it prints as zero (an <S^2> of 1e-17 is a
    singlet's rounding, not a figure)."""
    text = f"{value:.{decimals}f}"
    if math.isfinite(value) and float(text) == 0.0:
        return f"{value:.3e}" if tiny and value != 0.0 else f"{0.0:.{decimals}f}"
    return text
