"""fci_energy against PySCF's direct FCI solver (fci.direct_spin1) on the same integrals.

The targets of the exact solve, all measured in one run, each solve in a process of its own on one
thread, best of --repeat calls (the slow S^2-breaking searches once):

  - a spin asked (two_s=0), H10 chain (1.0 Angstrom, STO-3G, RHF orbitals, (10e,10o)): on PySCF's
    route at most 1.3 times PySCF's direct_spin1 with fix_spin_ on the same integrals; on the native
    route (the same operator with a small spin-free three-body term, 1e-3 N_0 N_1 N_2) at most 1.5
    times that;
  - no spin asked: at most 2 times PySCF's plain direct_spin1, H10 and N2/6-31G (10e,10o) on
    canonical orbitals (PySCF's CASCI integrals);
  - a spin asked that is not the lowest of its block, on an operator that breaks S^2: the H8 chain's
    Hamiltonian rotated by two doubles (the second not spin-adapted) as TAMRIN makes them, minus
    0.3 S^2, two_s=0: at most 4 times the solve of the same operator without the -0.3 S^2, its answer
    checked against the dense matrix of the block (4900 determinants); the same construction on H10
    at most 10 times its plain solve.

Beside the seconds, each solve's count of products (PySCF's contract_2e calls and the native
sector products): a figure the machine's load does not move.

Then, with --sizes, the older table: the three-argument fci_energy of H chains of those sizes on
both routes against PySCF, and the three-body effective Hamiltonians of the native route.

    .venv/bin/python bench/bench_fci.py [--repeat 3] [--no-dense] [--tree PATH] [--sizes 8,10,12] [--timeout 1200]
                                        [--quick]

A target is met only when the ratio is within its limit and the answer is right: the spin asked
(<S^2> nearer 0 than 2) and, where there is one, the reference energy (PySCF's on the same
integrals, the dense block's for the H8 S^2-breaking search).  --quick runs every case once on
the smallest chains (H6, H4) and N2 (6e,6o).

--tree measures another checkout's build (a version before a change, say).
"""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import common  # noqa: E402

# The systems and operators of the children, and the count of products.
DEFS = r"""
import json, sys, time, types
import numpy as np
sys.path.insert(0, ROOT)
from pyscf import ao2mo, fci, gto, lib, mcscf, scf
import pyscf.lib, pyscf.fci.direct_spin1, pyscf.fci.addons  # loaded before the measurement
import openfermion as of
from velnor.core import analysis

# Products: PySCF's contract_2e calls, and the vectors the native Davidson solve multiplies.
products = [0]
base_contract = fci.direct_spin1.FCISolver.contract_2e
def counted_contract(self, *args, **kwargs):
    products[0] += 1
    return base_contract(self, *args, **kwargs)
fci.direct_spin1.FCISolver.contract_2e = counted_contract
base_davidson = lib.davidson1
def counted_davidson(aop, *args, **kwargs):
    if isinstance(aop, types.BuiltinFunctionType):  # the native product
        def aop_counted(xs, aop=aop):
            products[0] += len(xs)
            return aop(xs)
        return base_davidson(aop_counted, *args, **kwargs)
    return base_davidson(aop, *args, **kwargs)
lib.davidson1 = counted_davidson

def chain(n):
    mol = gto.M(atom="; ".join(f"H 0 0 {1.0 * i}" for i in range(n)), basis="sto-3g", verbose=0)
    mf = scf.RHF(mol).run()
    c = mf.mo_coeff
    return c.T @ mf.get_hcore() @ c, ao2mo.restore(1, ao2mo.kernel(mol, c), n), mol.energy_nuc(), n, n

def n2(n=10):
    mf = scf.RHF(gto.M(atom="N 0 0 0; N 0 0 1.0976", basis="6-31g", verbose=0)).run()
    cas = mcscf.CASCI(mf, n, n)
    h1, ecore = cas.get_h1eff()
    return h1, ao2mo.restore(1, cas.get_h2eff(), n), ecore, n, n

def spin_orbital(h1, eri, ecore):
    one, two = of.chem.molecular_data.spinorb_from_spatial(h1, np.asarray(eri.transpose(0, 2, 3, 1), order="C"))
    return dict(of.normal_ordered(of.get_fermion_operator(of.InteractionOperator(ecore, one, 0.5 * two))).terms)

def three_body(op):
    # 1e-3 N_0 N_1 N_2, N_p the number operator of spatial orbital p: spin-free, not two-body.
    out = dict(op)
    for s in range(2):
        for t in range(2):
            for u in range(2):
                p, q, r = s, 2 + t, 4 + u
                out[((p, 1), (q, 1), (r, 1), (r, 0), (q, 0), (p, 0))] = 1e-3
    return out

def rotated(n):
    from velnor.backends.corvath import Corvath
    h1, eri, ecore, n, ne = chain(n)
    op = spin_orbital(h1, eri, ecore)
    for (i, j, a, b), theta in (((n - 2, n - 1, n, n + 1), 0.1), ((n - 4, n - 1, n + 2, n + 1), 0.07)):
        gen = {((a, 1), (b, 1), (j, 0), (i, 0)): 1.0, ((i, 1), (j, 1), (b, 0), (a, 0)): -1.0}
        op = Corvath().rotate_single(op, gen, theta, max_body=None)
    return {t: v for t, v in op.items() if abs(v) > 1e-10}, n, ne

def minus_s_squared(op, n_orb, weight=0.3):
    out = dict(op)
    for t, v in of.normal_ordered(of.s_squared_operator(n_orb)).terms.items():
        out[t] = out.get(t, 0.0) - weight * v
    return out
"""

