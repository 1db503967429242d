"""BLISS shifts: how far they lower the LCU 1-norm, and what they cost.

For active-space Hamiltonians of H2O/STO-3G and N2/STO-3G (the projection of the unrotated
Hamiltonian, i.e. the CASCI Hamiltonian on the working orbitals, and optionally a TAMRIN
effective Hamiltonian after K rotations on the reference backend), the final shift with each
generator family and a few settings: lambda before and after (the sum of the real Majorana
column magnitudes the backend base reports), the ratio, the number of shift generators, the
exact active-space ground energy before and after (it must not move), and the time to build the
generators and to solve and apply the shift.  Then the in-loop shift of the full-space
Hamiltonian, with its ratio and time.  Then what a doublet's in-loop spin shifts cost
(`bliss_spin true`, the figures its help gives): NH2 (5e, 4o), four TAMRIN rotations on backend
cpu with `bliss inloop`, the TAMRIN time with the spin shifts against without (best of three), and
the lambda of the full-space operator after the last rotation and of the effective Hamiltonian
(the run's `lcu_norm`).  Last, the memory of dressed families of growing size, each
built and reduced in a process of its own: the peak measured against the estimate that
`dressed_family_size` gives (and that the checks refuse by) before anything is built.

    .venv/bin/python bench/bench_bliss.py [--tamrin K] [--quick]

--quick: the first system with the default setting only, and the smallest family.
"""
import os
import subprocess
import sys
import textwrap
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from pyscf import lib  # noqa: E402

from velnor.backends.base import Backend  # noqa: E402
from velnor.core.analysis import fci_energy  # noqa: E402
from velnor.core.hamiltonian import build_problem  # noqa: E402
from velnor.downfold import bliss  # noqa: E402
from velnor.downfold.projector import downfold_to_active  # noqa: E402
from velnor.input.keywords import Calculation  # noqa: E402
import common  # noqa: E402

