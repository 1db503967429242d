"""Speed of the CPU operator backend ("cpu") against the reference backend ("openfermion"), in one run.

    .venv/bin/python bench/bench_corvath.py [--repeat N] [--molecules NAME ...] [--quick]

--quick: the first 200 terms of the H2O/STO-3G Hamiltonian (the reference rotates the whole of it
for seconds), every call once.  A target is met only when the two backends' results also
agree (to 1e-8).

For each molecule (the whole-basis Hamiltonian of H2O in STO-3G and in 6-31G) and one generator of
the kind the closed-form unitary method rotates by (the double excitation of the highest occupied
pair into the lowest virtual pair, coefficient 1, anti-Hermitian), both backends run:

  commutator            [H, G]
  similarity_transform  e^{-s} H e^{s} with s = 0.1 G, n_comm=4, max_body=None
  rotate_single         e^{-0.1 G} H e^{0.1 G}, max_body=None ("cpu": closed form)
  gradient              Re <HF| [H, G] |HF> (host rule)

then the headline row, the rotation TAMRIN makes at every step:

  rotate (TAMRIN pool)  e^{-0.1 G} H e^{0.1 G}, max_body=None, with G the pool generator of largest
                        gradient magnitude, exactly as screened_doubles_pool builds it (tau - tau^dagger
                        with its CCSD amplitude as coefficient, over a 4-orbital active space); the
                        row names the route "cpu" takes for it ("closed form" or "sub-stepped")

and one more row for the "cpu" sub-stepped route (Corvath._rotate_substepped with 16 substeps,
the algorithm the reference runs for every rotation) against the same reference time.

Columns: the reference's time, the "cpu" backend's time, their ratio, the "cpu" backend's time
with its whole-operation native route turned off (module kernel reached through a stand-in, so
that every product goes through the kernel module's dict interface), and the largest difference
between the two backends' results.  Each time is the best of --repeat runs; the reference's
rotations run once (they take minutes on 6-31G).
"""
import argparse
import itertools
import os
import sys
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import velnor.backends.corvath as corvath  # noqa: E402
from velnor.backends.corvath import Corvath  # noqa: E402
from velnor.backends.halvery import Halvery  # noqa: E402
from common import max_difference, parser, timed

GEOMETRY = [("O", (0.0, 0.0, 0.1173)), ("H", (0.0, 0.7572, -0.4692)), ("H", (0.0, -0.7572, -0.4692))]
MOLECULES = {"H2O/STO-3G": "sto-3g", "H2O/6-31G": "6-31g"}
THETA = 0.1
TARGET = 30.0
# The two backends' results agree to this when they are the same answer.
SAME_RESULT = 1e-8
QUICK_TERMS = 200


def problem(basis, active=None):
    from pyscf import lib

    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation

    lib.num_threads(1)
    molecule = {"geometry": GEOMETRY, "charge": 0, "multiplicity": 1}
    rem = {"basis": basis, "active_space": "full", "orbital_opt": False}
    if active:
        rem.update(active_space="manual", n_act=active[0], n_act_elec=active[1])
    return build_problem(Calculation.from_blocks(molecule, rem, {}))


def homo_lumo_double(n_elec):
    i, j, a, b = n_elec - 2, n_elec - 1, n_elec, n_elec + 1
    return {((b, 1), (a, 1), (j, 0), (i, 0)): 1.0, ((j, 1), (i, 1), (b, 0), (a, 0)): -1.0}


def tamrin_generator(p, backend):
    """The pool generator TAMRIN rotates by first: the largest gradient magnitude, first one on ties."""
    from velnor.core.amplitudes import screened_doubles_pool

    pool = screened_doubles_pool(p, kind="ccsd_screened", tol=1e-3)
    occ = set(p.occupied)
    grads = [abs(backend.gradient(dict(p.hamiltonian.terms), g, occ)) for g in pool]
    return pool[grads.index(max(grads))]


def difference(a, b):
    return max_difference(a, b) if isinstance(a, dict) else abs(a - b)


def generic_route(fn):
    """fn() with the module's kernel reached through a stand-in: every operation on its generic route."""
    kernel = corvath._kernel
    corvath._kernel = types.SimpleNamespace(fast_comm=kernel.fast_comm, fast_mul=kernel.fast_mul,
                                            fast_normal_order=kernel.fast_normal_order)
    try:
        return fn()
    finally:
        corvath._kernel = kernel


