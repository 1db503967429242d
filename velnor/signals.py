"""How the command ends on a signal.

Ctrl-C raises KeyboardInterrupt.  While the command runs (`handled`), SIGTERM (how batch systems
end a job) and SIGHUP (a closed terminal) raise `Terminated` the same way, so every way out unwinds
through the same `finally` blocks, which remove the DMRG scratch folders and the writer's
temporary files; a signal ignored when the command started (`nohup`) stays ignored.  A file-size
limit (`ulimit -f`) would end the process with SIGXFSZ at the first write beyond it: the signal is
ignored, so the write fails with EFBIG and becomes an error that names the file.

An extension module reports an exception raised while it initialises as an ImportError raised
from it ("initialization failed"): `interruption` finds the interrupt behind such an error.

Python runs its handlers only between two bytecodes: a native library that does not return to
the interpreter for minutes (block2's) would leave every signal unanswered until it does.  Around
such calls `answered_in_handler` has the signal handler itself end the command as the unwinding
would: its scratch folder removed, the command's line (`ending_line`), status 128 + the signal.
"""

import contextlib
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


def _terminate(signum, frame):
    # One signal ends the run; another one must not cut short the cleanup that the first started.
    for sig in TERMINATING:
        signal.signal(sig, signal.SIG_IGN)
    raise Terminated(signum)


@contextlib.contextmanager
def handled():
    """Within the block SIGTERM and SIGHUP raise Terminated and SIGXFSZ is ignored; the previous
    handlers come back at its end.  Signal handlers belong to the main thread: elsewhere the block
    changes nothing."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {}
    try:
        for sig in TERMINATING:
            if signal.getsignal(sig) != signal.SIG_IGN:
                previous[sig] = signal.signal(sig, _terminate)
        if hasattr(signal, "SIGXFSZ"):
            previous[signal.SIGXFSZ] = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        yield
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, signal.SIG_DFL if handler is None else handler)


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
    block's end.  Signal handlers belong to the main thread: elsewhere the block changes nothing."""
    if threading.current_thread() is not threading.main_thread():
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
    they did: a signal in between would leave a file nobody removes.  Held signals arrive when the
    block ends."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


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
