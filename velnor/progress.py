"""Progress of a run: one line per finished stage, for whoever listens.

The driver sets `hook` to a callable of one text for the length of a run (`listening`); the
compiled modules (problem construction, the methods, the backends' commutator series: one line
per order) and the driver's exact-solve wrapper hand it a line at every stage they finish.  With
`hook` None nothing is formatted or printed.  An order of a commutator series that takes long
(the first, from a whole Hamiltonian) also tells each quarter of it that it has formed, once the
series has said nothing for `PART_AFTER` seconds (src/pyglue/progress.hpp).
"""

import contextlib

hook = None
# Seconds of silence after which an order of a commutator series tells the quarters it forms.
PART_AFTER = 2.0


def report(line):
    """Hand `line` to the listener, if there is one."""
    if hook is not None:
        hook(line)


@contextlib.contextmanager
def listening(callable_):
    """Set `hook` to `callable_` within the block (None: nobody listens)."""
    global hook
    previous = hook
    hook = callable_
    try:
        yield
    finally:
        hook = previous