def main():
    p = parser(__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--repeat", type=int, default=3, help="runs per timing; the best counts (default 3)")
    p.add_argument("--molecules", nargs="+", choices=list(MOLECULES), default=list(MOLECULES))
    args = p.parse_args()
    if args.quick:
        args.repeat, args.molecules = 1, ["H2O/STO-3G"]

    cpu, ref = Corvath(), Halvery()
    if not cpu.available():
        sys.exit("the native kernel is not bound: build the package first (make build)")
    print(f"{'molecule':<11} {'operation':<22} {'terms':>6} {'openfermion':>12} {'cpu':>10} {'ratio':>9}"
          f" {'cpu generic':>12} {'max diff':>9}")
    ratios = {}
    for name in args.molecules:
        p = problem(MOLECULES[name])
        h = dict(itertools.islice(p.hamiltonian.terms.items(), QUICK_TERMS if args.quick else None))
        g = homo_lumo_double(p.n_elec)
        sigma = {t: THETA * c for t, c in g.items()}
        occ = set(p.occupied)
        cases = [
            ("commutator", lambda b: b.commutator(h, g), args.repeat),
            ("similarity_transform", lambda b: b.similarity_transform(h, sigma, n_comm=4, max_body=None), args.repeat),
            ("rotate_single", lambda b: b.rotate_single(h, g, THETA, max_body=None), 1),
            ("gradient", lambda b: b.gradient(h, g, occ), args.repeat),
        ]
        ref_rotation = None
        for label, fn, ref_repeat in cases:
            t_ref, r_ref = timed(lambda: fn(ref), repeat=ref_repeat)
            t_cpu, r_cpu = timed(lambda: fn(cpu), repeat=args.repeat)
            t_gen, _ = timed(lambda: generic_route(lambda: fn(cpu)), repeat=args.repeat)
            if label == "rotate_single":
                ref_rotation = (t_ref, r_ref)
            ratios[(name, label)] = t_ref / t_cpu, difference(r_cpu, r_ref)
            print(f"{name:<11} {label:<22} {len(h):>6} {t_ref:>12.4f} {t_cpu:>10.5f} {t_ref / t_cpu:>9.1f}"
                  f" {t_gen:>12.5f} {difference(r_cpu, r_ref):>9.1e}")
        pp = problem(MOLECULES[name], active=(4, 4))
        hp = dict(itertools.islice(pp.hamiltonian.terms.items(), QUICK_TERMS if args.quick else None))
        gp = tamrin_generator(pp, cpu)
        route = "closed form" if Corvath._is_cubic_involution(gp) else "sub-stepped"
        pool_rot = lambda b: b.rotate_single(hp, gp, THETA, max_body=None)  # noqa: E731
        t_ref, r_ref = timed(lambda: pool_rot(ref), repeat=1)
        t_cpu, r_cpu = timed(lambda: pool_rot(cpu), repeat=args.repeat)
        t_gen, _ = timed(lambda: generic_route(lambda: pool_rot(cpu)), repeat=args.repeat)
        ratios[(name, "rotate (TAMRIN pool)")] = t_ref / t_cpu, difference(r_cpu, r_ref)
        print(f"{name:<11} {'rotate (TAMRIN pool)':<22} {len(hp):>6} {t_ref:>12.4f} {t_cpu:>10.5f}"
              f" {t_ref / t_cpu:>9.1f} {t_gen:>12.5f} {difference(r_cpu, r_ref):>9.1e}  route: {route}")
        t_ref, r_ref = ref_rotation
        sub = lambda: cpu._rotate_substepped(h, g, THETA, None, 16)  # noqa: E731
        t_cpu, r_cpu = timed(sub, repeat=args.repeat)
        t_gen, _ = timed(lambda: generic_route(sub), repeat=args.repeat)
        print(f"{name:<11} {'rotate (sub-stepped)':<22} {len(h):>6} {t_ref:>12.4f} {t_cpu:>10.5f}"
              f" {t_ref / t_cpu:>9.1f} {t_gen:>12.5f} {difference(r_cpu, r_ref):>9.1e}")
    for label in ("rotate (TAMRIN pool)", "similarity_transform", "rotate_single"):
        key = ("H2O/6-31G", label)
        if key in ratios:
            ratio, diff = ratios[key]
            verdict = (f"NOT met (results differ by {diff:.1e})" if diff > SAME_RESULT else
                       "met" if ratio >= TARGET else "NOT met")
            print(f"# target: {label} on H2O/6-31G at least {TARGET:.0f} times faster than openfermion:"
                  f" {verdict} ({ratio:.0f}x)")


if __name__ == "__main__":
    main()
