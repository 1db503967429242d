"""Long rotations and the angle search of a generator without closed form, each backend against the
reference backend ("openfermion") on the same operators in the same process.  Prints a table of
times and ratios (reference / backend); not a test.

    .venv/bin/python bench/bench_rotation.py [--quick]

Rotations at large theta * ||G|| take as many pieces as their series need (at least |theta| and
|theta| ||G||), so their time grows with the angle; the table shows what a long rotation costs on
each backend.  The angle search of a generator that is no cubic involution (a double excitation
scaled by 1/2 or 2, a hopping of all pairs) is the host backends' search on every backend.
"""
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests")]

from common import parser, timed  # noqa: E402
from helpers import HostDravik, anti, hermitian_operator  # noqa: E402
from velnor.backends.corvath import Corvath  # noqa: E402
from velnor.backends.halvery import Halvery  # noqa: E402


def row(name, times, ref):
    cells = "".join(f"{t * 1e3:12.1f} ms {ref / t:8.1f}x" for t in times)
    print(f"{name:40s} {ref * 1e3:12.1f} ms{cells}")


def main():
    args = parser(__doc__.splitlines()[0] + "  --quick: the first case of each table, each call once.").parse_args()
    quick = args.quick
    ref, cpu, gpu = Halvery(), Corvath(), HostDravik()
    double = anti({((3, 1), (2, 1), (1, 0), (0, 0)): 1.0})
    small_hop = anti({((1, 1), (0, 0)): 0.02, ((3, 1), (2, 0)): 0.015, ((2, 1), (0, 0)): 0.01j})
    wide_hop = anti({((p, 1), (q, 0)): 0.45 + 0.1 * p - 0.2 * q for p in range(4) for q in range(p)})
    h4 = ref.normal_order(hermitian_operator(4, 5))
    h6 = ref.normal_order(hermitian_operator(6, 13))
    print(f"{'case':40s} {'reference':>15s} {'cpu':>15s} {'ratio':>9s} {'gpu (NumPy)':>15s} {'ratio':>9s}")

    print("rotate_single")
    for name, gen, theta in [("small hop, theta 1", small_hop, 1.0), ("small hop, theta 60", small_hop, 60.0),
                             ("wide hop, theta 1", wide_hop, 1.0), ("wide hop, theta 20", wide_hop, 20.0)
                             ][:1 if quick else None]:
        t_ref, _ = timed(lambda: ref.rotate_single(h4, gen, theta, max_body=None))
        times = [timed(lambda b=b: b.rotate_single(h4, gen, theta, max_body=None))[0] for b in (cpu, gpu)]
        row(name, times, t_ref)

    print("optimal_theta (no closed form)")
    occ = [0, 1, 4]
    for name, gen in [("double x 0.5", {t: 0.5 * c for t, c in double.items()}),
                      ("double x 2", {t: 2.0 * c for t, c in double.items()}),
                      ("hopping of all pairs", anti({((p, 1), (q, 0)): 0.3 for p in range(6) for q in range(p)}))
                      ][:1 if quick else None]:
        t_ref, _ = timed(ref.optimal_theta, h6, gen, occ, 3)
        times = [timed(b.optimal_theta, h6, gen, occ, 3, repeat=1 if quick else 3)[0] for b in (cpu, gpu)]
        row(name, times, t_ref)


if __name__ == "__main__":
    main()
