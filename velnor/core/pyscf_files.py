"""PySCF writes no file for velnor.

PySCF keeps the mean field and the CASSCF orbitals in a checkpoint file in TMPDIR, and its
integral transformations (`ao2mo.kernel(mol, mo)`, and CASSCF's own when its memory budget is short
of the in-core one) keep their intermediates in temporary HDF5 files there.  velnor reads none of
them, and a write that fails (a full TMPDIR, a file-size limit) ends the process inside HDF5 or
leaves the file behind.  `no_checkpoint` turns a solver's checkpoint off; `integrals` and `casscf`
run with the temporary HDF5 files held in memory: the same arithmetic on the same numbers, bit for
bit, with no file system underneath.  They are never larger than the full integral array velnor
holds anyway.  They are written in the calling thread, not PySCF's background writer, so that
memory running out while they grow is a MemoryError that names the size, and closed when the
call ends, however it ends.
"""

import contextlib
import io


def no_checkpoint(solver):
    """No checkpoint file for a PySCF mean field or CASSCF.  The empty file a mean field makes when
    it is created goes at once."""
    solver.chkfile = None
    if hasattr(solver, "_chkfile"):
        solver._chkfile = None


class _Buffer(io.BytesIO):
    """The bytes of a temporary file held in memory.  A write that cannot grow them says how much it
    asked for, as NumPy's refusals do, where the buffer's own MemoryError says nothing (and the
    buffer is gone: CPython frees it when it cannot grow it, and the file reads as closed)."""

    def write(self, data):
        end = self.tell() + memoryview(data).nbytes
        try:
            return super().write(data)
        except MemoryError:
            from velnor.memory import size_text

            raise MemoryError(f"Unable to allocate {size_text(end)} for a temporary HDF5 file of PySCF held in "
                              "memory") from None


def _memory_file(on_disk, opened):
    import h5py

    def memory_file(filename=None, *args, **kwargs):
        if filename is not None:  # a file the caller named is the caller's
            return on_disk(filename, *args, **kwargs)
        handle = h5py.File(_Buffer(), "w")
        opened.append(handle)
        return handle

    return memory_file


@contextlib.contextmanager
def _temporary_files_in_memory():
    """PySCF's temporary HDF5 files (`pyscf.lib.H5TmpFile()`) in memory within the block, written
    in the calling thread, and closed when the block ends.

    PySCF writes them from a background thread (`lib.call_in_background`) where it can; an error
    there, memory running out in the first place, reaches the caller as a ThreadRuntimeError whose
    first line names only the thread, and a file left to the garbage collector can outlive its
    buffer at exit, where HDF5 writes to the closed buffer and crashes.  In the calling thread the
    error is the MemoryError itself (the driver names the stage), and every file is closed while
    its buffer lives, however the block ends."""
    from pyscf import lib
    from pyscf.lib import misc

    on_disk, background = lib.H5TmpFile, misc.ASYNC_IO
    opened = []
    lib.H5TmpFile = _memory_file(on_disk, opened)
    misc.ASYNC_IO = False
    try:
        yield
    finally:
        lib.H5TmpFile, misc.ASYNC_IO = on_disk, background
        for handle in opened:
            with contextlib.suppress(Exception):  # a file that cannot be flushed any more is dropped all the same
                handle.close()


def integrals(ao2mo, mol, mo):
    """`ao2mo.kernel(mol, mo)`, its temporary files in memory."""
    with _temporary_files_in_memory():
        return ao2mo.kernel(mol, mo)


def casscf(mc, mo):
    """`mc.kernel(mo)` for a PySCF CASSCF, its temporary files in memory."""
    with _temporary_files_in_memory():
        return mc.kernel(mo)
