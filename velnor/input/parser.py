"""Reader of velnor input files.

An input file holds named blocks, each opened by a line ``$name`` and closed by ``$end``:

``$molecule``
    an optional line ``charge multiplicity``, then either atom lines ``El x y z`` (Angstrom)
    or a single line ``read FILE.xyz`` (a path relative to the input file).
``$rem``
    ``keyword value`` lines; the value is the rest of the line, and a keyword left out takes its
    default (a keyword written without a value is refused).
any other ``$name``
    ``key value`` lines, kept as raw texts in ``Calculation.extra``.

In every block ``!`` starts a comment and blank lines are ignored.  Every ``$rem`` value is
converted with ``coerce_value``; the blocks are merged with ``Calculation.from_blocks``.

A truth value in the file is one of the converter's true words or its plain opposite (0, false, no,
off, f; any case): the converter reads every other text as false, which is its rule for callers of
the API, but in a file such a text is a typo, so it is refused here; so are a keyword without a
value and a list with an empty item (`_rem_value`).  The input must be a regular file: a FIFO
would block the reader, a device would never end.  `read_file` also tells
which keywords the ``$rem`` block sets, which `rem` (every keyword, defaults filled in) cannot.
"""

import math
import os
import stat
from typing import NamedTuple

from velnor.input import keywords


class InputError(ValueError):
    """A malformed input file; the message names the file and the line."""


