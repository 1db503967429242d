"""What every check shares: the error that refuses a calculation, and how a message echoes a value."""

# Characters of a value that a message echoes.
SHOWN = 100


class CheckError(ValueError):
    """A calculation refused before any computation; the message names the keyword, file or label."""


def shown(value):
    """The repr of `value` that a message echoes, cut to about 100 characters."""
    text = repr(value)
    return text if len(text) <= SHOWN else text[:SHOWN] + "..."