CHILD = DEFS + r"""
def solve(case, solver, repeat, size):
    state = None
    if case in ("h10", "n2"):
        h1, eri, ecore, n, ne = chain(size) if case == "h10" else n2(size)
        if solver.startswith("velnor"):
            op = spin_orbital(h1, eri, ecore)
            if solver.endswith("native"):
                op = three_body(op)
        two_s = 0 if "spin" in solver and "nospin" not in solver else None
        def run():
            if solver == "pyscf":
                return fci.direct_spin1.FCI().kernel(h1, eri, n, ne, ecore=ecore)[0], None
            if solver == "pyscf_fix_spin":
                return fci.addons.fix_spin_(fci.direct_spin1.FCI(), ss=0).kernel(h1, eri, n, ne, ecore=ecore)[0], None
            state = analysis._exact_state(op, 2 * n, ne, two_s=two_s)
            return state["energy"], state
    else:  # "h8" or "h10_broken"
        op, n, ne = rotated(size)
        if solver == "broken":
            op = minus_s_squared(op, n)
        def run():
            state = analysis._exact_state(op, 2 * n, ne, two_s=0)
            return state["energy"], state
    best, counted = float("inf"), None
    for k in range(repeat):
        products[0] = 0
        t = time.perf_counter()
        e, state = run()
        best = min(best, time.perf_counter() - t)
        counted = products[0] if counted is None else counted
    out = {"e": float(e), "s": best, "products": counted}
    if state:
        out.update(s2=state["s2"], route=state["route"], penalty=state["spin_penalty"])
    return out

# The solves asked, [[case, solver, repeat, size], ...]: one a process when measured, all in one
# with --quick (which measures nothing).
results = []
for job in json.loads(sys.argv[1]):
    try:
        results.append(solve(*job))
    except Exception as exc:
        results.append({"error": f"{type(exc).__name__}: {exc}"})
print(json.dumps(results))
"""

