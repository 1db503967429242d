"""The CPU backend's rotate_single, the kernel's fast_comm, its fast_normal_order called once per
term, the merged Majorana expansion (lcu_one_norm) and the Majorana expansion
(expand_to_majorana), this tree against another build of velnor (an earlier commit), on the same
operators, interleaved.

    git worktree add /tmp/velnor-base <commit> && (cd /tmp/velnor-base && ln -s <venv> .venv && make build)
    .venv/bin/python bench/bench_against.py --against /tmp/velnor-base [--rounds 6] [--repeat 5] [--callgrind]
    .venv/bin/python bench/bench_against.py --quick

--quick: this tree against itself on H2O/STO-3G, one round of one call.

Operators: the whole-basis Hamiltonian of H2O/cc-pVDZ (128,793 terms, NumPy coefficients as
build_problem gives them) and, as the generator, the screened pool's generator of largest gradient
magnitude (the first rotation TAMRIN makes); for the two Majorana operations, the Hamiltonian of
H2O/6-31G as OpenFermion's get_fermion_operator writes it (every ordering of the two-body terms,
32,637 terms once the vanishing ones are left out), whose expansion is dominated by the light
per-row work that a poll per row would slow; fast_normal_order takes its terms one call each, so
that what a call costs before its first term (taking the thread's work stack) shows.  Each operation runs in a child process of each tree
(the two builds cannot share a process: they are the same modules), the two trees alternating
round after round (each first in every other round) so that both see the same load; a round
takes the best of --repeat calls.  The
table gives the best time of each tree over all rounds and the ratio this / against (also the
median of the per-round ratios, steadier on a shared machine).

--callgrind adds the load-independent figure: the instructions of each operation under valgrind's
callgrind, on the H2O/6-31G whole-basis Hamiltonian (a run of the child without the operation is
subtracted, so imports and set-up cancel).  Against the build before a change that adds polling to
a loop, it is that polling's cost.
"""
import json
import os
import pickle
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from common import parser  # noqa: E402
GEOMETRY = [("O", (0.0, 0.0, 0.1173)), ("H", (0.0, 0.7572, -0.4692)), ("H", (0.0, -0.7572, -0.4692))]
OPERATIONS = ("rotate_single", "fast_comm", "fast_normal_order", "lcu_one_norm", "expand_to_majorana")

# Run in a child with the tree to measure first on sys.path: times the operations on the pickled
# operators and prints them as JSON ({} and no call at all with --setup-only).
CHILD = r"""
import json, pickle, sys, time
tree, path, repeat, which = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
sys.path.insert(0, tree)
import velnor.checks  # imported by every run before any operation
import velnor.backends.corvath as corvath
import _brennic
from velnor.downfold.bliss import lcu_one_norm
from velnor.downfold.majorana import expand_to_majorana
ops = pickle.load(open(path, "rb"))
h, g, every_order = ops["h"], ops["g"], ops["every_order"]
backend = corvath.Corvath()
calls = {"rotate_single": lambda: backend.rotate_single(h, g, 0.1, max_body=None),
         "fast_comm": lambda: _brennic.fast_comm(h, g),
         "fast_normal_order": lambda: [_brennic.fast_normal_order(term) for term in every_order],
         "lcu_one_norm": lambda: lcu_one_norm(every_order),
         "expand_to_majorana": lambda: expand_to_majorana(every_order)}
out = {}
for name in ([] if which == "none" else which.split(",")):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = calls[name]()
        best = min(best, time.perf_counter() - t0)
        del result
    out[name] = best
print(json.dumps(out))
"""


def operators(basis):
    """(whole-basis Hamiltonian, generator) of H2O in `basis`, built with this tree."""
    sys.path.insert(0, ROOT)
    from pyscf import lib

    from velnor.backends.corvath import Corvath
    from velnor.core.amplitudes import screened_doubles_pool
    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation

    lib.num_threads(1)
    rem = {"basis": basis, "active_space": "manual", "n_act": 4, "n_act_elec": 4, "orbital_opt": False}
    problem = build_problem(Calculation.from_blocks({"geometry": GEOMETRY}, rem, {}))
    h = dict(problem.hamiltonian.terms)
    pool = screened_doubles_pool(problem, kind="ccsd_screened", tol=1e-3)
    backend = Corvath()
    grads = [abs(backend.gradient(h, g, problem.occupied)) for g in pool]
    return h, pool[grads.index(max(grads))]


