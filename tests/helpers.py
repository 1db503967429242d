"""Small helpers shared by several test files."""
import os
import signal
import subprocess
import sys
import textwrap
import time
from types import SimpleNamespace
from typing import NamedTuple

import numpy as np

from velnor.backends.base import Backend
from velnor.backends.dravik import Dravik


# The water geometry of the command-line tests (the demo's), as an input file's $molecule block.
H2O_MOLECULE = """$molecule
0 1
O   0.000000   0.000000   0.117790
H   0.000000   0.755453  -0.471161
H   0.000000  -0.755453  -0.471161
$end
"""


def defaults(**overrides):
    """Every keyword of the registry at its default, with `overrides` applied: a method's options."""
    from velnor.input.keywords import KEYWORDS

    opts = {name: kw.default for name, kw in KEYWORDS.items()}
    opts.update(overrides)
    return opts


class RecordingOptions(dict):
    """Options that record every read in `reads`, in order: ("[]", key) for options[key],
    ("get", key, *fallback) for options.get(key, *fallback)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.reads = []

    def __getitem__(self, key):
        self.reads.append(("[]", key))
        return super().__getitem__(key)

    def get(self, key, *fallback):
        self.reads.append(("get", key) + fallback)
        return super().get(key, *fallback)


class RecordingCalls:
    """Mixin for a host backend subclass: records each commutator ("commutator") and each body cap
    (("cap", max_body)) it is asked for in `calls`, then runs the backend's own."""

    def commutator(self, a, b):
        self.calls.append("commutator")
        return super().commutator(a, b)

    def _truncate_body(self, op, max_body):
        self.calls.append(("cap", max_body))
        return super()._truncate_body(op, max_body)


class Log(list):
    """A call log: one tuple (name, *arguments) per call, in order."""

    def names(self):
        return [c[0] for c in self]


class RecordingBackend(Backend):
    """A stand-in backend named "mock" that appends the calls it answers to `log`.  Its similarity
    transform is logged as ("similarity_transform", h, generator, keyword arguments) and answered
    with self.transformed(); a method's tests add the other operations the method calls."""

    name = "mock"

    def __init__(self, log):
        self.log = log

    def similarity_transform(self, h, generator, **kwargs):
        self.log.append(("similarity_transform", h, generator, kwargs))
        return self.transformed()


def velnor_run(tmp_path, capsys, molecule, output=True, **rem):
    """`velnor run` on an input file of the molecule block (charge and multiplicity first) and the
    rem settings in the order given, the JSON document written beside it unless output is false:
    (printed report, JSON document or None).  A failing run fails the test."""
    import json

    from velnor import cli

    out = tmp_path / "run.json"
    if output:
        rem["output"] = out
    path = tmp_path / "run.in"
    lines = "".join(f"{key} {value}\n" for key, value in rem.items())
    path.write_text(f"$molecule\n{molecule}\n$end\n$rem\n{lines}$end\n")
    assert cli.main(["run", str(path)]) == 0
    return capsys.readouterr().out, json.loads(out.read_text()) if output else None


