"""Timing and comparison helpers shared by the benchmarks (run with the repository root on the path)."""
import argparse
import time

from velnor.backends.base import Backend


def timed(f, *args, repeat=1):
    """(best wall time over `repeat` calls, result of the last call) of f(*args)."""
    best, out = float("inf"), None
    for _ in range(repeat):
        out = None  # the previous result is freed outside the timing
        t = time.perf_counter()
        out = f(*args)
        best = min(best, time.perf_counter() - t)
    return best, out


def clocked(clock, phase, fn):
    """fn, with the time of every call added to clock[phase]."""

    def call(*args, **kwargs):
        t0 = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            clock[phase] += time.perf_counter() - t0

    return call


class Timed(Backend):
    """A method's backend: every operation is forwarded to `inner`, and the time of those named in
    `phases` ({operation: phase}) is added to clock[phase].  Not the inner backend's own type, so a
    method takes its generic route through it (one call per operation)."""

    OPERATIONS = ("commutator", "multiply", "normal_order", "similarity_transform", "rotate_single",
                  "optimal_theta", "hf_expectation", "gradient", "majorana_real_cols")

    def __init__(self, inner, clock, phases):
        self.inner, self.clock, self.phases = inner, clock, phases
        self.name = inner.name


def _forwarding(operation):
    def forward(self, *args, **kwargs):
        fn = getattr(self.inner, operation)
        phase = self.phases.get(operation)
        return (fn if phase is None else clocked(self.clock, phase, fn))(*args, **kwargs)

    forward.__name__ = forward.__qualname__ = operation
    return forward


for _operation in Timed.OPERATIONS:
    setattr(Timed, _operation, _forwarding(_operation))


def hamiltonian_like(rng, n_so, n_terms, max_body):
    """A random number-conserving operator of n_terms terms of up to max_body bodies on n_so
    spin-orbitals (rng: random.Random)."""
    op = {}
    while len(op) < n_terms:
        k = rng.randint(1, max_body)
        cre = rng.sample(range(n_so), k)
        ann = rng.sample(range(n_so), k)
        op[tuple((p, 1) for p in cre) + tuple((q, 0) for q in ann)] = complex(rng.gauss(0, 1), rng.gauss(0, 0.1))
    return op


def max_difference(a, b):
    """Largest coefficient difference between two term mappings (0.0 for two empty ones)."""
    return max((abs(a.get(t, 0) - b.get(t, 0)) for t in set(a) | set(b)), default=0.0)


QUICK_HELP = ("the smallest case once: shows that the script runs and prints its table (the test suite runs "
              "this; its figures mean nothing)")


def parser(description, **kwargs):
    """An argument parser with the flag every benchmark has, --quick (args.quick)."""
    p = argparse.ArgumentParser(description=description, **kwargs)
    p.add_argument("--quick", action="store_true", help=QUICK_HELP)
    return p


def molecule_selection(description, molecules):
    """Parse --threads (PySCF OpenMP threads, default 1), --only MOLECULE and --quick (the first
    molecule, the smallest); set PySCF's thread count and return (the molecule keys to run, quick)."""
    from pyscf import lib

    p = parser(description)
    p.add_argument("--threads", type=int, default=1, help="PySCF OpenMP threads (default 1)")
    p.add_argument("--only", choices=sorted(molecules), help="run one molecule only")
    args = p.parse_args()
    lib.num_threads(args.threads)
    print(f"PySCF threads: {lib.num_threads()}")
    keys = [args.only] if args.only else list(molecules)
    return (keys[:1] if args.quick else keys), args.quick


def casci_and_fci(geometry, basis, problem, n_act, n_act_elec):
    """(CASCI of the (n_act_elec e, n_act o) window of the problem's orbitals, FCI of the whole
    basis), PySCF; geometry as [(symbol, (x, y, z)), ...]."""
    from pyscf import fci, gto, mcscf, scf

    atom = "; ".join(f"{s} {x} {y} {z}" for s, (x, y, z) in geometry)
    mf = scf.RHF(gto.M(atom=atom, basis=basis, verbose=0)).run()
    cas = mcscf.CASCI(mf, n_act, n_act_elec)
    cas.verbose = 0
    return cas.kernel(problem.extras["mo_coeff"])[0], fci.FCI(mf).kernel()[0]
