"""Checks of a calculation that need no mean field: `velnor check` and `velnor run` make them before
the first SCF iteration, and each refusal is a `CheckError` naming the keyword, file or label.

Modules, one per idea:
    base          `CheckError` and `shown`, how a message echoes a value
    values        the types of the numbers a Calculation of the API may hold unconverted, and
                  keyword values against their ranges (thresholds, the SELVO band, counts, body
                  caps, bond dimensions, checkpoints, the shift family)
    outputs       output paths: the walk of a path as the kernel opens it (`output_target`, which
                  the driver writes through), and the outputs velnor does not write (a folder, a
                  file the input reads, the other output)
    molecule      the XYZ file, elements, coordinates, close atoms, electrons against charge,
                  multiplicity and basis; builds the PySCF molecule
    active_space  the active space against the molecule (and a window that leaves the generator
                  pool of tamrin and kessary something to hold), the spin against the active
                  space, the working basis against the backend that runs (`check_backend_range`,
                  once the registry has chosen it)
    sizes         the steps whose size the input fixes against the available memory: the
                  reference backend's Fock space, the BLISS shift family; the run asks again with
                  the built problem's sizes
    settings      `READS` and `unread_settings`: the keywords an input sets that its run does not read

`check_calculation(calc)` runs them in that order and returns the PySCF molecule, for the report
of `velnor check` and for `check_backend_range`.  The memory estimates themselves live in
`velnor.memory` (the BLISS family's in the shift module, where the family is built).
"""

from velnor.checks.active_space import (EXTERNAL_POOL_METHODS, WHOLE_BASIS_METHODS, check_active_space,
                                        check_active_spin, check_backend_range)
from velnor.checks.base import SHOWN, CheckError, naming_the_line, shown
from velnor.checks.molecule import (MAX_COORDINATE, MIN_ATOM_DISTANCE, check_distances, check_elements, check_molecule,
                                    quiet_pyscf)
from velnor.checks.outputs import (MAX_LINKS, OUTPUT_KEYWORDS, OutputRefused, OutputTarget, check_output_path,
                                   check_output_targets, output_target)
from velnor.checks.settings import READS, Reads, unread_setting, unread_settings
from velnor.checks.sizes import check_fock_space, check_shift_size, require_fock_space_memory, require_shift_memory
from velnor.checks.values import (FLOAT_RANGES, FLOAT_THRESHOLDS, INT_RANGES, KESSARY_ORDERS, MAX_BOND_DIM,
                                  MAX_ITERATIONS, MAX_SERIES_ORDER, MAX_SWEEPS, MIN_BODY_CAP, check_band,
                                  check_checkpoints, check_counts, check_keyword_values, check_value_types)


def check_calculation(calc, input_path=None):
    """Every check that needs no mean field; raises CheckError (a TypeError for a value of another
    type than its keyword's).  Returns the PySCF molecule.  `input_path`, the file the calculation
    was read from, is refused as an output, and a refused value is named with the file and the
    line that sets it (an atom of an XYZ geometry with the file's line), as the parser names its
    refusals."""
    check_value_types(calc.rem)
    # The XYZ file is read only when the geometry is not given inline.
    xyz_path = None if "geometry" in calc.molecule else calc.molecule.get("xyz_file")
    with naming_the_line(input_path, xyz_path):
        check_keyword_values(calc.rem)
        check_output_targets(calc.rem, input_path, xyz_path)
        mol = check_molecule(calc)
        check_active_space(calc.rem, mol)
        check_shift_size(calc.rem, mol)
    return mol
