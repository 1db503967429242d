"""Downfolding and solver methods: each takes a `Problem` and a backend and returns a `Result`.

Compiled modules (sources in src/methods/, written with the method toolkit
src/methods/method_kit.hpp):
    tamrin    `TAMRIN`, closed-form unitary downfolding: tamrin.cpp
    selvo     `SELVO`, double unitary coupled-cluster downfolding: selvo.cpp
    kessary   `KESSARY`, projective unitary coupled-cluster downfolding: kessary.cpp
    ostrane   `Ostrane`, CCSD similarity-transform downfolding with a non-Hermitian sector solve:
              ostrane.cpp over nonhermitian_core.{hpp,cpp} (sector matrices on determinant bit
              strings)
    (selvo and ostrane read doubles amplitude arrays through amplitude_array.hpp)
    orvex     `ORVEX`, projective quantum eigensolver on the active space: orvex.cpp over its
              state-vector core orvex_core.{hpp,cpp}
Python:
    base      `Method` (the base of every method class) and `Result` (the record `run` returns)

`METHODS` maps each keyword value of `method` to the module and class that implement it; the
driver reads it.
"""

METHODS = {
    "tamrin": ("velnor.methods.tamrin", "TAMRIN"),
    "selvo": ("velnor.methods.selvo", "SELVO"),
    "kessary": ("velnor.methods.kessary", "KESSARY"),
    "ostrane": ("velnor.methods.ostrane", "Ostrane"),
    "orvex": ("velnor.methods.orvex", "ORVEX"),
}
