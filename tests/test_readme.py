"""The README's Python example runs as printed and does what the text around it says."""
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def python_blocks():
    with open(os.path.join(ROOT, "README.md")) as handle:
        text = handle.read()
    return re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M)


@pytest.fixture(scope="module")
def api_run():
    """The namespace the README's Python blocks leave behind, run in order from the source tree
    (the example reads examples/h2o_sto3g.in by a relative path)."""
    blocks = python_blocks()
    assert blocks, "the README shows no Python example"
    namespace = {"__name__": "readme"}
    cwd = os.getcwd()
    os.chdir(ROOT)
    try:
        for block in blocks:
            exec(compile(block, "README.md", "exec"), namespace)
    finally:
        os.chdir(cwd)
    return namespace


def test_solves_agree_with_the_result(api_run):
    result = api_run["result"]
    assert result.method == "tamrin" and result.backend == "cpu"
    assert result.energy < result.reference_energy
    # fci_energy of the FermionOperator's terms and OpenFermion's own sector solve.
    assert api_run["energy"] == pytest.approx(result.energy, abs=1e-10)
    assert api_run["energy_of"] == pytest.approx(result.energy, abs=1e-8)


def test_effective_hamiltonian_is_numbered_and_ordered_as_told(api_run):
    problem, heff = api_run["problem"], api_run["result"].effective_hamiltonian
    assert () in heff
    for term in heff:
        modes = [mode for mode, _ in term]
        creations = [mode for mode, action in term if action == 1]
        annihilations = [mode for mode, action in term if action == 0]
        assert all(0 <= mode < 2 * problem.n_act for mode in modes)
        assert [action for _, action in term] == [1] * len(creations) + [0] * len(annihilations)
        assert creations == sorted(set(creations), reverse=True)
        assert annihilations == sorted(set(annihilations), reverse=True)
        assert len(creations) == len(annihilations)
    assert problem.occupied == set(range(problem.n_elec))
    eps = list(problem.extras["eps"])
    for block in (eps[:problem.n_core], eps[problem.n_core:problem.n_core + problem.n_act],
                  eps[problem.n_core + problem.n_act:]):
        assert block == sorted(block)


def test_from_blocks_takes_text_as_it_stands(api_run):
    Calculation, coerce_value = api_run["Calculation"], api_run["coerce_value"]
    calc = Calculation.from_blocks(api_run["molecule"], {"orbital_opt": "false"}, {})
    assert calc.rem["orbital_opt"] == "false" and bool(calc.rem["orbital_opt"])
    assert coerce_value("orbital_opt", "false") is False
