"""Small helpers shared by several test files."""
import signal
import subprocess
import sys
import textwrap
import time
from types import SimpleNamespace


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


def canonical_hamiltonian(geometry, basis="sto-3g"):
    """(mol, mf, op, n_orb): the spin-orbital Hamiltonian of the canonical RHF orbitals, built
    here from PySCF integrals with OpenFermion (an independent route to the problem module's)."""
    import numpy as np
    import openfermion as of
    from pyscf import ao2mo, gto, scf

    mol = gto.M(atom=geometry, basis=basis, verbose=0)
    mf = scf.RHF(mol).run()
    c = mf.mo_coeff
    n = c.shape[1]
    h1 = c.T @ mf.get_hcore() @ c
    eri = ao2mo.restore(1, ao2mo.kernel(mol, c), n)
    one, two = of.chem.molecular_data.spinorb_from_spatial(h1, np.asarray(eri.transpose(0, 2, 3, 1), order="C"))
    op = of.normal_ordered(of.get_fermion_operator(of.InteractionOperator(mol.energy_nuc(), one, 0.5 * two)))
    return mol, mf, op, n


def casci_hamiltonian(geometry, n_act, n_act_elec, basis="sto-3g"):
    """(op, (h1, eri, ecore), mf): PySCF's CASCI Hamiltonian on canonical RHF orbitals as a
    spin-orbital term mapping built with OpenFermion, and the spatial integrals it comes from."""
    import numpy as np
    import openfermion as of
    from pyscf import ao2mo, gto, mcscf, scf

    mf = scf.RHF(gto.M(atom=geometry, basis=basis, verbose=0)).run()
    cas = mcscf.CASCI(mf, n_act, n_act_elec)
    h1, ecore = cas.get_h1eff()
    eri = ao2mo.restore(1, cas.get_h2eff(), n_act)
    one, two = of.chem.molecular_data.spinorb_from_spatial(h1, np.asarray(eri.transpose(0, 2, 3, 1), order="C"))
    op = of.normal_ordered(of.get_fermion_operator(of.InteractionOperator(ecore, one, 0.5 * two)))
    return {t: complex(c) for t, c in op.terms.items()}, (h1, eri, ecore), mf


def ladder_matrices(n):
    """Dense annihilators a_p on n modes (Jordan-Wigner; mode 0 is the most significant bit of
    the basis index)."""
    from functools import reduce

    import numpy as np

    eye, z = np.eye(2), np.diag([1.0, -1.0])
    a = np.array([[0.0, 1.0], [0.0, 0.0]])
    return [reduce(np.kron, [z] * p + [a] + [eye] * (n - p - 1)) for p in range(n)]


def dense_matrix(op, n):
    """Dense matrix of a term mapping {((mode, action), ...): coefficient} on n modes."""
    import numpy as np

    a = ladder_matrices(n)
    dim = 2 ** n
    out = np.zeros((dim, dim), complex)
    for term, c in op.items():
        f = np.eye(dim, dtype=complex)
        for mode, action in term:
            f = f @ (a[mode].T if action else a[mode])
        out += complex(c) * f
    return out


def literal_orvex_setup(problem, hermitian, pool_kind, signed=True, module=None):
    """The preparation of the projective eigensolver written out with OpenFermion's sector matrices
    and the module's Python-level pieces (pool, tau, orbital energies): an independent route to the
    one inside `_numpy_reference_orvex`.  With `signed` the residual of an entry is measured along
    G|R> and a mirror-only entry takes the denominator of the determinant it reaches; without it
    the plain residual Re chi[mu] and the occupied-minus-virtual denominator are used."""
    import numpy as np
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


def literal_orvex_iterate(s, max_iter, res_tol):
    """The iteration of the projective eigensolver on a prepared `literal_orvex_setup` state, with
    the module's `_apply_ansatz`, `_apply_ansatz_dagger` and `_DIIS`.  Returns (energy, iterations,
    residual)."""
    import numpy as np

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