DENSE = DEFS + r"""
# The block 2Sz = 0 of the H8 S^2-breaking operator (its chain size the argument) as a dense
# matrix, built term by term on the determinants by the tests' builder (no velnor code), and the
# lowest eigenvector whose <S^2> lies nearer 0 than 2.
import itertools
from scipy import sparse
op, n, ne = rotated(int(sys.argv[1]))
op = minus_s_squared(op, n)
dets = np.array(sorted(sum(1 << (2 * i) for i in a) | sum(1 << (2 * i + 1) for i in b)
                       for a in itertools.combinations(range(n), ne // 2)
                       for b in itertools.combinations(range(n), ne // 2)), dtype=np.int64)

sys.path.insert(0, ROOT + "/tests")
from test_analysis import sector_matrix  # the tests' dense builder, term by term on the determinants

def matrix(terms):
    return sector_matrix(terms, dets).real

w, v = np.linalg.eigh(matrix(op).toarray())
s2 = np.einsum("ik,ik->k", v, matrix(of.s_squared_operator(n).terms) @ v)
k = int(np.flatnonzero(s2 < 1.0)[0])
print(json.dumps({"e": float(w[k]), "s2": float(s2[k]), "index": k, "lowest": float(w[0])}))
"""


TIMEOUT = [1200.0]  # seconds a child may take (--timeout)


