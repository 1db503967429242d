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
def api_run(tmp_path_factory):
    """The namespace the README's Python blocks leave behind, run in order in a folder of their own,
    as after `make install`: the example may read no file of the clone by a relative path."""
    blocks = python_blocks()
    assert blocks, "the README shows no Python example"
    namespace = {"__name__": "readme"}
    cwd = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("elsewhere"))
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


def test_the_example_reads_the_demos_settings(api_run):
    # The Calculation of the example is the one `make demo` runs.
    from velnor.input.parser import parse_file

    assert parse_file(os.path.join(ROOT, "examples", "h2o_sto3g.in")).rem == api_run["calc"].rem


def _manual_entry(manual, name):
    return " ".join(manual.split(f"\n{name}  (", 1)[1].split("\n\n", 1)[0].split())


def _readme_text():
    with open(os.path.join(ROOT, "README.md")) as handle:
        return " ".join(handle.read().split())


def test_the_keyword_manual_and_the_readme_say_the_same():
    from velnor import checks, cli

    manual, readme = cli.keyword_manual(), _readme_text()
    never = [name for name, reads in checks.READS.items() if reads.never]
    assert sorted(never) == ["oo_multistart", "theta_mode"]
    unread = re.search(r"- `theta_mode newton`[^-]*nothing reads them", readme).group(0)
    for name in never:
        assert "Not used: nothing reads it" in _manual_entry(manual, name) and f"`{name}" in unread
    assert "whole working basis" in _manual_entry(manual, "solve_full_dmrg")
    assert "not only the active space" in _manual_entry(manual, "solve_full_dmrg")
    solve_fci = _manual_entry(manual, "solve_fci")
    assert "(12e,12o), 24 spin-orbitals and 853,776 determinants, takes about half a minute" in solve_fci
    assert "a two-body operator of (12e, 12o), 853,776 determinants, takes about half a minute" in readme
    assert "Read by kessary alone" in solve_fci and "`solve_fci false` is read by `kessary` alone" in readme
    assert "only from the clone's root folder" in readme and "PYTHONPATH=/path/to/clone" in readme
    assert "`full_dmrg_energy`, the DMRG energy of the whole working basis" in readme
    assert "0 or less: no projective solve" in _manual_entry(manual, "kessary_residual_tol")
    assert "with `kessary_residual_tol` 0 or less there is no projective solve" in readme


def test_the_host_rule_value_the_readme_quotes(api_run):
    # TAMRIN's score on the host backends: water/STO-3G's Hamiltonian at its determinant.
    problem = api_run["problem"]
    host = api_run["Corvath"]().hf_expectation(problem.hamiltonian.terms, problem.occupied)
    assert f"{host.real:.3f}" == "-151.375" and f"{problem.e_ref:.3f}" == "-74.963"
    assert "the rule gives -151.375 Ha at the determinant, whose energy is -74.963 Ha" in _readme_text()


def test_the_source_tree_runs_from_another_folder_with_the_clone_named(tmp_path):
    import subprocess
    import sys

    env = {**os.environ, "PYTHONPATH": ROOT}
    out = subprocess.run([sys.executable, "-m", "velnor", "keywords"], cwd=tmp_path, env=env, capture_output=True,
                         text=True)
    assert out.returncode == 0 and out.stdout.startswith("velnor $rem keywords")


def _installed(env, cwd):
    """Whether the interpreter finds velnor with the environment `env` in the folder `cwd` (one
    outside the clone): installed into it by `make install`."""
    import subprocess
    import sys

    probe = subprocess.run([sys.executable, "-c", "import importlib.util, sys; "
                            "sys.exit(importlib.util.find_spec('velnor') is None)"], cwd=cwd, env=env)
    return probe.returncode == 0


def test_the_example_saved_as_a_file_runs_as_told(tmp_path):
    """After `make install` the example runs as it stands from any folder.  Without it, unless the
    file lies in the clone's root, Python looks for velnor in the script's folder, not in the
    working folder, and fails: the clone's root on PYTHONPATH, as the README says, finds it, either
    way."""
    import subprocess
    import sys

    example = tmp_path / "example.py"
    example.write_text(python_blocks()[0])
    readme = _readme_text()
    assert "The example runs as it stands with `.venv/bin/python` from any folder after `make install`." in readme
    assert "saved as a file, run it from the clone's root as `PYTHONPATH=. .venv/bin/python example.py`" in readme
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    if _installed(env, tmp_path):
        bare = subprocess.run([sys.executable, str(example)], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=300)
        assert bare.returncode == 0 and bare.stdout.startswith("tamrin cpu -"), bare.stderr[-2000:]
    else:
        bare = subprocess.run([sys.executable, str(example)], cwd=ROOT, env=env, capture_output=True, text=True)
        assert bare.returncode == 1 and "No module named 'velnor'" in bare.stderr
    told = subprocess.run([sys.executable, str(example)], cwd=ROOT, env={**env, "PYTHONPATH": "."},
                          capture_output=True, text=True, timeout=300)
    assert told.returncode == 0, told.stderr[-2000:]
    assert told.stdout.startswith("tamrin cpu -")