SHOWN = 100
# The plain opposites of the converter's true words (1, true, yes, on, t), compared in lower case.
FALSE_WORDS = ("0", "false", "no", "off", "f")
# Inputs are read whole; an inline geometry of a few hundred thousand atoms still fits.
MAX_INPUT_BYTES = 16 * 2**20
# What a file that is not a regular file is, by its type.
FILE_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
              (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def _shown(text):
    """The repr of an offending text that a message echoes, cut to about 100 characters."""
    r = repr(text)
    return r if len(r) <= SHOWN else r[:SHOWN] + "..."


def _strip_comment(line):
    cut = line.find("!")
    if cut >= 0:
        line = line[:cut]
    return line.strip()


def _split_blocks(text, filename):
    """Yield (name, start_line, [(line_no, content), ...]) for every block."""
    blocks = []
    current = None
    for no, raw in enumerate(text.splitlines(), start=1):
        line = _strip_comment(raw)
        if not line:
            continue
        if line.startswith("$"):
            word = line[1:].split()[0].lower() if len(line) > 1 else ""
            if current is None:
                if not word or word == "end":
                    raise InputError(f"{filename}:{no}: '$end' without an open block")
                current = (word, no, [])
                continue
            if word == "end":
                blocks.append(current)
                current = None
                continue
            raise InputError(
                f"{filename}:{no}: block '${word}' opened inside block "
                f"'${current[0]}' (line {current[1]}) before its '$end'"
            )
        if current is None:
            raise InputError(f"{filename}:{no}: text outside a block: {_shown(line)}")
        current[2].append((no, line))
    if current is not None:
        raise InputError(f"{filename}:{current[1]}: block '${current[0]}' has no '$end'")
    return blocks


def _parse_int(text, what, filename, no):
    try:
        return int(text)
    except ValueError:
        raise InputError(f"{filename}:{no}: {what} must be an integer, got {_shown(text)}") from None


def _charge_line(fields):
    """Whether the first line of `$molecule`, split into `fields`, is ``charge multiplicity``."""
    return len(fields) == 2 and not fields[0].lower() == "read"


def _parse_molecule(lines, filename, base_dir):
    molecule = {}
    body = list(lines)
    if body:
        no, line = body[0]
        fields = line.split()
        if _charge_line(fields):
            molecule["charge"] = _parse_int(fields[0], "charge", filename, no)
            molecule["multiplicity"] = _parse_int(fields[1], "multiplicity", filename, no)
            body = body[1:]
    geometry = []
    xyz_file = None
    for no, line in body:
        fields = line.split()
        if fields[0].lower() == "read":
            if len(fields) != 2:
                raise InputError(f"{filename}:{no}: expected 'read FILE.xyz', got {_shown(line)}")
            if xyz_file is not None or geometry:
                raise InputError(f"{filename}:{no}: 'read' cannot be combined with other geometry lines")
            xyz_file = fields[1]
            if "\0" in xyz_file:
                raise InputError(f"{filename}:{no}: the path of 'read' holds a NUL character, which no file name "
                                 f"can hold: {_shown(xyz_file)}")
            if not os.path.isabs(xyz_file):
                xyz_file = os.path.join(base_dir, xyz_file)
            continue
        if xyz_file is not None:
            raise InputError(f"{filename}:{no}: 'read' cannot be combined with other geometry lines")
        if len(fields) != 4:
            raise InputError(f"{filename}:{no}: malformed atom line {_shown(line)} (expected 'El x y z')")
        element = fields[0]
        if not element.isalpha():
            raise InputError(f"{filename}:{no}: malformed atom line {_shown(line)} (bad element {_shown(element)})")
        try:
            xyz = tuple(float(v) for v in fields[1:])
        except ValueError:
            raise InputError(
                f"{filename}:{no}: malformed atom line {_shown(line)} (coordinates must be numbers)"
            ) from None
        if not all(math.isfinite(v) for v in xyz):
            raise InputError(f"{filename}:{no}: atom line {_shown(line)}: coordinates must be finite numbers")
        geometry.append((element, xyz))
    if xyz_file is not None:
        molecule["xyz_file"] = xyz_file
    elif geometry:
        molecule["geometry"] = geometry
    else:
        raise InputError(f"{filename}: $molecule holds no geometry")
    return molecule


def _parse_pairs(lines, block, filename):
    pairs = {}
    for no, line in lines:
        parts = line.split(None, 1)
        key = parts[0]
        value = parts[1].strip() if len(parts) > 1 else ""
        if key in pairs:
            raise InputError(f"{filename}:{no}: '{key}' given twice in ${block}")
        pairs[key] = (no, value)
    return pairs


def _rem_value(key, value, filename, no):
    """The typed value of one `$rem` line, or InputError naming the file, the line and the keyword.

    The converter reads the empty text as the keyword's default and passes over empty items of a
    list (``1,,2`` reads as 1, 2; ``,`` as no item): its rule for callers of the API.  In a file a
    keyword without a value, or a list with an empty item, is a line cut short, so both are refused
    here."""
    kw = keywords.KEYWORDS.get(key)
    if kw is None:
        hint = f" (keywords are lower case: '{key.lower()}')" if key.lower() in keywords.KEYWORDS else ""
        raise InputError(f"{filename}:{no}: unknown keyword {_shown(key)}{hint}")
    if not value:
        how = "; write true or false" if kw.dtype == "bool" else ""
        raise InputError(f"{filename}:{no}: keyword '{key}' has no value{how}")
    if kw.dtype.endswith("_list") and any(not piece.strip() for piece in value.split(",")):
        raise InputError(f"{filename}:{no}: keyword '{key}': empty item in {_shown(value)}; separate the items by "
                         "single commas")
    try:
        typed = keywords.coerce_value(key, value)
    except ValueError as exc:
        message = str(exc)
        if len(value) > SHOWN:
            message = message.replace(value, value[:SHOWN] + "...")
        raise InputError(f"{filename}:{no}: {message}") from None
    if kw.dtype == "bool" and typed is not True and value.lower() not in FALSE_WORDS:
        raise InputError(f"{filename}:{no}: keyword '{key}': cannot read {_shown(value)} as a truth value; "
                         "write true or false (or yes/no, on/off, 1/0, t/f)")
    return typed


class ParsedInput(NamedTuple):
    """An input file read: its Calculation, and the keywords its `$rem` block sets, in file order
    (the others hold their defaults)."""

    calculation: keywords.Calculation
    rem_keys: tuple


def read_text(text, filename="<input>", base_dir="."):
    """Parse the text of an input file into a ParsedInput."""
    if text.startswith("\ufeff"):
        text = text[1:]  # a byte-order mark some editors write
    molecule = None
    rem = {}
    extra = {}
    seen = {}
    for name, start, lines in _split_blocks(text, filename):
        if name in seen:
            raise InputError(f"{filename}:{start}: duplicate block '${name}' (first at line {seen[name]})")
        seen[name] = start
        if name == "molecule":
            molecule = _parse_molecule(lines, filename, base_dir)
        elif name == "rem":
            for key, (no, value) in _parse_pairs(lines, name, filename).items():
                rem[key] = _rem_value(key, value, filename, no)
        else:
            extra[name] = {k: v for k, (_, v) in _parse_pairs(lines, name, filename).items()}
    if molecule is None:
        raise InputError(f"{filename}: no $molecule block")
    return ParsedInput(keywords.Calculation.from_blocks(molecule, rem, extra), tuple(rem))


def parse_text(text, filename="<input>", base_dir="."):
    """Parse the text of an input file into a Calculation."""
    return read_text(text, filename, base_dir).calculation


def read_file(path):
    """Read and parse the input file at `path` into a ParsedInput."""
    return read_text(_input_text(path), filename=path, base_dir=os.path.dirname(os.path.abspath(path)))


def not_a_regular_file(st):
    """What the file of `st` is when it is not a regular file ("a FIFO", "a folder", ...), else None."""
    if stat.S_ISREG(st.st_mode):
        return None
    return next((kind for test, kind in FILE_KINDS if test(st.st_mode)), "not a regular file")


def _input_text(path):
    """The text of the input file at `path`, or InputError naming it.  Anything but a regular file
    is refused before it is read: a FIFO without a writer would block the reader for ever, a device
    such as /dev/zero would never end."""
    try:
        kind = not_a_regular_file(os.stat(path))
        if kind is None:
            # Opened without blocking, and asked again: what the name holds may have changed.
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
            with open(fd, "rb") as handle:
                kind = not_a_regular_file(os.fstat(fd))
                data = handle.read(MAX_INPUT_BYTES + 1) if kind is None else b""
    except OSError as exc:
        raise InputError(f"{path}: cannot read input file ({exc.strerror or exc})") from None
    if kind is not None:
        raise InputError(f"{path}: the input is {kind}, not a regular file; give the input file itself")
    if len(data) > MAX_INPUT_BYTES:
        # A file that is not an input would fill the memory.
        raise InputError(f"{path}: input file is larger than {MAX_INPUT_BYTES // 2**20} MiB; "
                         "an input file holds keywords and a geometry")
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise InputError(f"{path}: input file is not UTF-8 text") from None


def atom_key(number):
    """The setting that atom `number` (from 1) of the geometry is, as `setting_lines` names it."""
    return f"$molecule atom {number}"


def setting_lines(path):
    """The line of the input file at `path` that sets each setting: every `$rem` keyword, charge
    and multiplicity where `$molecule` gives them (a `$rem` line wins, as in the Calculation), and
    each atom of an inline geometry (`atom_key`).  Empty when the file no longer reads as an
    input."""
    try:
        blocks = _split_blocks(_input_text(path), path)
    except InputError:
        return {}
    lines = {}
    for name, _, body in blocks:
        if name == "molecule":
            atoms = body
            if body and _charge_line(body[0][1].split()):
                lines.setdefault("charge", body[0][0])
                lines.setdefault("multiplicity", body[0][0])
                atoms = body[1:]
            if not any(line.split()[0].lower() == "read" for _, line in atoms):
                lines.update((atom_key(n), no) for n, (no, _) in enumerate(atoms, start=1))
        elif name == "rem":
            lines.update((line.split()[0], no) for no, line in body)
    return lines


def xyz_atom_lines(path):
    """The line of the XYZ file at `path` that gives each atom (`atom_key`), as the geometry reader
    takes them: from the third line on, every line that holds a field.  Empty when the file cannot
    be read."""
    try:
        lines = _input_text(path).splitlines()
    except InputError:
        return {}
    numbers = [no for no, line in enumerate(lines[2:], start=3) if line.split()]
    return {atom_key(n): no for n, no in enumerate(numbers, start=1)}


def parse_file(path):
    """Read and parse the input file at `path` into a Calculation."""
    return read_file(path).calculation
