"""Small helpers shared by several test files."""
import subprocess
import sys
import textwrap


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
