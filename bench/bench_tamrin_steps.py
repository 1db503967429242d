"""Seconds per TAMRIN step on the CPU backend "cpu" against the reference backend "openfermion",
and TAMRIN on working bases the reference cannot hold.

TAMRIN runs unwrapped, exactly as the driver runs it (an unmodified Corvath, registry defaults,
trunc_eps 1e-4), so the CPU backend's native routes are the ones measured.  The phases of a step
are told apart from the module's own collaborators: the gradient sweep ends when the loop asks
NumPy for the largest gradient, the rotation when the truncation starts, the checkpoint is the
projection and the exact solve.  The angle search is timed once more on the same operator and
generator at the moment the loop picks it (that extra call is left out of the totals), and the
rotation is what remains between the sweep and the truncation.

Cases:
  ratio   LiH/STO-3G and H2O/STO-3G, small manual active spaces: seconds per step on both
          backends and the ratio openfermion / cpu (the reference runs --ref-steps steps).
  large   N2/STO-3G (20 spin-orbitals, CAS(6e,6o), 20 generators), H2O/6-31G (26 spin-orbitals)
          and H2O/cc-pVDZ (48 spin-orbitals), CAS(4e,4o), 10 generators: cpu only, seconds per
          step, the share of each phase and the peak memory of the process.
  angle   the angle search alone, native against the reference, on the largest case the
          reference still does in reasonable time (H2O/STO-3G, 14 spin-orbitals).

    .venv/bin/python bench/bench_tamrin_steps.py [--only ratio|large|angle] [--ref-steps 3] [--quick]

--quick: the ratio case on H2 / STO-3G (2e, 1o) alone, two steps on "cpu" and one on the reference.
"""
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from pyscf import lib  # noqa: E402

from common import parser  # noqa: E402

import velnor.methods.tamrin as tm  # noqa: E402
from velnor.backends.corvath import Corvath  # noqa: E402
from velnor.backends.halvery import Halvery  # noqa: E402
from velnor.core.hamiltonian import build_problem  # noqa: E402
from velnor.input.keywords import Calculation  # noqa: E402

LIH = [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.6))]
H2O = [("O", (0.0, 0.0, 0.117790)), ("H", (0.0, 0.755453, -0.471161)), ("H", (0.0, -0.755453, -0.471161))]
N2 = [("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, 1.0977))]
H2 = [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))]
PHASES = ["gradient", "angle", "rotation", "truncation", "checkpoint"]


def problem(geometry, basis, n_act, n_act_elec):
    calc = Calculation.from_blocks({"geometry": geometry}, {"basis": basis, "active_space": "manual",
                                                            "n_act": n_act, "n_act_elec": n_act_elec,
                                                            "orbital_opt": False}, {})
    return calc, build_problem(calc)


class NumpyClock:
    """Stands in for the module's `np`: argmax marks the end of the gradient sweep."""

    def __init__(self, np, probe):
        self._np, self._probe = np, probe

    def __getattr__(self, name):
        return getattr(self._np, name)

    def argmax(self, values):
        j = self._np.argmax(values)
        self._probe.swept(int(j))
        return j


class Probe:
    """Clocks of one TAMRIN run, filled by the wrapped collaborators in `run`."""

    def __init__(self, backend, problem):
        self.backend, self.problem = backend, problem
        self.clock = dict.fromkeys(PHASES, 0.0)
        self.extra = 0.0          # time of the probe's own angle calls, left out of the total
        self.h = dict(problem.hamiltonian.terms)
        self.pool = None
        self.mark = time.perf_counter()

    @staticmethod
    def now():
        return time.perf_counter()


def run(backend, calc, p, k, checkpoints=()):
    probe = Probe(backend, p)
    saved = {n: getattr(tm, n) for n in ("np", "_l1_truncate", "downfold_to_active", "fci_energy",
                                         "screened_doubles_pool")}
    last_angle = [0.0]

    def pool(*args, **kwargs):
        probe.pool = saved["screened_doubles_pool"](*args, **kwargs)
        return probe.pool

    def truncate(op, eps):
        t = probe.now()
        # rotation = sweep end .. truncation start, less the angle search the loop made in between
        probe.clock["rotation"] += t - probe.mark - last_angle[0]
        out = saved["_l1_truncate"](op, eps)
        probe.h = out
        t1 = probe.now()
        probe.clock["truncation"] += t1 - t
        probe.mark = t1
        return out

    def timed(phase, fn):
        def call(*args, **kwargs):
            t = probe.now()
            try:
                return fn(*args, **kwargs)
            finally:
                t1 = probe.now()
                probe.clock[phase] += t1 - t
                probe.mark = t1
        return call

    def swept(j):
        t = probe.now()
        probe.clock["gradient"] += t - probe.mark
        a0 = probe.now()
        probe.backend.optimal_theta(probe.h, probe.pool[j], p.occupied, p.n_orb)
        a1 = probe.now()
        last_angle[0] = a1 - a0
        probe.clock["angle"] += a1 - a0
        probe.extra += a1 - a0
        probe.mark = a1

    probe.swept = swept
    tm.np = NumpyClock(saved["np"], probe)
    tm._l1_truncate = truncate
    tm.downfold_to_active = timed("checkpoint", saved["downfold_to_active"])
    tm.fci_energy = timed("checkpoint", saved["fci_energy"])
    tm.screened_doubles_pool = pool
    try:
        t0 = probe.mark = time.perf_counter()
        opts = dict(calc.rem, n_generators=k, checkpoints=list(checkpoints))
        result = tm.TAMRIN(opts).run(p, backend)
        total = time.perf_counter() - t0 - probe.extra
    finally:
        for name, fn in saved.items():
            setattr(tm, name, fn)
    return result, probe.clock, total


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def show(title, runs, k_of):
    names = list(runs)
    header = f"  {'s/step':<12}" + "".join(f"{n:>14}" for n in names)
    both = {"openfermion", "cpu"} <= set(names)
    if both:
        header += f"{'of/cpu':>10}"
    print(header)
    for phase in PHASES + ["total"]:
        row = f"  {phase:<12}"
        vals = {}
        for n in names:
            _, clock, total = runs[n]
            vals[n] = (total if phase == "total" else clock[phase]) / k_of[n]
            row += f"{vals[n]:>14.5f}"
        if both:
            row += f"{vals['openfermion'] / vals['cpu'] if vals['cpu'] > 0 else float('inf'):>10.0f}"
        print(row)


