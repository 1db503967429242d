"""TAMRIN once its rotations change nothing: K = 100 against K = 40 on examples/h2o_sto3g.in, one
process, backend "cpu".

On water/STO-3G, (4e, 4o), the greedy choice reaches its end at step 35: the same generator at
angle 0, the operator unchanged, at every later step.  K = 40 and K = 100 then give the same
energy, and the later steps are skipped (one RuntimeWarning says so).  The reference in the same
run is each K with every step computed: the same run with the flat truncation rule wrapped in a
plain Python function, a collaborator the module does not vouch for, so that no step is skipped.

Prints the best time of --repeat runs of each case (alternating), the ratio K=100 / K=40 (target at
most 1.2, met only when every case gives the same energy) with and without the skip, the energies
and the warnings each run gave.

    .venv/bin/python bench/bench_tamrin_unchanged.py [--repeat 3] [--quick]

--quick: one run of each case, K = 5 against K = 2 (no step is left unchanged that early).
"""
import os
import sys
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from pyscf import lib  # noqa: E402

import velnor.methods.tamrin as tm  # noqa: E402
from velnor.backends.corvath import Corvath  # noqa: E402
from velnor.core.hamiltonian import build_problem  # noqa: E402
from velnor.input.parser import parse_file  # noqa: E402
from common import parser  # noqa: E402


def run(problem, rem, k, computed=False):
    """(seconds, energy, warning texts) of TAMRIN with K = k; `computed`: no step skipped."""
    real = tm._l1_truncate
    if computed:
        tm._l1_truncate = lambda op, eps: real(op, eps)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t0 = time.perf_counter()
            result = tm.TAMRIN(dict(rem, n_generators=k)).run(problem, Corvath())
            seconds = time.perf_counter() - t0
    finally:
        tm._l1_truncate = real
    return seconds, result.energy, [str(w.message) for w in caught if w.category is RuntimeWarning]


def main():
    p = parser(__doc__.split("\n\n")[0])
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    lo, hi = (2, 5) if args.quick else (40, 100)
    if args.quick:
        args.repeat = 1
    lib.num_threads(1)
    calc = parse_file(os.path.join(ROOT, "examples", "h2o_sto3g.in"))
    problem = build_problem(calc)
    cases = {f"K={lo}": (lo, False), f"K={hi}": (hi, False), f"K={lo} computed": (lo, True),
             f"K={hi} computed": (hi, True)}
    best, last = {}, {}
    for _ in range(args.repeat):
        for name, (k, computed) in cases.items():
            seconds, energy, texts = run(problem, calc.rem, k, computed)
            best[name] = min(best.get(name, float("inf")), seconds)
            last[name] = (energy, texts)
    print("TAMRIN on examples/h2o_sto3g.in, backend cpu")
    print(f"{'case':<18}{'seconds':>10}{'energy':>20}  warnings")
    for name in cases:
        energy, texts = last[name]
        print(f"{name:<18}{best[name]:>10.3f}{energy:>20.10f}  {len(texts)}")
    # the skip is right only when it changes no energy
    same = len({energy for energy, _ in last.values()}) == 1
    ratio = best[f"K={hi}"] / best[f"K={lo}"]
    verdict = "NOT met (the energies differ)" if not same else "met" if ratio <= 1.2 else "NOT met"
    print(f"ratio K={hi} / K={lo}: {ratio:.2f}  (target <= 1.2: {verdict})")
    print(f"ratio K={hi} / K={lo}, every step computed: {best[f'K={hi} computed'] / best[f'K={lo} computed']:.2f}")
    print(f"energies equal to the last bit: {same}")
    for text in last[f"K={hi}"][1]:
        print(f"warning: {text}")


if __name__ == "__main__":
    main()
