"""The GPU backend's array algorithm on the host: TAMRIN steps on "openfermion", "cpu" and the GPU
backend run on NumPy arrays (a subclass whose array module is NumPy), same problems, one process.

No device is needed and none is measured: the figure is the cost of the Majorana-array algorithm
(expansion, batched products and merges, closed-form rotation, closed-form angle search) with NumPy
standing in for CuPy, against the two host backends on the same steps.  Energies of the three runs
are printed side by side (the GPU backend ranks and scores with exact reference values, the host
backends with their own rule, so the runs may pick different generators).

    .venv/bin/python bench/bench_dravik_tamrin.py [--generators K] [--only lih|h2o] [--quick]

--quick: H2 (bench_tamrin's quick molecule) with one generator.
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "bench"), ROOT, os.path.join(ROOT, "tests")]

from pyscf import lib  # noqa: E402

import bench_tamrin as bt  # noqa: E402
from common import parser  # noqa: E402
from helpers import HostDravik  # noqa: E402


def main():
    p = parser(__doc__.split("\n\n")[0])
    p.add_argument("--generators", type=int, default=4)
    p.add_argument("--only", choices=sorted(bt.MOLECULES))
    args = p.parse_args()
    if args.quick:
        args.only, args.generators = "h2", 1
    lib.num_threads(1)
    for key in [args.only] if args.only else ["lih", "h2o"]:
        calc, problem = bt.molecule_problem(key, args.generators)
        runs, energies = {}, {}
        for name in ("openfermion", "cpu", "gpu-numpy"):
            backend = HostDravik() if name == "gpu-numpy" else bt.backend_or_none(name)
            if backend is None:
                print(f"  backend {name}: unavailable here")
                continue
            result, clock, total = bt.run_one(problem, calc.rem, backend, args.generators)
            runs[name] = (clock, total)
            energies[name] = result.energy
            print(f"  backend {name}: {total:.2f} s, energy {result.energy:.10f}")
        if "cpu" in energies and "gpu-numpy" in energies:
            print(f"  energy gap gpu-numpy - cpu: {energies['gpu-numpy'] - energies['cpu']:+.2e} Ha")
        k = max(args.generators, 1)
        print(f"  {'s/step':<12}" + "".join(f"{n:>14}" for n in runs) +
              "".join(f"{r + '/gpu':>16}" for r in runs if r != "gpu-numpy"))
        for phase in ["gradient", "angle", "rotation", "total"]:
            vals = {n: (total if phase == "total" else clock[phase]) / k for n, (clock, total) in runs.items()}
            row = f"  {phase:<12}" + "".join(f"{v:>14.4f}" for v in vals.values())
            if "gpu-numpy" in vals:
                g = vals["gpu-numpy"]
                row += "".join(f"{(vals[n] / g if g > 0 else float('inf')):>16.2f}" for n in vals if n != "gpu-numpy")
            print(row)


if __name__ == "__main__":
    main()
