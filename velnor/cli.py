"""The `velnor` command.

    velnor keywords        print the keyword manual generated from the registry
    velnor check INPUT     parse and validate an input without computing anything: keyword values,
                           method, backend and solver, the molecule and its XYZ file, charge and
                           multiplicity, the working basis against the backend, the active space
                           against the basis, the memory of the steps whose size the input fixes,
                           the output paths; note the settings the run would not read; print the
                           settings that differ from the defaults
    velnor run INPUT       run the calculation of an input file

Errors reach the user as one line on standard error with a non-zero exit status; `--debug`
shows the traceback instead.  Out of memory, nothing follows that line, not even from the
interpreter's teardown (`out_of_memory_said_once`).  A closed standard output (`velnor run x.in |
head`) ends the command quietly.  Ctrl-C ends it with "velnor: interrupted", SIGTERM and SIGHUP
with "velnor: terminated" (`velnor.signals`), each with the status 128 + the signal's number,
after the run's scratch and temporary files are removed.  The first signal decides; once the
command has decided its status and written its last line, a signal changes nothing (a complete
run ends with 0).

The command runs PySCF (OpenMP and the BLAS) and block2 on one thread unless OMP_NUM_THREADS
is set (`command`): threaded sums add in an order that varies from run to run, and the last bits
can steer a selection later on, so a bare run gives the same energy every time.
"""

import argparse
import os
import signal
import sys
import textwrap

from velnor import memory, signals


def _format_value(value):
    if isinstance(value, str):
        return f'"{value}"'
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return ",".join(str(v) for v in value) if value else "(empty)"
    return repr(value)


# What a keyword's registry help leaves out and a run does: said in the manual under the help.
MANUAL_NOTES = {
    "kessary_residual_tol": "0 or less: no projective solve; the amplitudes stay at their seed -t2 (the one-shot "
                            "fold).",
}


def keyword_manual(width=78):
    """The keyword manual, generated from the registry: by group, in registry order.  Under a
    keyword's help: what MANUAL_NOTES adds, and for a keyword that nothing reads, that it is not
    used and why (the table of unread settings, `velnor.checks.READS`)."""
    from velnor.checks import READS
    from velnor.input.keywords import KEYWORDS

    lines = ["velnor $rem keywords", "=" * 20, ""]
    group = None
    for name, kw in KEYWORDS.items():
        if kw.group != group:
            group = kw.group
            lines += [f"[{group}]", ""]
        lines.append(f"{name}  ({kw.dtype}, default {_format_value(kw.default)})")
        if kw.allowed is not None:
            lines.append("    allowed: " + ", ".join(kw.allowed))
        notes = [kw.help, MANUAL_NOTES.get(name)]
        if name in READS and READS[name].never:
            notes.append(f"Not used: nothing reads it ({READS[name].why}).")
        for note in filter(None, notes):
            lines += textwrap.wrap(note, width=width, initial_indent="    ", subsequent_indent="    ")
        lines.append("")
    return "\n".join(lines)


def changed_settings(calc):
    """(keyword, value) pairs of `calc.rem` that differ from the registry defaults."""
    from velnor.input.keywords import KEYWORDS

    out = []
    for key, value in calc.rem.items():
        kw = KEYWORDS.get(key)
        if kw is None or value != kw.default or type(value) is not type(kw.default):
            out.append((key, value))
    return out


def _cmd_keywords(args):
    print(keyword_manual())
    return 0


def _describe_molecule(molecule):
    if "xyz_file" in molecule:
        return f"geometry from {molecule['xyz_file']}"
    geometry = molecule.get("geometry", [])
    counts = {}
    for element, _ in geometry:
        counts[element] = counts.get(element, 0) + 1
    formula = "".join(f"{el}{n if n > 1 else ''}" for el, n in counts.items())
    return f"{formula} ({len(geometry)} atoms)"


def _cmd_check(args):
    from velnor import checks, driver
    from velnor.input.parser import read_file

    calc, rem_keys = read_file(args.input)
    mol = checks.check_calculation(calc, args.input)
    driver.check_solver_settings(calc.rem)
    driver.method_class(calc.method)
    backend = driver.get_backend(calc.backend, lambda msg: print(f"note: {msg}"))
    checks.check_backend_range(calc.rem, mol, backend.name, args.input)
    print(f"{args.input}: OK")
    print(f"molecule: {_describe_molecule(calc.molecule)}; {mol.nelectron} electrons, "
          f"{mol.nao_nr()} basis functions")
    if backend.name != calc.backend:
        print(f"backend: {backend.name} (in place of {calc.backend})")
    unused = driver.unused_solver_warning(calc.rem)
    if unused:
        print(f"warning: {unused}")
    for line in checks.unread_settings(calc.rem, rem_keys):
        print(f"note: {line}")
    changed = changed_settings(calc)
    if not changed:
        print("all keywords at their defaults")
    else:
        print("settings that differ from the defaults:")
        width = max(len(k) for k, _ in changed)
        for key, value in changed:
            print(f"  {key.ljust(width)}  {_format_value(value)}")
    for name, block in calc.extra.items():
        print(f"extra block ${name}: {len(block)} entries")
    return 0