def anti(tau, literal=False):
    """tau - tau^dagger for a dict of terms: the adjoint written in normal order (its reordering
    sign included), or with literal=True as the reversed product with every action flipped."""
    out = dict(tau)
    for t, c in tau.items():
        if literal:
            dag, sign = tuple((m, 1 - a) for m, a in reversed(t)), 1
        else:
            cre = sorted((m for m, a in t if a == 0), reverse=True)
            ann = sorted((m for m, a in t if a == 1), reverse=True)
            # (a+_p a+_q a_r a_s)^dagger = a+_s a+_r a_q a_p, normal-ordered with an even number of swaps
            sign = (-1) ** (len(cre) * (len(cre) - 1) // 2 + len(ann) * (len(ann) - 1) // 2)
            dag = tuple((m, 1) for m in cre) + tuple((m, 0) for m in ann)
        out[dag] = out.get(dag, 0) - sign * complex(c).conjugate()
    return out


def hermitian_operator(n, seed):
    """A random Hermitian normal-ordered one- and two-body operator on n modes, with a constant."""
    rng = np.random.default_rng(seed)
    m = rng.normal(size=(n, n)) + 0.2j * rng.normal(size=(n, n))
    m = m + m.conj().T
    h = {((p, 1), (q, 0)): complex(m[p, q]) for p in range(n) for q in range(n)}
    for p, q, r, s in [(1, 0, 1, 0), (3, 2, 1, 0), (2, 0, 2, 0), (3, 1, 3, 1), (n - 1, 2, 3, 0), (2, 1, 1, 0)]:
        c = complex(rng.normal(), 0.3 * rng.normal())
        for t, v in [(((p, 1), (q, 1), (r, 0), (s, 0)), c), (((s, 1), (r, 1), (q, 0), (p, 0)), c.conjugate())]:
            h[t] = h.get(t, 0) + v
    h[()] = 0.7
    return h


class HostDravik(Dravik):
    """The GPU backend with NumPy as its array module: every operation runs on host arrays."""

    _xp = staticmethod(lambda: np)


def import_in_subinterpreter(path, module):
    """Import `module` (found on `path`) in the main interpreter of a fresh process, then again in
    a second interpreter of that process; returns what the second import printed or raised."""
    script = textwrap.dedent(f"""
        import sys, _xxsubinterpreters as interpreters
        sys.path.insert(0, {path!r})
        import {module}
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import sys; sys.path.insert(0, {path!r}); import {module}")
        except interpreters.RunFailedError as exc:
            print(exc)
        else:
            print("loaded")
    """)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout


def run_under_address_limit(setup, body, headroom, hard=False, **run):
    """Run a script in a fresh interpreter: `setup` (imports, data), then an address-space limit of
    what the process maps at that point plus `headroom` bytes, as batch systems set them, then
    `body`.  The hard limit stays where it is (an unprivileged process cannot raise it), or with
    `hard` is set to the same figure, as `ulimit -v` sets both.  `run` goes to subprocess.run;
    returns its CompletedProcess, with the output captured as text."""
    limit = textwrap.dedent(f"""
        import resource
        from velnor import memory
        _limit = memory._mapped_bytes() + {int(headroom)}
        resource.setrlimit(resource.RLIMIT_AS,
                           (_limit, _limit if {bool(hard)} else resource.getrlimit(resource.RLIMIT_AS)[1]))
    """)
    script = textwrap.dedent(setup) + limit + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, **run)


# The memory of a guarded step, in a child process: velnor.memory.available_memory is replaced by
# a stand-in that notes, at each question of the memory guard, the process's address space and
# resident memory and resets its resident peak (/proc/self/clear_refs), and answers "plenty", or
# "none" at the question `refuse`, whose MemoryError then tells the guard's figure.
STEP_MEMORY = """
import json, sys
sys.path[:0] = {paths!r}
from velnor import memory
{setup}
seen = []
def status():
    with open("/proc/self/status") as handle:
        fields = dict(line.split(":", 1) for line in handle if ":" in line)
    return {{key: int(fields[key].split()[0]) * 1024 for key in ("VmPeak", "VmSize", "VmHWM", "VmRSS")}}
def question():
    seen.append(status())
    with open("/proc/self/clear_refs", "w") as handle:
        handle.write("5")
    return 0 if len(seen) == {refuse} else 1 << 60
memory.available_memory = question
try:
    {call}
except MemoryError as exc:
    print(json.dumps({{"refused": str(exc) + " / " + str(exc.__cause__)}}))
else:
    seen.append(status())
    print(json.dumps({{"seen": seen}}))
"""
SIZE_UNITS = {"B": 1, "KiB": 2**10, "MiB": 2**20, "GiB": 2**30, "TiB": 2**40, "PiB": 2**50}


class StepMemory(NamedTuple):
    """The memory guard's figures at one question and what the step it guards really took."""
    questions: int   # questions the call asked
    rows: int        # rows of the operator at the question
    priced: float    # bytes the guard asked for
    virtual: float   # address space the process reached from the question to the next one (or the
                     # end of the call), less what it mapped at the question; None when the process
                     # had mapped more before the question and never as much after (the peak read
                     # is a lifetime's)
    resident: float  # resident memory, likewise (its peak is reset at each question)

    @property
    def measured(self):
        """The bytes the step took: its address space where it can be read, else its resident
        memory."""
        return self.resident if self.virtual is None else self.virtual