def ratio_cases(ref_steps, quick=False):
    k = 2 if quick else 10
    cases = [("H2 / STO-3G (2e, 1o)", H2, 1, 2)] if quick else [("LiH / STO-3G (2e, 3o)", LIH, 3, 2),
                                                                ("H2O / STO-3G (4e, 4o)", H2O, 4, 4)]
    for title, geometry, n_act, n_elec in cases:
        calc, p = problem(geometry, "sto-3g", n_act, n_elec)
        print(f"\n{title}: {2 * p.n_orb} spin-orbitals, {len(p.hamiltonian.terms)} terms; cpu K = {k}, "
              f"openfermion K = {ref_steps}")
        runs, steps = {}, {}
        for name, backend, kk in [("openfermion", Halvery(), ref_steps), ("cpu", Corvath(), k)]:
            runs[name] = run(backend, calc, p, kk)
            steps[name] = kk
        show(title, runs, steps)
        e_cpu = run(Corvath(), calc, p, ref_steps)[0].energy
        print(f"  |E(openfermion) - E(cpu)| after {ref_steps} steps = {abs(e_cpu - runs['openfermion'][0].energy):.2e}")


def large_cases():
    for title, geometry, basis, n_act, n_elec, k in [
            ("N2 / STO-3G, CAS(6e, 6o)", N2, "sto-3g", 6, 6, 20),
            ("H2O / 6-31G, CAS(4e, 4o)", H2O, "6-31g", 4, 4, 10),
            ("H2O / cc-pVDZ, CAS(4e, 4o)", H2O, "cc-pvdz", 4, 4, 10)]:
        calc, p = problem(geometry, basis, n_act, n_elec)
        print(f"\n{title}: {2 * p.n_orb} spin-orbitals, {len(p.hamiltonian.terms)} terms, K = {k}")
        result, clock, total = run(Corvath(), calc, p, k)
        print(f"  cpu: {total:.1f} s in all, {total / k:.2f} s/step, energy {result.energy:.8f}, "
              f"peak memory of the process {peak_mib():.0f} MiB")
        print("  share: " + ", ".join(f"{ph} {100 * clock[ph] / total:.0f} %" for ph in PHASES))


def angle_case():
    calc, p = problem(H2O, "sto-3g", 4, 4)
    h = dict(p.hamiltonian.terms)
    from velnor.core.amplitudes import screened_doubles_pool
    pool = screened_doubles_pool(p, kind="ccsd_screened", tol=1e-3)[:3]
    c, r = Corvath(), Halvery()
    t0 = time.perf_counter()
    native = [c.optimal_theta(h, g, p.occupied, p.n_orb) for g in pool]
    t1 = time.perf_counter()
    ref = [r.optimal_theta(h, g, p.occupied, p.n_orb) for g in pool]
    t2 = time.perf_counter()
    print(f"\nangle search, H2O / STO-3G ({2 * p.n_orb} spin-orbitals), {len(pool)} generators: "
          f"native {(t1 - t0) / len(pool) * 1e3:.2f} ms, reference {(t2 - t1) / len(pool):.2f} s, "
          f"ratio {(t2 - t1) / (t1 - t0):.0f}; largest angle difference "
          f"{max(abs(a - b) for a, b in zip(native, ref)):.1e}")


def main():
    p = parser(__doc__.split("\n\n")[0])
    p.add_argument("--only", choices=["ratio", "large", "angle"])
    p.add_argument("--ref-steps", type=int, default=3)
    args = p.parse_args()
    lib.num_threads(1)
    if args.quick:
        args.only, args.ref_steps = "ratio", 1
    if args.only in (None, "ratio"):
        ratio_cases(args.ref_steps, args.quick)
    if args.only in (None, "angle"):
        angle_case()
    if args.only in (None, "large"):
        large_cases()


if __name__ == "__main__":
    main()
