"""What every check shares: the error that refuses a calculation, how a message echoes a value,
and how a refusal names the line of the input that sets the value it refuses."""

import contextlib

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


@contextlib.contextmanager
def naming_the_line(input_path, xyz_path=None):
    """A context in which a CheckError is raised again with FILE:LINE of the first of its keywords
    that a line sets: in the input file `input_path`, or for an atom read from the XYZ file
    `xyz_path`, in that file (the parser names its own refusals so)."""
    try:
        yield
    except CheckError as exc:
        place = _place(exc.keywords, input_path, xyz_path)
        if place is None:
            raise
        raise CheckError(f"{place}: {exc}", exc.keywords) from None


def _place(keys, input_path, xyz_path):
    """The place, FILE:LINE, of the first of `keys` that a line sets; None when no line sets any."""
    from velnor.input.parser import setting_lines, xyz_atom_lines

    if not keys:
        return None
    places = {}
    if xyz_path is not None:
        places.update((key, f"{xyz_path}:{no}") for key, no in xyz_atom_lines(xyz_path).items())
    if input_path is not None:
        places.update((key, f"{input_path}:{no}") for key, no in setting_lines(input_path).items())
    return next((places[key] for key in keys if key in places), None)