def step_memory(setup, call, question=-1, to_end=False, timeout=600):
    """StepMemory of the `question`-th question (an index into those the call asks: -1 the last)
    of the memory guard while `call` (a statement) runs after `setup`, each in a fresh interpreter
    with this tree and these helpers on its path;
    with `to_end`, the memory is that of the rest of the call (a question that prices a whole step
    whose own accumulators ask again within it)."""
    import json
    import re

    def child(refuse):
        tests = os.path.dirname(os.path.abspath(__file__))
        script = STEP_MEMORY.format(paths=[os.path.dirname(tests), tests], setup=textwrap.dedent(setup), call=call,
                                    refuse=refuse)
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
        if run.returncode or not run.stdout.strip():
            raise RuntimeError(f"the step's child failed:\n{run.stdout[-2000:]}{run.stderr[-4000:]}")
        return json.loads(run.stdout.splitlines()[-1])

    seen = child(0)["seen"]
    asked = len(seen) - 1
    if not asked:
        raise RuntimeError("the call asked the memory guard nothing")
    k = question % asked
    refused = child(k + 1)["refused"]
    told = re.search(r"an operator of (\d+) terms being built needs about ([\d.]+) (\w+) more", refused)
    if not told:
        raise RuntimeError(f"no figures in the refusal: {refused}")
    at, after = seen[k], seen[k + 1:] if to_end else seen[k + 1:k + 2]
    readable = at["VmPeak"] == at["VmSize"] or after[-1]["VmPeak"] > at["VmPeak"]
    virtual = after[-1]["VmPeak"] - at["VmSize"] if readable else None
    resident = max(s["VmHWM"] for s in after) - at["VmRSS"]
    return StepMemory(asked, int(told[1]), float(told[2]) * SIZE_UNITS[told[3]], virtual, resident)


def creators(n, first=0):
    """One term of n creators on the distinct modes first, first + 1, ...: 2^n Majorana monomials."""
    return {tuple((first + p, 1) for p in range(n)): 1.0}


