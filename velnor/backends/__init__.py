"""Operator backends: the operator algebra every method runs on.

Compiled modules (sources in src/backends/):
    halvery   `Halvery`, the reference backend on OpenFermion ("openfermion"): halvery.cpp,
              host_series.cpp (the nested-commutator series both host backends share)
    corvath   `Corvath`, the CPU backend over the native kernel _brennic ("cpu"): corvath.cpp
              (generic routes), corvath_native.cpp (native routes), host_series.cpp
    dravik    `Dravik`, the GPU backend on bit-packed Majorana arrays in CuPy ("gpu"): dravik.cpp
              (module and class), dravik_arrays.cpp (array routines), dravik_kernel.cpp (the
              run-time compiled product kernel), dravik_ops.cpp (the operations),
              dravik_core.hpp (Python-free monomial products and merges); the angle of a generator
              without closed form by the CPU backend's search (corvath_native.cpp)
Python:
    base      `Backend` (the contract: operations, argument forms, result rules) and `FermionOp`

The C++ side of the contract (series constants, noise cuts, the 1/n! rule, argument checks, and
ClassBody, through which a backend registers its members) is src/backends/contract_core.hpp and
contract.hpp; what a backend module offers other modules natively, through its capsule `__capi__`,
is declared in capsules.hpp.  `BACKENDS` maps each keyword value of `backend` to the module and class that
implement it; the driver's registry reads it.
"""

BACKENDS = {
    "openfermion": ("velnor.backends.halvery", "Halvery"),
    "cpu": ("velnor.backends.corvath", "Corvath"),
    "gpu": ("velnor.backends.dravik", "Dravik"),
}

# The backend that the registry falls back to.
REFERENCE_BACKEND = "openfermion"

# The spin-orbitals a backend's operators can act on, and why; the reference backend has no such
# limit (its angle search is bounded by memory instead: FOCK_SPACE_ANGLE_SEARCH).
SPIN_ORBITAL_LIMITS = {
    "cpu": (128, "its kernel packs modes 0 to 127 into a term key"),
    "gpu": (64, "a Majorana monomial is two 64-bit words, 128 Majorana modes"),
}

# Backends whose angle search (TAMRIN's optimal_theta) works on state vectors over the whole Fock
# space of the working basis.
FOCK_SPACE_ANGLE_SEARCH = ("openfermion",)
