"""Problem construction, amplitudes, exact solves and expectation-value truncation.

Compiled modules (sources in src/core/):
    hamiltonian   `build_problem`: molecule, SCF, active space and the second-quantised
                  Hamiltonian as a `Problem`: hamiltonian.cpp, with the Python-free operator
                  assembly assembly_core.{hpp,cpp}
    amplitudes    MP2/CCSD doubles amplitudes and the screened generator pool: amplitudes.cpp
    analysis      `fci_energy` and the other exact-solve services (the state of the spin asked
                  for, the sector rule DMRG shares): analysis.cpp, over the Python-free sector
                  code sector.{hpp,cpp} (determinants), sector_core.{hpp,cpp} (the matrix-free
                  product and the integrals PySCF's solver takes) and spin_core.{hpp,cpp} (S^2,
                  the spin-symmetry test, determinant energies)
    tullan        `tullanate`, expectation-value truncation: tullan.cpp (module, native routes),
                  tullan_generic.cpp (NumPy routes), over the Python-free tullan_core.{hpp,cpp}
Python:
    dmrg          DMRG solves of active-space operators with block2 (optional extra): a package,
                  one module per idea (its __init__ says which)
"""
