"""fci_energy against PySCF's direct FCI solver (fci.direct_spin1) on the same integrals.

Hydrogen chains H_n / STO-3G (canonical RHF orbitals) give (n e, n o) problems.  Each solve runs
in a process of its own, which reports the wall time and the growth of its peak resident memory
during the solve.  Three solvers per size: PySCF's direct_spin1 on the integrals; fci_energy on
the spin-orbital Hamiltonian (a real, spin-restricted two-body operator, which it hands to PySCF's
solver); and fci_energy on the same operator forced onto its native matrix-free route (one extra
term that is zero but has six factors).  Ratios are velnor / PySCF.

Then an effective Hamiltonian with three-body terms, the (n e, n o) Hamiltonian after two
closed-form single-generator rotations on the CPU backend (as TAMRIN makes them): sector size,
time and memory of fci_energy (PySCF has no solver for it).

    .venv/bin/python bench/bench_fci.py [--sizes 8,10,12] [--largest]

--largest raises the size in steps of 2 until a solve takes over 60 s, per solver.
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import json, resource, sys, time
import numpy as np
sys.path.insert(0, ROOT)
from pyscf import ao2mo, fci, gto, lib, scf
import pyscf.lib, pyscf.fci.direct_spin1  # loaded before the measurement
import openfermion as of
from velnor.core.analysis import fci_energy

n, solver = int(sys.argv[1]), sys.argv[2]
mol = gto.M(atom="; ".join(f"H 0 0 {1.0 * i}" for i in range(n)), basis="sto-3g", verbose=0)
mf = scf.RHF(mol).run()
c = mf.mo_coeff
h1 = c.T @ mf.get_hcore() @ c
eri = ao2mo.restore(1, ao2mo.kernel(mol, c), n)
e_nuc = mol.energy_nuc()
op = None
if solver != "pyscf":
    one, two = of.chem.molecular_data.spinorb_from_spatial(h1, np.asarray(eri.transpose(0, 2, 3, 1), order="C"))
    op = dict(of.normal_ordered(of.get_fermion_operator(of.InteractionOperator(e_nuc, one, 0.5 * two))).terms)
if solver == "native":
    op[((0, 1), (2, 1), (4, 1), (4, 0), (2, 0), (0, 0))] = 0.0
if solver == "3body":
    from velnor.backends.corvath import Corvath
    backend = Corvath()
    for (i, j, a, b), theta in (((n - 2, n - 1, n, n + 1), 0.1), ((n - 4, n - 1, n + 2, n + 1), 0.07)):
        gen = {((a, 1), (b, 1), (j, 0), (i, 0)): 1.0, ((i, 1), (j, 1), (b, 0), (a, 0)): -1.0}
        op = backend.rotate_single(op, gen, theta, max_body=None)
    op = {t: v for t, v in op.items() if abs(v) > 1e-10}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
if solver == "pyscf":
    e = fci.direct_spin1.FCI().kernel(h1, eri, n, n, ecore=e_nuc)[0]
else:
    e = fci_energy(op, 2 * n, n)
seconds = time.perf_counter() - t
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
rank = max((len(t) // 2 for t in op), default=0) if op else 2
print(json.dumps({"e": float(e), "s": seconds, "mb": grown, "terms": len(op) if op else None, "rank": rank}))
"""


def solve(n, solver):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", CHILD.replace("ROOT", repr(ROOT)), str(n), solver],
                         capture_output=True, text=True, env=env)
    if run.returncode:
        return {"error": run.stderr.strip().splitlines()[-1]}
    return json.loads(run.stdout)


def main():
    from math import comb

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="8,10,12")
    parser.add_argument("--largest", action="store_true")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    print(f"{'(ne, no)':>9} {'dets':>9} | {'pyscf s':>8} {'MB':>6} | {'velnor s':>8} {'MB':>6} {'t/x':>5} {'m/x':>5}"
          f" | {'native s':>8} {'MB':>6} {'t/x':>5} {'m/x':>5} | {'|dE|':>8}")
    for n in sizes:
        ref, via, nat = solve(n, "pyscf"), solve(n, "velnor"), solve(n, "native")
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
        r = solve(n, "3body")
        if "error" in r:
            print(f"({n:2d}, {n:2d})  failed: {r['error']}")
            continue
        print(f"({n:2d}, {n:2d})  {comb(n, n // 2) ** 2:9d} {r['terms']:7d} {r['rank']:4d} {r['s']:8.2f} {r['mb']:6.0f}")

    if args.largest:
        print("\nlargest (n e, n o) solved within 60 s:")
        for solver in ("pyscf", "velnor", "native"):
            best, n = None, sizes[0]
            while True:
                r = solve(n, solver)
                if "error" in r or r["s"] > 60:
                    break
                best, n = n, n + 2
            print(f"  {solver:7s} ({best}, {best})")


if __name__ == "__main__":
    main()
