"""Majorana algebra, projection onto the active space and BLISS shifts.

Compiled modules (sources in src/downfold/):
    majorana    Majorana monomials, expansion and conversion back to fermionic form:
                majorana.cpp, majorana_py.cpp, over the Python-free majorana_core.{hpp,cpp}
    projector   `downfold_to_active`: projector.cpp, over the Python-free projector_core.{hpp,cpp}
    bliss       BLISS shifts: bliss.cpp, over the Python-free bliss_core.{hpp,cpp}
"""