def every_ordering(basis):
    """The whole-basis Hamiltonian of H2O in `basis` as OpenFermion's get_fermion_operator writes it
    from the molecule's integrals: both orders of every pair of creators and of annihilators, the
    terms that repeat a creator or an annihilator (zero operators) left out."""
    import openfermion
    from pyscf import ao2mo, gto, scf

    mol = gto.M(atom=GEOMETRY, basis=basis, verbose=0)
    mf = scf.RHF(mol).run()
    c = mf.mo_coeff
    h1 = c.T @ mf.get_hcore() @ c
    eri = ao2mo.restore(1, ao2mo.kernel(mol, c), c.shape[1])
    one, two = openfermion.chem.molecular_data.spinorb_from_spatial(h1, eri.transpose(0, 2, 3, 1))
    op = openfermion.get_fermion_operator(openfermion.InteractionOperator(mol.energy_nuc(), one, 0.5 * two))

    def vanishes(term):
        creators = [m for m, a in term if a == 1]
        annihilators = [m for m, a in term if a == 0]
        return len(set(creators)) < len(creators) or len(set(annihilators)) < len(annihilators)

    return {t: complex(v) for t, v in op.terms.items() if not vanishes(t)}


def child(tree, path, repeat, which, prefix=()):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", PYTHONHASHSEED="0")
    out = subprocess.run([*prefix, sys.executable, "-c", CHILD, tree, path, str(repeat), which], env=env,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def instructions(tree, path, which):
    """Instructions of the child that runs `which` once (callgrind's total)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        child(tree, path, 1, which, prefix=("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"))
        with open(out) as handle:
            for line in handle:
                if line.startswith("totals:") or line.startswith("summary:"):
                    return int(line.split()[1])
    raise RuntimeError("no callgrind totals")


def main():
    p = parser(__doc__.split("\n\n")[0])
    p.add_argument("--against", help="a built velnor tree (an earlier commit); required but with --quick")
    p.add_argument("--rounds", type=int, default=6)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--callgrind", action="store_true")
    args = p.parse_args()
    if args.quick:
        args.against, args.rounds, args.repeat, args.callgrind = args.against or ROOT, 1, 1, False
    elif not args.against:
        p.error("--against is required")
    trees = {"this": ROOT, "against": os.path.abspath(args.against)}

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "ops.pkl")
        basis, label = ("sto-3g", "H2O/STO-3G") if args.quick else ("cc-pvdz", "H2O/cc-pVDZ")
        h, g = operators(basis)
        small_basis, small_label = ("sto-3g", "H2O/STO-3G") if args.quick else ("6-31g", "H2O/6-31G")
        every_order = every_ordering(small_basis)
        with open(path, "wb") as handle:
            pickle.dump({"h": h, "g": g, "every_order": every_order}, handle)
        print(f"{label} whole basis: {len(h)} terms; generator {sorted(g)[0]} - h.c.")
        print(f"{small_label} in every ordering (fast_normal_order, lcu_one_norm, expand_to_majorana): "
              f"{len(every_order)} terms")
        times = {name: {op: [] for op in OPERATIONS} for name in trees}
        for r in range(args.rounds):
            # Each tree goes first in every other round.
            for name in (("this", "against") if r % 2 == 0 else ("against", "this")):
                for op, t in child(trees[name], path, args.repeat, ",".join(OPERATIONS)).items():
                    times[name][op].append(t)
        print(f"{'operation':<20}{'this (s)':>12}{'against (s)':>14}{'ratio':>9}{'median ratio':>15}")
        for op in OPERATIONS:
            this, against = times["this"][op], times["against"][op]
            median = statistics.median(a / b for a, b in zip(this, against))
            print(f"{op:<20}{min(this):>12.4f}{min(against):>14.4f}{min(this) / min(against):>9.3f}{median:>15.3f}")

        if args.callgrind:
            h, g = operators("6-31g")
            with open(path, "wb") as handle:
                pickle.dump({"h": h, "g": g, "every_order": every_order}, handle)
            print(f"\ninstructions under callgrind, H2O/6-31G whole basis ({len(h)} terms; in every ordering "
                  f"{len(every_order)})")
            print(f"{'operation':<20}{'this':>16}{'against':>16}{'ratio':>9}")
            base = {name: instructions(tree, path, "none") for name, tree in trees.items()}
            for op in OPERATIONS:
                n = {name: instructions(tree, path, op) - base[name] for name, tree in trees.items()}
                print(f"{op:<20}{n['this']:>16,}{n['against']:>16,}{n['this'] / n['against']:>9.4f}")


if __name__ == "__main__":
    main()
