"""How the command ends on a signal.

While the command runs (`handled`), Ctrl-C raises KeyboardInterrupt and SIGTERM (how batch systems
end a job) and SIGHUP (a closed terminal) raise `Terminated`, so every way out unwinds through the
same `finally` blocks, which remove the DMRG scratch folders and the writer's temporary files; a
signal ignored when the command started (`nohup`, a shell's background job) stays ignored.  The
first signal decides how the command ends: a later one does not cut short the cleanup it started
(`_absorb`), and a first one that some code swallowed (an exception raised in a `__del__` is only
printed) still ends the command when the block ends.  A file-size limit (`ulimit -f`) would end the
process with SIGXFSZ at the first write beyond it: the signal is ignored, so the write fails with
EFBIG and becomes an error that names the file.

For the command's own process the block ends with the command (`handled(to_the_end=True)`): from
there to the exit these signals are ignored, so one that lands after the command has decided its
status and written its last line changes nothing; before that moment it ends the command with
its line and 128 + its number.

An extension module reports an exception raised while it initialises as an ImportError raised
from it ("initialization failed"): `interruption` finds the interrupt behind such an error.

Python runs its handlers only between two bytecodes: a native library that does not return to
the interpreter for minutes (block2's) would leave every signal unanswered until it does.  Around
such calls `answered_in_handler` has the signal handler itself end the command as the unwinding
would: its scratch folder removed, the command's line (`ending_line`), status 128 + the signal.
It does so only in the command's own process, the block that ends with it
(`handled(to_the_end=True)`): a Python caller, of the API or of `velnor.cli.main`, keeps its
interpreter, and its stop arrives when the native call returns.
"""

import contextlib
import shutil
import signal
import sys
import threading

TERMINATING = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))
STOPPING = (signal.SIGINT,) + TERMINATING


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived; `signum` is the signal.  Like KeyboardInterrupt it is no
    Exception, so no handler of errors swallows it."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum

    def __str__(self):
        return signal.Signals(self.signum).name


# The stop that the first signal of the current `handled` block raised, or None.
_first = None
# Whether the block of the command's own process (`handled(to_the_end=True)`) is running: only
# there a signal handler ends the process.
_own_process = False
# While a `held` block runs in the main thread: the signals that `_stop` and `_absorb` put off to
# its end (a signal meant for the process that a library's worker thread received).
_put_off = None


def _stop(signum, frame):
    global _first
    if _put_off is not None:
        _put_off.append(signum)
        return
    _first = KeyboardInterrupt() if signum == signal.SIGINT else Terminated(signum)
    for sig in STOPPING:
        if signal.getsignal(sig) is _stop:
            signal.signal(sig, _absorb)
    raise _first


def _absorb(signum, frame):
    # A later signal while the first one's stop unwinds (its cleanup, its line) changes nothing;
    # once that stop has been swallowed, it is raised again.
    if _put_off is not None:
        _put_off.append(signum)
    elif _first is not None and interruption(sys.exc_info()[1]) is not _first:
        raise _first


@contextlib.contextmanager
def handled(to_the_end=False):
    """Within the block Ctrl-C raises KeyboardInterrupt, SIGTERM and SIGHUP raise Terminated, and
    SIGXFSZ is ignored.  At its end the previous handlers come back, or, `to_the_end` (the block
    ends the process: the command's own), the signals stay ignored; a stop that a signal raised
    and that did not leave the block (swallowed, or landing on its last lines) is raised then.
    Only a block `to_the_end` has native calls ended from the signal handler
    (`answered_in_handler`).  Signal handlers belong to the main thread: elsewhere the block
    changes nothing."""
    global _first, _own_process
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {}
    _first = None
    stopped = False
    outer, _own_process = _own_process, _own_process or to_the_end
    try:
        for sig in STOPPING:
            if signal.getsignal(sig) != signal.SIG_IGN:
                previous[sig] = signal.signal(sig, _stop)
        if hasattr(signal, "SIGXFSZ"):
            previous[signal.SIGXFSZ] = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        yield
    except (KeyboardInterrupt, Terminated):
        stopped = True
        raise
    finally:
        _own_process = outer
        late = _restore(previous, to_the_end)
        first, _first = _first, None
        if not stopped and (late or first) is not None:
            raise late or first


