"""What every check shares: the error that refuses a calculation, and how a message echoes a value."""

# Characters of a value that a message echoes.
SHOWN = 100


class CheckError(ValueError):
    """A calculation refused before any computation; the message names the keyword, file or label.
    `keywords`: the settings whose values are refused, the one to point at first (the refusal of
    an input file names the line that sets it, `check_calculation`)."""

    def __init__(self, message, keywords=()):
        super().__init__(message)
        self.keywords = tuple(keywords)


def shown(value):
    """The repr of `value` that a message echoes, cut to about 100 characters."""
    text = repr(value)
    return text if len(text) <= SHOWN else text[:SHOWN] + "..."