H2O = [("O", (0.0, 0.0, 0.117790)), ("H", (0.0, 0.755453, -0.471161)), ("H", (0.0, -0.755453, -0.471161))]
N2 = [("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, 1.0976))]
SYSTEMS = [
    ("H2O / STO-3G (4e, 4o)", H2O, dict(active_space="manual", n_act=4, n_act_elec=4, orbital_opt=False)),
    ("H2O / STO-3G (8e, 6o)", H2O, dict(active_space="manual", n_act=6, n_act_elec=8, orbital_opt=False)),
    ("N2 / STO-3G (6e, 6o)", N2, dict(active_space="manual", n_act=6, n_act_elec=6, orbital_opt=False)),
    ("N2 / STO-3G AVAS N 2p, CASSCF", N2, dict(active_space="avas", avas_aos=["N 2p"], orbital_opt=True)),
]
SETTINGS = [
    ("dressed m=1 k=4 (defaults)", "dressed", dict(m_dress=1, k_poly=4, cap=None, spin=False)),
    ("dressed m=2 k=4 + spin", "dressed", dict(m_dress=2, k_poly=4, cap=None, spin=True)),
    ("dressed cap=2", "dressed", dict(m_dress=1, k_poly=4, cap=2, spin=False)),
    ("hterms", "hterms", dict(m_dress=1, k_poly=4, cap=None, spin=False)),
]
B = Backend()


def lam(op):
    return sum(abs(v) for v in B.majorana_real_cols(op).values())


def shift(op, family, n_orb, n_elec, kw):
    t0 = time.perf_counter()
    first, second = bliss.build_generators(family, op, n_orb, n_elec, **kw)
    t1 = time.perf_counter()
    out = bliss.bliss_reduce(op, first, second, eps=0.0, target_cols=B.majorana_real_cols(op))
    t2 = time.perf_counter()
    return out, len(first), t1 - t0, t2 - t1


def report(title, op, n_orb, n_elec, settings=SETTINGS):
    e0 = fci_energy(op, 2 * n_orb, n_elec)
    lam0 = lam(op)
    print(f"\n{title}: {len(op)} terms, lambda {lam0:.4f}, E {e0:.10f}")
    print(f"  {'setting':<28}{'gens':>6}{'lambda after':>14}{'ratio':>8}{'|dE|':>10}{'build s':>9}{'reduce s':>9}")
    for name, family, kw in settings:
        out, n, tb, tr = shift(op, family, n_orb, n_elec, kw)
        de = abs(fci_energy(out, 2 * n_orb, n_elec) - e0)
        print(f"  {name:<28}{n:>6}{lam(out):>14.4f}{lam(out) / lam0:>8.3f}{de:>10.1e}{tb:>9.3f}{tr:>9.3f}")


def main():
    parser = common.parser(__doc__.split("\n\n")[0])
    parser.add_argument("--tamrin", type=int, default=0, metavar="K",
                        help="also shift the H2O (4e, 4o) TAMRIN effective Hamiltonian after K rotations")
    args = parser.parse_args()
    lib.num_threads(1)
    for title, geometry, rem in SYSTEMS[:1] if args.quick else SYSTEMS:
        problem = build_problem(Calculation.from_blocks({"geometry": geometry}, dict(basis="sto-3g", **rem), {}))
        full = dict(problem.hamiltonian.terms)
        eff = downfold_to_active(full, problem)
        report(f"{title}, active-space Hamiltonian", eff, problem.n_act, problem.n_act_elec,
               SETTINGS[:1] if args.quick else SETTINGS)
        if title.startswith("H2O") and args.tamrin and problem.n_act == 4:
            from velnor.backends.halvery import Halvery
            from velnor.methods.tamrin import TAMRIN

            calc = Calculation.from_blocks({"geometry": geometry}, dict(basis="sto-3g", **rem), {})
            result = TAMRIN(dict(calc.rem, n_generators=args.tamrin)).run(problem, Halvery())
            report(f"{title}, TAMRIN effective Hamiltonian K={args.tamrin}", result.effective_hamiltonian,
                   problem.n_act, problem.n_act_elec)
        out, n, tb, tr = shift(full, "dressed", problem.n_orb, problem.n_elec,
                               dict(m_dress=1, k_poly=4, cap=None, spin=False))
        print(f"  in-loop shift of the full space ({len(full)} terms, {n} generators): lambda "
              f"{lam(full):.4f} -> {lam(out):.4f}, ratio {lam(out) / lam(full):.3f}, build {tb:.3f} s, "
              f"reduce {tr:.3f} s")


NH2_DOUBLET = "0 2\nN 0 0 0\nH 0 0.8 0.6\nH 0 -0.8 0.6"


def spin_cost_rows(cases):
    """The in-loop spin shifts of a doublet against none, for each (basis, trunc_eps) of `cases`."""
    import warnings

    from velnor.backends.corvath import Corvath
    from velnor.input.parser import parse_text
    from velnor.methods.tamrin import TAMRIN

    print("\nIn-loop spin shifts of NH2 (5e, 4o), 4 rotations on cpu, bliss_spin true against false:")
    print(f"  {'basis':<8}{'trunc_eps':>10}{'time':>8}{'TAMRIN s':>10}{'full lambda':>22}{'effective lambda':>22}")
    for basis, eps in cases:
        calc = parse_text(f"$molecule\n{NH2_DOUBLET}\n$end\n$rem\nbasis {basis}\nreference rohf\n"
                          f"active_space manual\nn_act 4\nn_act_elec 5\norbital_opt false\nn_generators 4\n"
                          f"trunc_eps {eps}\nbliss inloop\nbliss_generators dressed\n$end\n")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the open-shell reference's
            problem = build_problem(calc)
        row = {}
        for spin in (False, True):
            seconds, result = common.timed(lambda: TAMRIN(dict(calc.rem, bliss_spin=spin)).run(problem, Corvath()),
                                           repeat=3)
            trajectory = result.observables["bliss"]["lambda_trajectory"]
            row[spin] = seconds, trajectory[max(trajectory, key=int)], lam(result.effective_hamiltonian)
        (t0, full0, eff0), (t1, full1, eff1) = row[False], row[True]
        print(f"  {basis:<8}{eps:>10g}{t1 / t0:>7.2f}x{t0:>10.2f}{full0:>9.3f} -> {full1:<9.3f}"
              f"{(full1 / full0 - 1) * 100:+.1f} %{eff0:>8.4f} -> {eff1:<8.4f}{(eff1 / eff0 - 1) * 100:+.1f} %")


# (orbitals, m_dress): families of about 30,000 to 500,000 terms.
FAMILIES = [(6, 3), (8, 2), (6, 4), (8, 3), (6, 5), (8, 4)]

# Built and reduced in a fresh process, whose peak resident memory beyond what it held at the start
# is the step's.
MEASURE = textwrap.dedent("""
    import random, resource, sys
    from velnor.backends.base import Backend
    from velnor.downfold import bliss
    n_orb, m = map(int, sys.argv[1:3])
    n_so, rng = 2 * n_orb, random.Random(1)
    op = {((p, 1), (q, 0)): rng.uniform(-1, 1) for p in range(n_so) for q in range(n_so) if p % 2 == q % 2}
    for p in range(n_so):
        for q in range(p):
            for r in range(n_so):
                for s in range(r):
                    if p % 2 + q % 2 == r % 2 + s % 2 and rng.random() < 0.5:
                        op[((p, 1), (q, 1), (r, 0), (s, 0))] = rng.uniform(-0.1, 0.1)
    import os, scipy.optimize, scipy.sparse  # loaded before the start is read: not the step's
    peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    with open("/proc/self/statm") as handle:  # resident now (the peak so far may lie above it)
        start = int(handle.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    gens, cols = bliss.build_generators("dressed", op, n_orb, n_orb, m_dress=m, k_poly=4, cap=None, spin=False)
    built = peak()
    bliss.bliss_reduce(op, gens, cols, eps=0.0, target_cols=Backend().majorana_real_cols(op))
    print(sum(len(g) for g in gens), built - start, peak() - start)
""")


def memory_rows(families):
    print("\nMemory of dressed families (m_dress as given, k_poly 4), built then reduced:")
    print(f"  {'orbitals':>8}{'m':>3}{'terms':>10}{'bound':>10}{'build B/term':>14}{'shift B/term':>14}"
          f"{'estimate B/term':>17}{'peak/estimate':>15}")
    for n_orb, m in families:
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        done = subprocess.run([sys.executable, "-c", MEASURE, str(n_orb), str(m)], capture_output=True, text=True,
                              env=env, check=True)
        terms, built, peak = map(int, done.stdout.split())
        _, bound, estimate = bliss.dressed_family_size(n_orb, n_orb, m_dress=m, k_poly=4)
        print(f"  {n_orb:>8}{m:>3}{terms:>10}{bound:>10}{built / bound:>14.0f}{peak / bound:>14.0f}"
              f"{estimate / bound:>17.0f}{peak / estimate:>15.2f}")


if __name__ == "__main__":
    main()
    spin_cost_rows([("sto-3g", 0)] if "--quick" in sys.argv else [("sto-3g", 0), ("6-31g", 1e-4)])
    memory_rows(FAMILIES[:1] if "--quick" in sys.argv else FAMILIES)