def short_terms(n_terms, length, n_modes, seed=1):
    """n_terms distinct terms of `length` operators (creators first) on distinct modes of
    0..n_modes-1: 2^length Majorana monomials each."""
    import random

    rng = random.Random(seed)
    op = {}
    while len(op) < n_terms:
        modes = rng.sample(range(n_modes), length)
        op[tuple((m, 1 if i < length // 2 else 0) for i, m in enumerate(modes))] = rng.uniform(-1.0, 1.0)
    return op


# Operators that outgrow a small memory within a fraction of a second, for the memory guards of
# the growing steps (an operator being built asks before it doubles from 65,536 terms on).

def growing_series():
    """(h, g): a one-body operator of 576 terms on 24 modes and a generator of 551 two-body terms:
    [h, g] has 22,815 terms, [[h, g], g] 1.8 million."""
    import itertools

    n = 24
    h = {((p, 1), (q, 0)): 0.1 * (1 + p + q) for p in range(n) for q in range(n)}
    g = {}
    for a, b in itertools.combinations(range(n), 2):
        g[((a, 1), (b, 1), (1, 0), (0, 0))] = 0.01 * (a + b)
        g[((0, 1), (1, 1), (b, 0), (a, 0))] = -0.01 * (a + b)
    return h, g


# A double excitation less its adjoint: a generator with A^3 = -A, rotated in closed form.
CUBIC = {((3, 1), (2, 1), (1, 0), (0, 0)): 1.0, ((1, 1), (0, 1), (3, 0), (2, 0)): -1.0}


def closed_form_operator():
    """112,320 two-body terms on 40 modes, each with a creator on modes 0-3: its commutator with
    CUBIC has 114,912 terms."""
    import itertools

    op = {}
    for q in range(4, 40):
        for p in range(4):
            for r, s in itertools.combinations(range(40), 2):
                op[((q, 1), (p, 1), (s, 0), (r, 0))] = 0.001 * (1 + p + 2 * q + 3 * r + 5 * s)
    return op


# The C++ unit tests of the cores that the developer build lists ("<name> <binary>" a line).
CORE_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "dev",
                          "core_tests.txt")


def core_tests():
    """{name: binary} of the cores' C++ unit tests, as the developer build lists them."""
    # A missing list is a failure, not a skip: the developer build always writes it.
    assert os.path.exists(CORE_TESTS), f"the list of C++ unit tests is not built: {CORE_TESTS} (run `make build`)"
    with open(CORE_TESTS) as f:
        return dict(line.split(" ", 1) for line in f.read().splitlines() if line)


def manual_problem(geometry, basis, n_act, n_act_elec, **rem):
    """(problem, calc) of a manual active space on RHF orbitals, on one OpenMP thread."""
    from pyscf import lib

    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation

    lib.num_threads(1)
    calc = Calculation.from_blocks({"geometry": geometry}, {"basis": basis, "active_space": "manual", "n_act": n_act,
                                                            "n_act_elec": n_act_elec, "orbital_opt": False, **rem}, {})
    return build_problem(calc), calc


def h2_one_double():
    """H2/STO-3G at 0.74 A with the bonding orbital as the whole active space, whose only double
    is 0 1 -> 2 3: SimpleNamespace(problem, calc, mf (the RHF), t2 (PySCF's CCSD amplitude
    t2[0, 0, 0, 0]), e_fci)."""
    from pyscf import cc, fci, gto, scf

    problem, calc = manual_problem([("H", (0, 0, 0)), ("H", (0, 0, 0.74))], "sto-3g", 1, 2)
    mf = scf.RHF(gto.M(atom="H 0 0 0; H 0 0 0.74", basis="sto-3g", verbose=0)).run()
    return SimpleNamespace(problem=problem, calc=calc, mf=mf, t2=float(cc.CCSD(mf).run(verbose=0).t2[0, 0, 0, 0]),
                           e_fci=fci.FCI(mf).kernel()[0])


def _openfermion_hamiltonian(constant, h1, eri):
    """The normal-ordered spin-orbital FermionOperator of spatial integrals (eri in chemists'
    order, unpacked), assembled with OpenFermion."""
    import openfermion as of

    one, two = of.chem.molecular_data.spinorb_from_spatial(h1, np.asarray(eri.transpose(0, 2, 3, 1), order="C"))
    return of.normal_ordered(of.get_fermion_operator(of.InteractionOperator(constant, one, 0.5 * two)))


def canonical_hamiltonian(geometry, basis="sto-3g"):
    """(mol, mf, op, n_orb): the spin-orbital Hamiltonian of the canonical RHF orbitals, built
    here from PySCF integrals with OpenFermion (an independent route to the problem module's)."""
    from pyscf import ao2mo, gto, scf

    mol = gto.M(atom=geometry, basis=basis, verbose=0)
    mf = scf.RHF(mol).run()
    c = mf.mo_coeff
    n = c.shape[1]
    h1 = c.T @ mf.get_hcore() @ c
    eri = ao2mo.restore(1, ao2mo.kernel(mol, c), n)
    return mol, mf, _openfermion_hamiltonian(mol.energy_nuc(), h1, eri), n


def casci_hamiltonian(geometry, n_act, n_act_elec, basis="sto-3g", spin=0):
    """(op, (h1, eri, ecore), mf): PySCF's CASCI Hamiltonian on canonical RHF orbitals (ROHF for
    `spin` = 2S > 0) as a spin-orbital term mapping built with OpenFermion, and the spatial
    integrals it comes from."""
    from pyscf import ao2mo, gto, mcscf, scf

    mf = (scf.ROHF if spin else scf.RHF)(gto.M(atom=geometry, basis=basis, spin=spin, verbose=0)).run()
    cas = mcscf.CASCI(mf, n_act, n_act_elec)
    h1, ecore = cas.get_h1eff()
    eri = ao2mo.restore(1, cas.get_h2eff(), n_act)
    op = _openfermion_hamiltonian(ecore, h1, eri)
    return {t: complex(c) for t, c in op.terms.items()}, (h1, eri, ecore), mf


def ladder_matrices(n):
    """Dense annihilators a_p on n modes (Jordan-Wigner; mode 0 is the most significant bit of
    the basis index)."""
    from functools import reduce

    eye, z = np.eye(2), np.diag([1.0, -1.0])
    a = np.array([[0.0, 1.0], [0.0, 0.0]])
    return [reduce(np.kron, [z] * p + [a] + [eye] * (n - p - 1)) for p in range(n)]


def dense_matrix(op, n):
    """Dense matrix of a term mapping {((mode, action), ...): coefficient} on n modes."""
    a = ladder_matrices(n)
    dim = 2 ** n
    out = np.zeros((dim, dim), complex)
    for term, c in op.items():
        f = np.eye(dim, dtype=complex)
        for mode, action in term:
            f = f @ (a[mode].T if action else a[mode])
        out += complex(c) * f
    return out


def sector_matrix(op, n, n_elec):
    """Dense matrix of a normal-ordered, particle-number-conserving term mapping on the determinants
    of `n_elec` electrons in `n` spin-orbitals: the block of `dense_matrix` on those determinants
    (rows and columns in ascending basis-index order), built without the whole Fock space."""
    from itertools import combinations

    occupations = list(combinations(range(n), n_elec))
    index = [sum(1 << (n - 1 - q) for q in occ) for occ in occupations]
    basis = np.array([sum(1 << q for q in occ) for occ in occupations], dtype=np.int64)[np.argsort(index)]
    d = len(basis)
    by_mask = np.argsort(basis)
    cre, ann, coef = [], [], []
    for term, c in op.items():
        cm = [m for m, a in term if a == 1]
        am = [m for m, a in term if a == 0]
        if ([a for _, a in term] != [1] * len(cm) + [0] * len(am) or cm != sorted(set(cm), reverse=True)
                or am != sorted(set(am), reverse=True) or len(cm) != len(am)):
            raise ValueError(f"not a normal-ordered number-conserving term: {term}")
        if len(am) <= n_elec:
            cre.append(sum(1 << m for m in cm))
            ann.append(sum(1 << m for m in am))
            coef.append(complex(c))
    out = np.zeros(d * d, complex)
    if coef:
        # a_C^dagger a_A |x> for every term and determinant at once: the annihilators (lowest mode
        # first) pass the occupied modes below each of them, the creators those of x without A.
        A, C = np.array(ann, np.int64)[:, None], np.array(cre, np.int64)[:, None]
        x = basis[None, :]
        ok = ((x & A) == A) & ((x & ~A & C) == 0)
        parity = np.zeros(ok.shape, np.int64)
        occupied = np.array([[q for q in range(n) if b >> q & 1] for b in basis], np.int64).reshape(d, n_elec)
        for j in range(n_elec):
            b = occupied[:, j][None, :]
            parity += np.bitwise_count(A >> (b + 1))
            parity += np.where((A >> b) & 1, 0, np.bitwise_count(C >> (b + 1)))
        y = ((x & ~A) | C)[ok]
        rows = by_mask[np.searchsorted(basis[by_mask], y)]
        cols = np.broadcast_to(np.arange(d), ok.shape)[ok]
        vals = np.broadcast_to(np.array(coef)[:, None], ok.shape)[ok] * (1 - 2 * (parity[ok] & 1))
        idx = rows * d + cols
        out += np.bincount(idx, weights=vals.real, minlength=d * d)
        out += 1j * np.bincount(idx, weights=vals.imag, minlength=d * d)
    return out.reshape(d, d)


def sz_block(op, n, n_elec, two_sz):
    """The block 2Sz = two_sz of `sector_matrix(op, n, n_elec)` (alpha = even spin-orbitals)."""
    sz = {((p, 1), (p, 0)): 0.5 - p % 2 for p in range(n)}
    block = np.flatnonzero(np.isclose(2 * np.diag(sector_matrix(sz, n, n_elec)).real, two_sz))
    return sector_matrix(op, n, n_elec)[np.ix_(block, block)]


def block_states(op, n_spinorb, n_elec, two_sz):
    """(energies, <S^2>) of the block 2Sz = two_sz of a term mapping, densely, in ascending
    energy; within a degenerate level the lowest <S^2> it holds."""
    import openfermion as of

    h = sz_block(op, n_spinorb, n_elec, two_sz)
    s2 = sz_block(of.normal_ordered(of.s_squared_operator(n_spinorb // 2)).terms, n_spinorb, n_elec, two_sz)
    w, v = np.linalg.eigh(h)
    levels = []
    for e in w:
        if levels and abs(e - levels[-1][0]) < 1e-8:
            continue
        level = v[:, np.abs(w - e) < 1e-8]
        levels.append((e, np.linalg.eigvalsh(level.conj().T @ s2 @ level)[0]))
    return levels


def literal_orvex_setup(problem, hermitian, pool_kind, signed=True, module=None):
    """The preparation of the projective eigensolver written out with OpenFermion's sector matrices
    and the module's Python-level pieces (pool, tau, orbital energies): an independent route to the
    one inside `_numpy_reference_orvex`.  With `signed` the residual of an entry is measured along
    G|R> and a mirror-only entry takes the denominator of the determinant it reaches; without it
    the plain residual Re chi[mu] and the occupied-minus-virtual denominator are used."""
    from openfermion import hermitian_conjugated
    from openfermion.linalg import get_number_preserving_sparse_operator

    if module is None:
        import velnor.methods.orvex as module
    h_active, n_so, n_elec = module._active_hamiltonian(problem)
    ref_det = [i < n_elec for i in range(n_so)]

    def sparse(op):
        return get_number_preserving_sparse_operator(op, n_so, n_elec, spin_preserving=False,
                                                     reference_determinant=ref_det)

    H = sparse(module._as_fermion_operator(h_active))
    e0 = np.zeros(H.shape[0], complex)
    e0[0] = 1.0
    eps = module._active_orbital_energies(problem, n_so)
    sgs, deltas, mu_idx, signs = [], [], [], []
    for occ, vir in module._enumerate_pool(n_so, n_elec, pool_kind):
        tau = module._tau_operator(occ, vir)
        gen = tau - hermitian_conjugated(tau) if hermitian else tau
        S = sparse(gen)
        v = S @ e0
        hits = np.flatnonzero(np.abs(v) > 1e-12)
        if hits.size == 0:
            continue
        delta = sum(eps[i] for i in occ) - sum(eps[a] for a in vir)
        if signed and not np.any(np.abs(sparse(tau) @ e0) > 1e-12):
            delta = -delta
        if abs(delta) < 1e-6:
            delta = -1.0
        sgs.append(S)
        deltas.append(delta)
        mu_idx.append(int(hits[0]))
        signs.append(np.sign(v[hits[0]].real) if signed else 1.0)
    return SimpleNamespace(module=module, hermitian=hermitian, H=H, e0=e0, sgs=sgs, mu_idx=mu_idx,
                           deltas=np.asarray(deltas, float), signs=np.asarray(signs, float))


def literal_orvex_iterate(s, max_iter, res_tol, told=None):
    """The iteration of the projective eigensolver on a prepared `literal_orvex_setup` state, with
    the module's `_apply_ansatz`, `_apply_ansatz_dagger` and `_DIIS`.  Returns (energy, iterations,
    residual); a list `told` receives (iteration, residual norm, energy) of every pass."""
    m, e0, H = s.module, s.e0, s.H
    if not s.sgs:
        return float(np.vdot(e0, H @ e0).real), 0, 0.0
    diis = m._DIIS(start=2)
    amps = np.zeros(len(s.sgs))
    it, norm = 0, float("inf")
    for it in range(1, max_iter + 1):
        psi = m._apply_ansatz(s.sgs, amps, e0, s.hermitian)
        chi = m._apply_ansatz_dagger(s.sgs, amps, H @ psi, s.hermitian)
        r = s.signs * np.real(chi[s.mu_idx])
        norm = float(np.linalg.norm(r))
        if told is not None:
            told.append((it, norm, float(chi[0].real)))
        if norm < res_tol:
            break
        step = r / s.deltas
        amps = diis.extrapolate(amps + step, step)
    chi = m._apply_ansatz_dagger(s.sgs, amps, H @ m._apply_ansatz(s.sgs, amps, e0, s.hermitian), s.hermitian)
    return float(chi[0].real), it, norm


def literal_orvex(problem, hermitian, pool_kind, max_iter, res_tol, signed=True, module=None):
    """(energy, iterations, residual) of the literal route: setup, then iteration."""
    return literal_orvex_iterate(literal_orvex_setup(problem, hermitian, pool_kind, signed, module), max_iter,
                                 res_tol)


def seconds_to_interrupt(fn, after=0.2):
    """Run fn() with a SIGALRM handler raising KeyboardInterrupt `after` seconds in, as Ctrl-C does;
    returns the seconds from the signal until fn stopped with it (fn must not finish first)."""

    def handler(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    start = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, after)
    try:
        fn()
    except KeyboardInterrupt:
        return time.perf_counter() - start - after
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    raise AssertionError("the call finished before the interrupt")


def series_told(run):
    """(run(), the progress lines it told, the (k, n, terms) of every line that tells order k of n
    of a nested-commutator series), warnings ignored."""
    import re
    import warnings

    from velnor import progress

    heard = []
    with progress.listening(heard.append), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = run()
    order = re.compile(r"similarity transform order (\d+) of (\d+): (\d+) terms, \d+\.\d s")
    return result, heard, [tuple(map(int, m.groups())) for m in map(order.fullmatch, heard) if m]
