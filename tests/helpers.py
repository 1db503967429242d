"""Small helpers shared by several test files."""
import subprocess
import sys
import textwrap


def import_in_subinterpreter(path, module):
    """Import `module` (found on `path`) in the main interpreter of a fresh process, then again in
    a second interpreter of that process; returns what the second import printed or raised."""
    script = textwrap.dedent(f"""
        import sys, _xxsubinterpreters as interpreters
        sys.path.insert(0, {path!r})
        import {module}
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import sys; sys.path.insert(0, {path!r}); import {module}")
        except interpreters.RunFailedError as exc:
            print(exc)
        else:
            print("loaded")
    """)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
