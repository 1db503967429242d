"""Loading block2, the optional extra velnor[dmrg] (`pip install 'velnor[dmrg]'`).

block2 is imported when a solve starts, so the rest of the package never needs it.
`require_block2` imports it or raises DMRGUnavailable with one line that says why: the extra is
not installed, or it is and fails to load (out of memory, where the memory ran out).  Under an
address-space limit a child process loads block2 first in the room this process has left
(`_trial_load`): its libraries now and then end the process in their initialisation when memory
runs out there.  A load that fails only in that room is out of memory, with what the load took in
a child given all that the hard limit allows and the room that was left.
"""

from typing import NamedTuple, Optional

from velnor import signals

INSTALL_HINT = "pip install 'velnor[dmrg]'"
# The packages of the extra velnor[dmrg]: a ModuleNotFoundError for one of them (or a module in
# it) that cannot be found is a missing extra; any other failure of the import is one of an
# installed block2.
BLOCK2_PACKAGES = ("pyblock2", "block2")
# What an import says when memory runs out (the extension's initialisation raises an ImportError
# caused by the MemoryError); the loader's "failed to map segment" (velnor.memory.MAP_FAILURE_TEXT)
# names no cause, and counts as memory only under an address-space limit.
OUT_OF_MEMORY_TEXTS = ("memoryerror", "bad_alloc", "cannot allocate memory", "out of memory")
# The BLAS that NumPy loads raises SIGINT in its own process when it cannot start its threads (their
# stacks do not fit under the limit): a trial load that ends in a KeyboardInterrupt this process
# never had counts as memory too, under an address-space limit.  (Ctrl-C reaches this process as
# well, which then stops the trial and is interrupted itself.)
SELF_INTERRUPTED_TEXT = "keyboardinterrupt"
# The trial load of block2 in a child process (`_trial_load`): NumPy first when this process has
# loaded it (argv[2], "numpy" or "-"), so that the room counts what the import adds here; then the
# room given (argv[1]: bytes, "-" for all the hard limit allows) as the child's own limit, never
# above the hard limit, which no unprivileged process can raise (the child's own mapping may exceed
# this process's, one that has not loaded NumPy yet, say); and the import, which says how it
# failed, or prints the address space it mapped.
TRIAL_LOAD = """
import resource, sys
sys.path[:] = sys.argv[3:]
if sys.argv[2] == "numpy":
    import numpy
from velnor import memory
from velnor.core.dmrg import loading
before = memory._mapped_bytes()
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
soft = hard if sys.argv[1] == "-" else before + int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (soft if hard == resource.RLIM_INFINITY else min(soft, hard), hard))
try:
    from pyblock2.driver import core
    import block2
except BaseException as exc:
    print(loading._error_text(exc), file=sys.stderr)
    sys.exit(1)
print(memory._mapped_bytes() - before)
"""


class Trial(NamedTuple):
    """How a trial load went: `failure` None when block2 loaded (or no child was to be had), else
    how it failed; `mapped` the address space the load mapped, None when unknown."""
    failure: Optional[str]
    mapped: Optional[int] = None


class DMRGUnavailable(RuntimeError):
    """block2 cannot be imported: it is not installed, or it is and fails to load."""


def require_block2():
    """Import block2's driver and its extension module, or raise DMRGUnavailable: naming the extra
    to install when block2 is not installed, else the import's own error as a failure to load (out
    of memory where the memory ran out).  Ctrl-C while the extension loads surfaces from its
    initialisation as an ImportError: the interrupt is raised instead."""
    import importlib.util

    try:
        room = _room_for_a_trial()
        failure = None if room is None else _trial_load(room).failure
        if failure is not None:
            # A load that fails only in the room this process has left is one out of memory.
            whole = _trial_load(None)
            raise DMRGUnavailable(_load_failure(failure, out_of_memory=whole.failure is None,
                                                shortage=(None if whole.failure else whole.mapped, room)))
        from pyblock2.driver import core
        import block2  # noqa: F401  (the extension itself; the driver loads it only when used)
    except (ImportError, MemoryError) as exc:
        stop = signals.interruption(exc)
        if stop is not None:
            raise stop from None
        package = (getattr(exc, "name", None) or "").partition(".")[0]
        if (isinstance(exc, ModuleNotFoundError) and package in BLOCK2_PACKAGES
                and importlib.util.find_spec(package) is None):
            raise DMRGUnavailable(f"the DMRG solver needs block2, which is not installed: {INSTALL_HINT}") from exc
        raise DMRGUnavailable(_load_failure(_error_text(exc))) from exc
    return core


def _error_text(exc):
    """One line naming `exc` and what caused it: "ImportError: initialization failed (caused by
    MemoryError)"."""
    lines = str(exc).splitlines()
    text = f"{type(exc).__name__}: {lines[0]}" if lines else type(exc).__name__
    return text if exc.__cause__ is None else f"{text} (caused by {_error_text(exc.__cause__)})"


def _load_failure(text, out_of_memory=False, shortage=None):
    """The message of an installed block2 that failed to load with the error `text`; out of memory
    when `out_of_memory` or the text says so, with the figures of `shortage` (bytes the load maps
    or None, bytes this process had left) when known."""
    from velnor import memory

    lowered = text.lower()
    limited = memory.address_space_limited()
    said = any(t in lowered for t in OUT_OF_MEMORY_TEXTS) or (
        limited and (memory.MAP_FAILURE_TEXT in lowered or SELF_INTERRUPTED_TEXT in lowered))
    if out_of_memory or said:
        figures = ""
        if shortage is not None:
            need, room = shortage
            left = f"{memory.size_text(room)} of address space"
            figures = (f": loading it needs about {memory.size_text(need)} but {left} are left" if need
                       else f": {left} were left for it")
        return f"the DMRG solver needs block2, which could not be loaded: out of memory ({text}){figures}"
    return f"the DMRG solver needs block2, which could not be loaded: {text}"


def _room_for_a_trial():
    """The address space this process has left, when block2 is to be loaded under an address-space
    limit (installed and not loaded yet); None otherwise."""
    import importlib.util
    import resource
    import sys

    from velnor import memory

    soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    if (soft == resource.RLIM_INFINITY or "block2" in sys.modules
            or any(importlib.util.find_spec(name) is None for name in BLOCK2_PACKAGES)):
        return None
    return max(0, soft - memory._mapped_bytes())


def _trial_load(room):
    """Load block2 in a child process given `room` bytes of address space (None: all that the hard
    limit allows), as a Trial: loaded (or no child was to be had), with the address space the load
    mapped, or how it failed: the child's error line, or how it ended when it said nothing (a
    signal, say)."""
    import signal
    import subprocess
    import sys

    from velnor import memory

    numpy = "numpy" if "numpy" in sys.modules else "-"
    try:
        child = subprocess.run([sys.executable, "-c", TRIAL_LOAD, "-" if room is None else str(room), numpy,
                                *sys.path], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    except OSError:
        return Trial(None)  # the import itself then says what it meets
    if child.returncode == 0:
        said = child.stdout.split()
        return Trial(None, int(said[-1]) if said and said[-1].isdigit() else None)
    lines = child.stderr.strip().splitlines()
    if child.returncode > 0 and lines:
        return Trial(lines[-1])
    how = signal.Signals(-child.returncode).name if child.returncode < 0 else f"exit status {child.returncode}"
    return Trial(f"a trial load{'' if room is None else ' in ' + memory.size_text(room)} ended by {how}")
