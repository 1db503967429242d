"""The private scratch folder of a solve, where block2 keeps its files.

The folder is made private to this user (mode 0700) and goes on every way out.  block2's calls
return to the interpreter only when they are done, which takes minutes at times, and Python's
handlers run only then: while the folder exists, Ctrl-C, SIGTERM and SIGHUP end the `velnor`
command from the handler itself (`signals.answered_in_handler`), the folder removed, with the
command's line and status.  A Python caller's interpreter is not ended so: its Ctrl-C arrives when
block2's call returns.  A failure of block2 while the folder's file system is nearly full, or
under a file-size limit, says so.
"""

import contextlib
import os
import tempfile

from velnor import signals

# Free room of the scratch's file system below which a failure of block2 names it.
SCRATCH_LOW = 64 << 20


@contextlib.contextmanager
def scratch_folder():
    """A new private scratch folder for the block, answered in the signal handler while it exists
    and removed on the way out; a RuntimeError or ValueError of the block (block2 reports a file
    it could not write, or read back short, in its own words) says what may have caused it."""
    scratch = None
    answered = contextlib.ExitStack()
    try:
        with signals.held():  # no interrupt between making the folder and noting it
            scratch = tempfile.mkdtemp(prefix="velnor-dmrg-")  # private to this user (mode 0700)
            answered.enter_context(signals.answered_in_handler(scratch))
            answered.callback(signals.remove_folder, scratch)  # at the end, before the handlers go back
        try:
            yield scratch
        except (RuntimeError, ValueError) as exc:
            note = _scratch_note(scratch)
            if not note:
                raise
            raise RuntimeError(f"DMRG failed with its scratch folder in {os.path.dirname(scratch)} ({note}): "
                               f"{exc}") from exc
    finally:
        answered.close()  # the scratch folder removed, then the signals handed back


def _scratch_note(scratch):
    """What may have kept block2 from its scratch files: the file system of `scratch` nearly full
    (less than SCRATCH_LOW free), a file-size limit; the empty text when neither."""
    from velnor import memory

    notes = []
    with contextlib.suppress(OSError):
        st = os.statvfs(scratch)
        if st.f_bavail * st.f_frsize < SCRATCH_LOW:
            notes.append(f"only {memory.size_text(st.f_bavail * st.f_frsize)} free there")
    with contextlib.suppress(ImportError, ValueError, OSError):
        import resource

        soft = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
        if soft != resource.RLIM_INFINITY:
            notes.append(f"a file-size limit of {memory.size_text(soft)}")
    return ", ".join(notes)
