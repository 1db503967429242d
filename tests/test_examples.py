"""Every shipped example runs through `velnor run` and shows what its comment says.

The comment at the top of an example (the `!` lines before the first block) tells what the
example shows, the energy it reaches (the first number followed by "Ha") and how long it takes
on backend cpu.  An example that deliberately computes no energy says "No energy" and why; its
report must then say "(none computed)".  Each example runs in its own empty working directory, so
one that writes files leaves nothing behind in the source tree.
"""
import os
import re

import pytest

from velnor import cli
from velnor.input.parser import parse_file

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
INPUTS = sorted(name for name in os.listdir(EXAMPLES) if name.endswith(".in"))
ENERGY_LINE = re.compile(r"^(downfolded|solved) energy +(-?\d+\.\d+) Ha( \(not converged\))?$", re.M)
# The stated energy has five decimals; runs at other thread counts move a CASSCF energy by a few
# 1e-4 Ha.
STATED_TOLERANCE = 1e-3


def header(name):
    """The example's leading comment, as one text."""
    lines = []
    with open(os.path.join(EXAMPLES, name)) as handle:
        for line in handle:
            if not line.startswith("!"):
                break
            lines.append(line[1:].strip())
    return " ".join(lines)


def test_examples_are_shipped():
    assert {"h2o_sto3g.in", "n2_sto3g.in", "lih_sto3g_xyz.in"} <= set(INPUTS)


@pytest.mark.parametrize("name", INPUTS)
def test_example_runs_and_reports_its_energy(name, tmp_path, monkeypatch, capsys):
    text = header(name)
    assert re.search(r"About \d+ s on backend cpu", text), f"{name}: the comment must say how long it takes on cpu"
    # Every example runs on the fast backend: the reference one would turn seconds into minutes.
    assert parse_file(os.path.join(EXAMPLES, name)).backend == "cpu"

    monkeypatch.chdir(tmp_path)
    assert cli.main(["run", os.path.join(EXAMPLES, name)]) == 0
    report = capsys.readouterr().out
    assert f"velnor run: {os.path.join(EXAMPLES, name)}" in report
    assert re.search(r"^backend +cpu$", report, re.M), report
    assert "warnings:" not in report, report
    assert os.listdir(tmp_path) == []

    if "No energy" in text:
        assert "(none computed)" in report
        return
    match = ENERGY_LINE.search(report)
    assert match is not None, report
    assert match.group(3) is None, report
    energy = float(match.group(2))
    reference = float(re.search(r"^reference energy +(-?\d+\.\d+) Ha$", report, re.M).group(1))
    assert energy < reference
    stated = re.search(r"(-?\d+\.\d+) Ha", text)
    assert stated is not None, f"{name}: the comment must state the energy the example reaches"
    assert abs(energy - float(stated.group(1))) < STATED_TOLERANCE, (name, energy, stated.group(1))