def _restore(previous, to_the_end):
    """Put back the handlers of `previous` (or ignore the signals, `to_the_end`).  Changing a
    handler first runs the handlers of the signals that have arrived: the stop one of them raised,
    or None."""
    stop = None
    for sig, handler in previous.items():
        handler = signal.SIG_IGN if to_the_end else signal.SIG_DFL if handler is None else handler
        try:
            signal.signal(sig, handler)
        except (KeyboardInterrupt, Terminated) as exc:
            stop = stop or exc
            signal.signal(sig, handler)  # its handler has run: nothing is pending now
    return stop


def ending_line(signum):
    """The line a command ended by the signal `signum` writes: Ctrl-C interrupts, SIGTERM and SIGHUP
    terminate."""
    return "velnor: interrupted" if signum == signal.SIGINT else "velnor: terminated"


@contextlib.contextmanager
def answered_in_handler(folder):
    """Within the block Ctrl-C, SIGTERM and SIGHUP end the process from the signal handler, for
    native calls that do not return to the interpreter: `folder` (a scratch folder, or None) and
    what it holds removed, the signal's `ending_line` written, status 128 + the signal.  No
    `finally` block of the Python code in the block runs on the way: nothing but `folder` may need
    cleaning up there.  A signal ignored stays ignored, and the previous handlers come back at the
    block's end.  Only the command's own process ends so (within `handled(to_the_end=True)`): a
    Python caller, of the API or of `velnor.cli.main`, keeps its interpreter, and its stop arrives
    when the native call returns.  Signal handlers belong to the main thread: elsewhere the block
    changes nothing."""
    if not _own_process or threading.current_thread() is not threading.main_thread():
        yield
        return
    from velnor import _exits

    stopping = [sig for sig in STOPPING if signal.getsignal(sig) != signal.SIG_IGN]
    for stream in (sys.stdout, sys.stderr):  # their buffers would go unwritten
        with contextlib.suppress(Exception):
            stream.flush()
    _exits.arm([int(sig) for sig in stopping], [ending_line(sig) + "\n" for sig in stopping], folder or "")
    try:
        yield
    finally:
        _exits.disarm()


@contextlib.contextmanager
def held():
    """Hold Ctrl-C, SIGTERM and SIGHUP over the few statements that make a file and record that
    they did, or that replace or remove files together: a signal in between would leave a file
    nobody removes, or one file new and the other old.  Held signals arrive when the block ends.
    The block holds them for the calling thread; a signal meant for the process may reach a worker
    thread of a library (OpenMP's, block2's) instead, and the handlers of `handled` put such a one
    off to the block's end as well."""
    global _put_off
    holding = threading.current_thread() is threading.main_thread() and _put_off is None
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
    if holding:
        _put_off = []
    try:
        yield
    finally:
        put_off = []
        if holding:
            put_off, _put_off = _put_off, None
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        for signum in put_off:
            handler = signal.getsignal(signum)
            if callable(handler):
                handler(signum, None)


def remove_folder(folder):
    """Remove `folder` and what it holds (a scratch folder), with the stopping signals held until it
    is gone: one arriving meanwhile ends the command once the removal is done, instead of leaving
    the folder half removed.  Errors are ignored: nothing but the folder is at stake."""
    with held():
        shutil.rmtree(folder, ignore_errors=True)


def interruption(exc):
    """The KeyboardInterrupt or Terminated that `exc` is, or that caused it (through its causes
    and contexts); None when there is none."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, (KeyboardInterrupt, Terminated)):
            return exc
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return None