def run_child(code, args, root):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    code = code.replace("ROOT", repr(root))
    try:
        run = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env,
                             timeout=TIMEOUT[0])
    except subprocess.TimeoutExpired:
        return {"error": f"unfinished after {TIMEOUT[0]:.0f} s"}
    if run.returncode:
        return {"error": (run.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(run.stdout)


# The chain and window sizes of the cases: the measured ones, and --quick's (the smallest that
# still build every case: rotated() needs four occupied orbitals).
SIZES = {"h10": 10, "n2": 10, "h8": 8, "h10_broken": 10}
QUICK_SIZES = {"h10": 6, "n2": 6, "h8": 4, "h10_broken": 6}
# An energy that agrees with its reference to this (hartree) is the same state's.
SAME_ENERGY = 1e-8


def wrong_answer(solve, asked_spin, reference):
    """Why the solve's answer is wrong, or None when it is right: with a spin asked (two_s=0), the
    state found must have it (<S^2> nearer 0 than 2); with a reference energy, it must be that."""
    if asked_spin and solve.get("s2") is None:
        return "wrong state: no <S^2> told"
    if asked_spin and solve["s2"] >= 1.0:
        return f"wrong state: <S^2> {solve['s2']:.4f}"
    if reference is not None and abs(solve["e"] - reference) > SAME_ENERGY:
        return f"wrong energy: {solve['e']:.10f}, the reference {reference:.10f}"
    return None


def targets(repeat, dense, root, sizes, together=False):
    jobs = [("h10", "pyscf", repeat), ("h10", "pyscf_fix_spin", repeat), ("h10", "velnor_spin", repeat),
                               ("h10", "velnor_spin_native", repeat), ("h10", "velnor_nospin", repeat),
                               ("h10", "velnor_nospin_native", repeat), ("n2", "pyscf", repeat),
                               ("n2", "pyscf_fix_spin", repeat), ("n2", "velnor_spin", repeat),
                               ("n2", "velnor_nospin", repeat), ("h8", "plain", repeat), ("h8", "broken", repeat),
                               ("h10_broken", "plain", 1), ("h10_broken", "broken", 1)]
    jobs = [[case, solver, reps, sizes[case]] for case, solver, reps in jobs]
    if together:
        done = run_child(CHILD, [json.dumps(jobs)], root)
        done = [done] * len(jobs) if "error" in done else done
    else:
        done = []
        for job in jobs:
            r = run_child(CHILD, [json.dumps([job])], root)
            done.append(r if "error" in r else r[0])
    solves = {}
    for (case, solver, _, _), r in zip(jobs, done):
        solves[case, solver] = r
        detail = "" if "error" in r else f"{r['s']:8.3f} s {r['products']:5d} products  E {r['e']:.10f}" + (
            f"  <S^2> {r['s2']:.4f} ({r['route']}, w {r['penalty']})" if "s2" in r and r["s2"] is not None else "")
        print(f"  {case:10s} {solver:20s} {r.get('error', detail)}", flush=True)

    # The answer of the H8 S^2-breaking search: the dense block's lowest state of the spin asked.
    ref = run_child(DENSE, [sizes["h8"]], root) if dense else {"error": "not run (--no-dense)"}
    got = solves["h8", "broken"]
    if "error" in ref or "error" in got:
        print("H8 dense check failed:", ref.get("error") or got.get("error"))
    else:
        print(f"H8 S^2 broken: the dense block's lowest state {ref['lowest']:.6f} Ha; the lowest with <S^2> nearer 0 "
              f"is state {ref['index']} at {ref['e']:.10f} Ha (<S^2> {ref['s2']:.4f}); fci_energy "
              f"{got['e']:.10f} (<S^2> {got['s2']:.4f}): "
              + ("right" if abs(got["e"] - ref["e"]) < SAME_ENERGY else "NOT that state"))

    def energy(key):
        return solves[key].get("e")

    h, n2, h8, h10 = (f"H{sizes['h10']}", f"N2 ({sizes['n2']}e,{sizes['n2']}o)", f"H{sizes['h8']}",
                      f"H{sizes['h10_broken']}")
    # (label, measured solve, reference solve, limit, spin asked, reference energy): a target is
    # met when the ratio is within the limit and the answer is right.  The native route's operator
    # carries a three-body term, so only its spin is checked; the H10 S^2-breaking search has no
    # dense answer (its block is too large), so only its spin.
    rows = [(f"spin asked, PySCF route, {h} / fix_spin_", ("h10", "velnor_spin"), ("h10", "pyscf_fix_spin"), 1.3,
             True, energy(("h10", "pyscf_fix_spin"))),
            (f"spin asked, native route, {h} / fix_spin_", ("h10", "velnor_spin_native"), ("h10", "pyscf_fix_spin"),
             1.5, True, None),
            (f"no spin, PySCF route, {h} / plain", ("h10", "velnor_nospin"), ("h10", "pyscf"), 2.0, False,
             energy(("h10", "pyscf"))),
            (f"no spin, PySCF route, {n2} / plain", ("n2", "velnor_nospin"), ("n2", "pyscf"), 2.0, False,
             energy(("n2", "pyscf"))),
            (f"no spin, native route, {h} / plain", ("h10", "velnor_nospin_native"), ("h10", "pyscf"), None, False,
             None),
            (f"spin asked, PySCF route, {n2} / fix_spin_", ("n2", "velnor_spin"), ("n2", "pyscf_fix_spin"), None,
             True, energy(("n2", "pyscf_fix_spin"))),
            (f"S^2 broken, {h8} / its plain solve", ("h8", "broken"), ("h8", "plain"), 4.0, True, ref.get("e")),
            (f"S^2 broken, {h10} / its plain solve", ("h10_broken", "broken"), ("h10_broken", "plain"), 10.0, True,
             None)]
    print(f"\n{'target':48s}  ratio  products  limit  met")
    for label, num, den, limit, spin, reference in rows:
        a, b = solves[num], solves[den]
        if "error" in a or "error" in b:
            print(f"{label:48s}  failed")
            continue
        ratio = a["s"] / b["s"]
        wrong = wrong_answer(a, spin, reference)
        if limit is None:
            met = "" if wrong is None else f"({wrong})"
        elif wrong is not None:
            met = f"no ({wrong})"
        else:
            met = "yes" if ratio <= limit else "NO"
        print(f"{label:48s} {ratio:6.2f}  {a['products']:4d}/{b['products']:<4d} {limit or '':>5}  {met}")
    for case in ("h10", "n2"):
        energies = [solves[case, s]["e"] for s in ("pyscf", "velnor_spin", "velnor_nospin") if "e" in solves[case, s]]
        print(f"{case}: largest |E - PySCF| {max(abs(e - energies[0]) for e in energies):.1e}")
    failed = [r for r in solves.values() if "error" in r] + ([ref] if dense and "error" in ref else [])
    return not failed


SIZES_CHILD = DEFS + r"""
import resource
n, solver = int(sys.argv[1]), sys.argv[2]
h1, eri, e_nuc, n, ne = chain(n)
op = None if solver == "pyscf" else spin_orbital(h1, eri, e_nuc)
if solver == "native":
    op[((0, 1), (2, 1), (4, 1), (4, 0), (2, 0), (0, 0))] = 0.0
if solver == "3body":
    op, n, ne = rotated(n)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
if solver == "pyscf":
    e = fci.direct_spin1.FCI().kernel(h1, eri, n, n, ecore=e_nuc)[0]
else:
    e = analysis.fci_energy(op, 2 * n, n)
seconds = time.perf_counter() - t
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
rank = max((len(t) // 2 for t in op), default=0) if op else 2
print(json.dumps({"e": float(e), "s": seconds, "mb": grown, "terms": len(op) if op else None, "rank": rank}))
"""


def sizes_table(sizes, root):
    from math import comb

    print(f"\n{'(ne, no)':>9} {'dets':>9} | {'pyscf s':>8} {'MB':>6} | {'velnor s':>8} {'MB':>6} {'t/x':>5} {'m/x':>5}"
          f" | {'native s':>8} {'MB':>6} {'t/x':>5} {'m/x':>5} | {'|dE|':>8}")
    for n in sizes:
        ref, via, nat = (run_child(SIZES_CHILD, [n, s], root) for s in ("pyscf", "velnor", "native"))
        cells = []
        for r in (via, nat):
            if "error" in r:
                cells.append(f"{'failed':>8} {'':>6} {'':>5} {'':>5}")
            else:
                cells.append(f"{r['s']:8.2f} {r['mb']:6.0f} {r['s'] / ref['s']:5.2f} {r['mb'] / max(ref['mb'], 1):5.2f}")
        de = max(abs(r["e"] - ref["e"]) for r in (via, nat) if "e" in r)
        print(f"({n:2d}, {n:2d})  {comb(n, n // 2) ** 2:9d} | {ref['s']:8.2f} {ref['mb']:6.0f} | {cells[0]} | {cells[1]} | {de:8.1e}")

    print("\nthree-body effective Hamiltonian (two rotations), fci_energy on its native route:")
    print(f"{'(ne, no)':>9} {'dets':>9} {'terms':>7} {'rank':>4} {'s':>8} {'MB':>6}")
    for n in sizes:
        r = run_child(SIZES_CHILD, [n, "3body"], root)
        if "error" in r:
            print(f"({n:2d}, {n:2d})  failed: {r['error']}")
            continue
        print(f"({n:2d}, {n:2d})  {comb(n, n // 2) ** 2:9d} {r['terms']:7d} {r['rank']:4d} {r['s']:8.2f} {r['mb']:6.0f}")


def main():
    parser = common.parser(__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-dense", action="store_true", help="skip the dense check of the H8 answer")
    parser.add_argument("--tree", default=ROOT, help="the checkout whose velnor is measured")
    parser.add_argument("--sizes", default="", help="also the three-argument table for these H chain sizes")
    parser.add_argument("--timeout", type=float, default=1200.0, help="seconds a solve may take")
    args = parser.parse_args()
    if args.quick:
        args.repeat = 1
    TIMEOUT[0] = args.timeout
    root = os.path.abspath(args.tree)
    print(f"velnor from {root}; one thread per solve, best of {args.repeat}")
    ran = targets(args.repeat, not args.no_dense, root, QUICK_SIZES if args.quick else SIZES, together=args.quick)
    if args.sizes:
        sizes_table([int(s) for s in args.sizes.split(",")], root)
    if not ran:
        sys.exit("some solves failed")


if __name__ == "__main__":
    main()
