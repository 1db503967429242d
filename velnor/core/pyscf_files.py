"""PySCF writes no file for velnor.

PySCF keeps the mean field and the CASSCF orbitals in a checkpoint file in TMPDIR, and its
integral transformations (`ao2mo.kernel(mol, mo)`, and CASSCF's own when its memory budget is short
of the in-core one) keep their intermediates in temporary HDF5 files there.  velnor reads none of
them, and a write that fails (a full TMPDIR, a file-size limit) ends the process inside HDF5 or
leaves the file behind.  `no_checkpoint` turns a solver's checkpoint off; `integrals` and `casscf`
run with the temporary HDF5 files held in memory: the same arithmetic on the same numbers, bit for
bit, with no file system underneath.  They are never larger than the full integral array velnor
holds anyway.
"""

import contextlib
import io


def no_checkpoint(solver):
    """No checkpoint file for a PySCF mean field or CASSCF.  The empty file a mean field makes when
    it is created goes at once."""
    solver.chkfile = None
    if hasattr(solver, "_chkfile"):
        solver._chkfile = None


def _memory_file(on_disk):
    import h5py

    def memory_file(filename=None, *args, **kwargs):
        if filename is not None:  # a file the caller named is the caller's
            return on_disk(filename, *args, **kwargs)
        return h5py.File(io.BytesIO(), "w")

    return memory_file


@contextlib.contextmanager
def _temporary_files_in_memory():
    """PySCF's temporary HDF5 files (`pyscf.lib.H5TmpFile()`) in memory within the block."""
    from pyscf import lib

    on_disk = lib.H5TmpFile
    lib.H5TmpFile = _memory_file(on_disk)
    try:
        yield
    finally:
        lib.H5TmpFile = on_disk


def integrals(ao2mo, mol, mo):
    """`ao2mo.kernel(mol, mo)`, its temporary files in memory."""
    with _temporary_files_in_memory():
        return ao2mo.kernel(mol, mo)


def casscf(mc, mo):
    """`mc.kernel(mo)` for a PySCF CASSCF, its temporary files in memory."""
    with _temporary_files_in_memory():
        return mc.kernel(mo)