def _cmd_run(args):
    from velnor.driver import run_file

    run_file(args.input)
    return 0


def build_parser():
    parser = argparse.ArgumentParser(prog="velnor", description="Downfold molecular Hamiltonians onto an active space.")
    parser.add_argument("--debug", action="store_true", help="show the full traceback on errors")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("keywords", help="print the keyword manual")
    p.set_defaults(func=_cmd_keywords)
    p = sub.add_parser("check", help="parse and validate an input file")
    p.add_argument("input")
    p.set_defaults(func=_cmd_check)
    p = sub.add_parser("run", help="run the calculation of an input file")
    p.add_argument("input")
    p.set_defaults(func=_cmd_run)
    return parser


def _stopped(stop):
    """One line and the status of a command ended by a signal: 128 + the signal's number."""
    signum = stop.signum if isinstance(stop, signals.Terminated) else signal.SIGINT
    print(signals.ending_line(signum), file=sys.stderr)
    return 128 + signum


def main(argv=None, to_the_end=False):
    """Run the command of `argv` and return its exit status.  A signal ends it with its line and
    128 + its number until the status is decided and the last line written; called from a Python
    program it returns so too, a signal inside one of block2's calls arriving when the call
    returns.  `to_the_end` (the command's own process, `command`) ends the process from the
    signal handler inside such calls instead, and ignores the signals from the decided status to
    the exit, so none that lands later changes the status or ends the process."""
    try:
        with signals.handled(to_the_end):
            return _command(argv)
    except (KeyboardInterrupt, signals.Terminated) as stop:
        return _stopped(stop)


def _command(argv):
    """The command of `argv`: its status, and its one line on standard error when it fails.  A
    stop (or an error it caused) leaves it for `main` to report."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status = args.func(args)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # Nobody reads standard output any more: end quietly, and keep the interpreter's final
        # flush from failing again.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError, AttributeError):
            pass  # a standard output without a file descriptor
        return 1
    except Exception as exc:  # every failure reaches the user as one line
        stop = signals.interruption(exc)
        if stop is not None:  # an import that Ctrl-C (or SIGTERM) cut short
            raise stop from None
        if args.debug:
            raise
        # A MemoryError may keep its figures in its cause (the memory guard's refusal); one that
        # says nothing, and memory that ran out under another class of error (a thread that could
        # not start, an OSError of errno ENOMEM, a library that could not be mapped), is said to
        # be out of memory, with what is left.
        shortage = memory.shortage(exc)
        text = memory.error_text(exc) if shortage else str(exc)
        if shortage and not (isinstance(exc, MemoryError) and text):
            said = "; ".join(part for part in (text, memory.left_text()) if part)
            text = "out of memory" + (f": {said}" if said else "")
        message = text.splitlines()[0] if text else type(exc).__name__
        if isinstance(exc, KeyError):
            message = f"missing key {exc}"
        print(f"velnor: error: {message}", file=sys.stderr)
        return 1


def one_thread_unless_asked(environ=os.environ):
    """Set OMP_NUM_THREADS to 1 when the user has not set it.  PySCF's OpenMP runtime and the BLAS
    (which follows OMP_NUM_THREADS unless OPENBLAS_NUM_THREADS is set) read it once, when they
    load, so this runs before NumPy or PySCF is imported; the DMRG solver gives block2 as many
    threads."""
    if not environ.get("OMP_NUM_THREADS", "").strip():
        environ["OMP_NUM_THREADS"] = "1"


def out_of_memory_said_once():
    """Keep the command's process from reporting out of memory beyond its one line: a MemoryError
    that the interpreter cannot raise (in a finalizer, or in the teardown of the modules, which
    with the memory exhausted fails at every module) goes to sys.unraisablehook, and the hook
    installed here leaves it out; every other exception reaches the hook as before.  The hook is
    native and allocates nothing (`velnor._exits`): a Python one would need the memory that is
    missing."""
    try:
        from velnor import _exits
    except (ImportError, MemoryError):  # the interpreter's own hook then stays
        return
    sys.unraisablehook = _exits.without_memory_errors(sys.unraisablehook)


def command():
    """The `velnor` command as the installed script and `python -m velnor` run it."""
    one_thread_unless_asked()
    out_of_memory_said_once()
    return main(to_the_end=True)


if __name__ == "__main__":
    sys.exit(command())
