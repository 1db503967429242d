"""Speed of the native kernel _brennic against OpenFermion on the same operators, in one run.

    .venv/bin/python bench/bench_brennic.py [--repeat N] [--quick]

Cases:
  [H, G]  H2O/6-31G Hamiltonian (26 spin-orbitals) with a double-excitation generator:
          fast_comm(H, G) against normal_ordered(commutator(H, G))
  H G     the same operators: fast_mul(H, G) against normal_ordered(H * G)
  H H     LiH/STO-3G Hamiltonian (12 spin-orbitals) squared:
          fast_mul(H, H) against normal_ordered(H * H)

The Hamiltonians come from the problem-construction module when it is available; otherwise
they are random real two-body operators of the same size and form (normal-ordered, Hermitian,
spin-conserving, all integrals present), which is the denser, harder case.

Each time is the best of --repeat runs (OpenFermion's H H runs once: it takes tens of
seconds).  --quick times H H on the first 150 terms of the left factor only, for both, and runs
every case once.
The results are compared term by term; the largest difference is printed, and the target is met
only when it is within 1e-9.
"""
import argparse
import itertools
import os
import random
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "velnor", "_vendor"))

import _brennic  # noqa: E402
import openfermion as of  # noqa: E402
from common import max_difference, parser, timed

# Results whose coefficients agree to this are the same.
SAME_RESULT = 1e-9
MOLECULES = {
    "H2O/6-31G": dict(geometry=[("O", (0.0, 0.0, 0.1173)), ("H", (0.0, 0.7572, -0.4692)),
                                ("H", (0.0, -0.7572, -0.4692))], basis="6-31g", n_spatial=13, n_elec=10),
    "LiH/STO-3G": dict(geometry=[("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.5949))],
                       basis="sto-3g", n_spatial=6, n_elec=4),
}


def random_two_body(n_spatial, seed):
    """A random real number- and spin-conserving Hermitian two-body operator in normal order."""
    rng = random.Random(seed)
    n = 2 * n_spatial
    terms = {(): rng.uniform(1.0, 10.0)}
    for p in range(n):
        for q in range(p + 1):
            if p % 2 == q % 2:
                v = rng.uniform(-1.0, 1.0)
                terms[((p, 1), (q, 0))] = v
                if p != q:
                    terms[((q, 1), (p, 0))] = v
    pairs = [(p, q) for p in range(n) for q in range(p)]
    for i, (p, q) in enumerate(pairs):
        for r, s in pairs[:i + 1]:
            if p % 2 + q % 2 != r % 2 + s % 2:
                continue
            v = rng.uniform(-0.1, 0.1)
            terms[((p, 1), (q, 1), (r, 0), (s, 0))] = v
            terms[((r, 1), (s, 1), (p, 0), (q, 0))] = v
    return terms


def hamiltonian(name):
    """(terms, description): the molecule's Hamiltonian, or a random stand-in of its size."""
    mol = MOLECULES[name]
    try:
        from velnor.core.hamiltonian import build_problem
        from velnor.input.keywords import Calculation
    except ImportError:
        build_problem = None
    if build_problem is not None:
        try:
            molecule = {"geometry": mol["geometry"], "charge": 0, "multiplicity": 1}
            rem = {"basis": mol["basis"], "active_space": "full", "orbital_opt": False}
            problem = build_problem(Calculation.from_blocks(molecule, rem, {}))
            return dict(problem.hamiltonian.terms), f"{name} Hamiltonian"
        except Exception as exc:  # report and go on with the stand-in
            print(f"# problem construction failed for {name} ({type(exc).__name__}: {exc}); using a stand-in")
    return random_two_body(mol["n_spatial"], seed=len(name)), f"random two-body operator of {name} size"


def double_excitation(n_elec, t=0.1):
    """t (a†_a a†_b a_j a_i − h.c.) for the opposite-spin HOMO pair to the LUMO pair."""
    i, j, a, b = n_elec - 2, n_elec - 1, n_elec, n_elec + 1
    return {((b, 1), (a, 1), (j, 0), (i, 0)): t, ((j, 1), (i, 1), (b, 0), (a, 0)): -t}


def fermion_operator(terms):
    op = of.FermionOperator()
    op.terms = dict(terms)
    return op


def run_case(label, a, b, kernel_fn, reference_fn, repeat, reference_repeat):
    fa, fb = fermion_operator(a), fermion_operator(b)
    t_ref, ref = timed(lambda: reference_fn(fa, fb), repeat=reference_repeat)
    t_ker, got = timed(lambda: kernel_fn(a, b), repeat=repeat)
    pairs = len(a) * len(b)
    diff = max_difference(got, ref.terms)
    print(f"{label:<8} {len(a):>7} x {len(b):<7} {len(got):>9} {t_ref:>11.3f} {t_ker:>10.4f} {t_ref / t_ker:>8.1f}"
          f" {pairs / t_ker:>11.3g} {len(got) / t_ker:>11.3g} {diff:>9.1e}")
    return t_ref / t_ker, diff


def main():
    p = parser(__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--repeat", type=int, default=3, help="runs per timing; the best counts (default 3)")
    args = p.parse_args()
    if args.quick:
        args.repeat = 1

    h2o, h2o_note = hamiltonian("H2O/6-31G")
    lih, lih_note = hamiltonian("LiH/STO-3G")
    gen = double_excitation(MOLECULES["H2O/6-31G"]["n_elec"])
    print(f"# H2O: {h2o_note}, {len(h2o)} terms; G: double excitation, {len(gen)} terms")
    print(f"# LiH: {lih_note}, {len(lih)} terms")
    print(f"{'case':<8} {'terms':>17} {'result':>9} {'openfermion':>11} {'kernel':>10} {'ratio':>8}"
          f" {'pairs/s':>11} {'result/s':>11} {'max diff':>9}")

    comm = lambda x, y: of.normal_ordered(of.commutator(x, y))  # noqa: E731
    mul = lambda x, y: of.normal_ordered(x * y)  # noqa: E731
    ratio, diff = run_case("[H, G]", h2o, gen, _brennic.fast_comm, comm, args.repeat, args.repeat)
    run_case("H G", h2o, gen, _brennic.fast_mul, mul, args.repeat, args.repeat)
    left = dict(itertools.islice(lih.items(), 150)) if args.quick else lih
    run_case("H H" + (" (part)" if args.quick else ""), left, lih, _brennic.fast_mul, mul, args.repeat, 1)
    verdict = (f"NOT met (results differ by {diff:.1e})" if diff > SAME_RESULT else
               "met" if ratio >= 100 else "NOT met")
    print(f"# target: [H, G] at least 100 times faster than OpenFermion: {verdict} ({ratio:.0f}x)")


if __name__ == "__main__":
    main()
