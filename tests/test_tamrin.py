"""TAMRIN: the greedy rotation loop against a recording backend, the truncation rules, and real
molecules against PySCF (CASCI at count 0, unitary invariance of the full-space spectrum, the
energy moving toward FCI)."""
import math
import os
import re
import subprocess
import sys
import types
from types import SimpleNamespace

import pytest

import velnor.methods.tamrin as tm
from velnor.backends.base import Backend
from velnor.methods.base import Method, Result
from velnor.methods.tamrin import TAMRIN, _budget_truncate, _l1_truncate

from helpers import Log, RecordingBackend, RecordingOptions, block_states, defaults, sz_block, velnor_run

POOL_MSG = "TAMRIN generator pool is empty \u2014 loosen pool_tol or check the active space"


# ---------------------------------------------------------------- recording stand-ins


class Recorder(RecordingBackend):
    """Backend that records every call.  `grads(step, index)` gives the gradient values; each
    rotation returns a new operator tagged with the step."""

    def __init__(self, log, grads=None, theta=0.25):
        super().__init__(log)
        self.grads = grads or (lambda step, index: float(index))
        self.theta = theta
        self.step = 0
        self.index = 0

    def gradient(self, h, generator, occupied):
        self.log.append(("gradient", h, generator, occupied))
        value = self.grads(self.step, self.index)
        self.index += 1
        return value

    def optimal_theta(self, h, generator, occupied, n_orb):
        self.log.append(("optimal_theta", h, generator, occupied, n_orb))
        return self.theta

    def rotate_single(self, h, generator, theta, **kwargs):
        self.log.append(("rotate_single", h, generator, theta, kwargs))
        self.step += 1
        self.index = 0
        return {(("rot", self.step),): 1.0, (("small", self.step),): 1e-6}

    def majorana_real_cols(self, op):
        self.log.append(("majorana_real_cols", op))
        return {1: 0.5, 3: -0.25}


def fake_problem(**kw):
    fields = dict(hamiltonian=SimpleNamespace(terms={(): 0.5, ((0, 1), (0, 0)): -1.0}), n_orb=3, n_elec=2,
                  n_core=0, n_act=2, n_vir=1, n_act_elec=2, occupied={0, 1}, spin_2s=0, e_ref=-1.25, extras={})
    fields.update(kw)
    return SimpleNamespace(**fields)


def generators(n):
    return [{((2 + i, 1), (0, 0)): 1 + 0j, ((0, 1), (2 + i, 0)): -1 + 0j} for i in range(n)]


@pytest.fixture
def env(monkeypatch):
    """Patches the collaborators of the module with recorders; returns the shared log."""
    log = Log()
    state = SimpleNamespace(log=log, pool=generators(3), energies=iter(range(-10, -1000, -1)))

    def pool(problem, **kwargs):
        log.append(("screened_doubles_pool", problem, kwargs))
        return state.pool

    def downfold(op, problem):
        result = {"projected": op}
        log.append(("downfold_to_active", op, problem, result))
        return result

    def fci(op, n_spinorb, n_elec, **kwargs):
        log.append(("fci_energy", op, n_spinorb, n_elec, kwargs))
        return float(next(state.energies))

    monkeypatch.setattr(tm, "screened_doubles_pool", pool)
    monkeypatch.setattr(tm, "downfold_to_active", downfold)
    monkeypatch.setattr(tm, "fci_energy", fci)
    return state


def run(opts, problem=None, backend=None, log=None):
    problem = problem or fake_problem()
    backend = backend or Recorder(log if log is not None else Log())
    return TAMRIN(opts).run(problem, backend)


# ---------------------------------------------------------------- module and class


def test_module_bindings_in_order():
    names = list(vars(tm))
    expected = ["np", "Method", "Result", "Backend", "FermionOp", "downfold_to_active", "_bliss", "fci_energy",
                "screened_doubles_pool", "TAMRIN", "_l1_truncate", "_budget_truncate"]
    assert [n for n in names if n in expected] == expected
    import numpy
    import velnor.downfold.bliss as bliss
    assert tm.np is numpy and tm._bliss is bliss and tm.Method is Method and tm.Result is Result
    assert "tullanate" not in names


def test_class_shape():
    assert TAMRIN.__bases__ == (Method,) and TAMRIN.name == "tamrin"
    own = [k for k in vars(TAMRIN) if not k.startswith("__")]
    assert own == ["name", "run"]
    assert "__init__" not in vars(TAMRIN)
    assert TAMRIN.run.__annotations__ == {"backend": Backend, "return": Result}
    assert TAMRIN.__module__ == "velnor.methods.tamrin" and TAMRIN.run.__qualname__ == "TAMRIN.run"


def test_module_does_not_load_without_the_shift_module():
    code = ("import sys; sys.modules['velnor.downfold.bliss'] = None\n"
            "try:\n    import velnor.methods.tamrin\nexcept ImportError as e:\n    print('refused', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith("refused")


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((1, 2, 3), {}), ((1,), {"problem": 2}),
                                          ((), {"problem": 1, "backend": 2, "extra": 3})])
def test_run_argument_errors_before_any_work(env, args, kwargs):
    with pytest.raises(TypeError):
        TAMRIN(defaults()).run(*args, **kwargs)
    assert env.log == []


# ---------------------------------------------------------------- the loop against a recording backend


def test_sequence_and_form_of_calls(env):
    problem = fake_problem()
    log = env.log
    backend = Recorder(log, grads=lambda step, i: [0.1, -0.7, 0.3][i], theta=0.125)
    result = TAMRIN(defaults(n_generators=2, generator_pool="mp2_screened", pool_tol=0.5)).run(problem, backend)

    assert log[0] == ("screened_doubles_pool", problem, {"kind": "mp2_screened", "tol": 0.5})
    H0 = log[1][1]
    assert H0 == problem.hamiltonian.terms and H0 is not problem.hamiltonian.terms and type(H0) is dict
    # the default flat rule (trunc_eps 1e-4) drops the small term of each rotated operator
    T1, T2 = {(("rot", 1),): 1.0}, {(("rot", 2),): 1.0}
    calls = iter(log[1:])
    for H in (H0, T1):
        for i in range(3):
            name, h, g, occ = next(calls)
            assert name == "gradient" and h == H and g is env.pool[i] and occ is problem.occupied
        name, h, g, occ, n_orb = next(calls)
        assert (name, n_orb) == ("optimal_theta", 3) and h == H and g is env.pool[1] and occ is problem.occupied
        name, h, g, theta, kwargs = next(calls)
        assert name == "rotate_single" and h == H and g is env.pool[1] and theta == 0.125
        assert kwargs == {"max_body": None}
    name, op, prob, projected = next(calls)
    assert name == "downfold_to_active" and prob is problem and op == T2
    assert next(calls) == ("fci_energy", projected, 4, 2, {"two_s": 0})  # the spin the problem names
    name, op, prob, eff = next(calls)
    assert name == "downfold_to_active" and op == T2 and op is log[-3][1]
    assert next(calls, None) is None
    # one operator object per step is handed to every call of that step
    assert all(log[i][1] is H0 for i in range(1, 6))
    assert all(log[i][1] is log[6][1] for i in range(6, 11))
    assert log[11][1] is log[13][1]

    assert type(result) is Result
    assert result.method == "tamrin" and result.backend == "mock"
    assert result.effective_hamiltonian is eff and result.energy == -10.0 and result.reference_energy == -1.25
    assert list(result.observables) == ["n_generators", "pool_size", "trajectory"]
    assert result.observables == {"n_generators": 2, "pool_size": 3, "trajectory": {"2": -10.0}}
    assert problem.hamiltonian.terms == {(): 0.5, ((0, 1), (0, 0)): -1.0}


@pytest.mark.parametrize("spin, asked", [({"spin_2s": 2}, {"two_s": 2}), ({}, {})])
def test_every_solve_asks_for_the_spin_the_problem_names(env, spin, asked):
    fields = vars(fake_problem(**spin))
    if not spin:
        del fields["spin_2s"]  # a stand-in problem that names no spin: the three-argument solve
    run(defaults(n_generators=2, checkpoints=[1]), problem=SimpleNamespace(**fields))
    assert [c[2:] for c in env.log if c[0] == "fci_energy"] == [(4, 2, asked)] * 2


def test_options_read_once_and_in_order(env):
    opts = RecordingOptions(defaults(n_generators=1))
    seen = []

    class Counting(TAMRIN):
        @property
        def options(self):
            seen.append(1)
            return opts

        @options.setter
        def options(self, value):
            pass

    Counting().run(fake_problem(), Recorder(env.log))
    assert len(seen) == 1
    assert opts.reads == [("[]", "n_generators"), ("get", "bliss", "off"), ("get", "bliss_generators", "dressed"),
                          ("get", "bliss_cap", 0), ("get", "bliss_dress_m", 1), ("get", "bliss_poly_k", 4),
                          ("get", "bliss_eps", 0.0), ("get", "bliss_spin", False), ("[]", "generator_pool"),
                          ("[]", "pool_tol"), ("get", "checkpoints"), ("get", "trunc_criterion", "l1"),
                          ("[]", "trunc_eps")]


def test_ties_go_to_the_earlier_generator_and_repeat(env):
    backend = Recorder(env.log, grads=lambda step, i: [0.5, -0.5, 0.5][i])
    run(defaults(n_generators=3), backend=backend)
    chosen = [c[2] for c in env.log if c[0] == "rotate_single"]
    assert all(g is env.pool[0] for g in chosen) and len(chosen) == 3


def test_nan_magnitude_wins(env):
    backend = Recorder(env.log, grads=lambda step, i: [1.0, math.nan, 2.0, math.nan][i])
    env.pool = generators(4)
    run(defaults(n_generators=1), backend=backend)
    assert [c[2] for c in env.log if c[0] == "rotate_single"][0] is env.pool[1]


def test_single_generator_pool_gets_a_fresh_angle_each_step(env):
    env.pool = generators(1)
    run(defaults(n_generators=3), log=env.log)
    assert env.log.names().count("optimal_theta") == 3 and env.log.names().count("gradient") == 3


@pytest.mark.parametrize("K, checkpoints, keys", [
    (100, [100, 5, 20], ["5", "20", "100"]),
    (6, [3, 3, 0, -2, 9, "4", 4.0], ["3", "4", "6"]),
    (4, [], ["4"]),
    (4, None, ["4"]),
    (1, [1, 1], ["1"]),
])
def test_checkpoints(env, K, checkpoints, keys):
    opts = defaults(n_generators=K, checkpoints=checkpoints)
    result = run(opts)
    assert list(result.observables["trajectory"]) == keys
    assert env.log.names().count("fci_energy") == len(keys)
    assert env.log.names().count("downfold_to_active") == len(keys) + 1
    assert result.energy == result.observables["trajectory"][str(K)]


def test_checkpoints_key_absent(env):
    opts = defaults(n_generators=2)
    del opts["checkpoints"]
    assert list(run(opts).observables["trajectory"]) == ["2"]


@pytest.mark.parametrize("K", [0, -3, "0", 0.9])
def test_no_steps(env, K):
    result = run(defaults(n_generators=K, checkpoints=[0, 1]))
    names = env.log.names()
    assert names == ["screened_doubles_pool", "downfold_to_active"]
    assert env.log[1][1] == fake_problem().hamiltonian.terms
    assert result.energy is None and result.observables["trajectory"] == {}
    assert result.observables["n_generators"] == int(K) and type(result.observables["n_generators"]) is int
    assert result.effective_hamiltonian is env.log[1][3]


def test_empty_pool_is_an_error_after_validation(env):
    env.pool = []
    with pytest.raises(RuntimeError) as info:
        run(defaults(n_generators=0))
    assert str(info.value) == POOL_MSG
    assert env.log.names() == ["screened_doubles_pool"]


@pytest.mark.parametrize("missing, calls", [("n_generators", []), ("generator_pool", []),
                                            ("pool_tol", []), ("trunc_eps", ["screened_doubles_pool"])])
def test_missing_required_keys(env, missing, calls):
    opts = defaults(n_generators=1)
    del opts[missing]
    with pytest.raises(KeyError) as info:
        run(opts)
    assert info.value.args == (missing,)
    assert [n for n in env.log.names() if n in ("screened_doubles_pool", "downfold_to_active")] == calls


def test_options_without_fallback_keys_use_fallbacks(env):
    opts = {"n_generators": 1, "generator_pool": "ccsd_screened", "pool_tol": 1e-3, "trunc_eps": 0}
    result = run(opts)
    assert "bliss" not in result.observables and list(result.observables["trajectory"]) == ["1"]


# ---------------------------------------------------------------- truncation dispatch


@pytest.fixture
def rules(monkeypatch, env):
    """Replaces the truncation rules and tullanate with recorders."""
    seen = []

    def make(name):
        def rule(*args):
            seen.append((name,) + args)
            return {(("after", name),): 1.0}
        return rule

    monkeypatch.setattr(tm, "_l1_truncate", make("l1"))
    monkeypatch.setattr(tm, "_budget_truncate", make("budget"))
    fake = types.ModuleType("velnor.core.tullan")
    fake.tullanate = make("tullanate")
    monkeypatch.setitem(sys.modules, "velnor.core.tullan", fake)
    return seen


@pytest.mark.parametrize("criterion, budget, eps, expected", [
    ("expval", 0.25, 1e-4, ("tullanate", 0.25)),
    ("expval", 0, 1e-4, ("tullanate", 0.0)),
    ("expval", -1, 0, ("tullanate", -1.0)),
    ("budget", 0.5, 1e-4, ("budget", 0.5)),
    ("budget", 2, 0, ("budget", 2.0)),
    ("budget", 0.0, 1e-3, ("l1", 1e-3)),
    ("budget", -0.1, 1e-3, ("l1", 1e-3)),
    ("budget", 0.0, 0.0, None),
    ("l1", 0.5, 1e-3, ("l1", 1e-3)),
    ("l1", 0.5, 0, None),
    ("l1", 0.5, -1e-3, ("l1", -1e-3)),
    ("l2", 0.5, 2e-3, ("l1", 2e-3)),
    ("EXPVAL", 0.5, 2e-3, ("l1", 2e-3)),
    (5, 0.5, 2e-3, ("l1", 2e-3)),
])
def test_truncation_dispatch(env, rules, criterion, budget, eps, expected):
    problem = fake_problem()
    run(defaults(n_generators=2, trunc_criterion=criterion, trunc_budget=budget, trunc_eps=eps), problem=problem)
    if expected is None:
        assert rules == []
        return
    assert len(rules) == 2
    name, op, *rest = rules[1]
    assert op == {(("rot", 2),): 1.0, (("small", 2),): 1e-6}
    if name == "tullanate":
        assert rest[0] is problem and rest[1] == expected[1] and type(rest[1]) is float
    else:
        assert rest == [expected[1]] and type(rest[0]) is type(expected[1])
    assert name == expected[0]
    # the checkpoint and the next step see the rule's result
    assert env.log[-3][1] == {(("after", name),): 1.0}


def test_trunc_eps_unread_when_other_rules_apply(env, rules):
    opts = defaults(n_generators=2, trunc_criterion="budget", trunc_budget=0.5)
    del opts["trunc_eps"]
    run(opts)
    opts["trunc_criterion"] = "expval"
    run(opts)
    assert [r[0] for r in rules] == ["budget", "budget", "tullanate", "tullanate"]


def test_budget_passed_as_float_conversion(env, rules):
    run(defaults(n_generators=1, trunc_criterion="budget", trunc_budget=True))
    assert rules[0][0] == "budget" and rules[0][2] == 1.0 and type(rules[0][2]) is float
    with pytest.raises(TypeError):
        run(defaults(n_generators=1, trunc_criterion="budget", trunc_budget="0.5"))


def test_default_flat_rule_runs_the_module_rule(env):
    result = run(defaults(n_generators=1, trunc_eps=1e-3))
    projected = env.log[-3][1]
    assert projected == {(("rot", 1),): 1.0}
    assert result.energy == -10.0


# ---------------------------------------------------------------- truncations that remove too much


# A rotated operator of 1-norm 3.2: constant 0.7, one-body 1.75, two-body 0.75.
ROTATED = {(): 0.7, ((0, 1), (0, 0)): -1.25, ((2, 1), (2, 0)): -0.5, ((2, 1), (0, 1), (2, 0), (0, 0)): 0.6,
           ((3, 1), (0, 1), (3, 0), (0, 0)): 0.1j, ((3, 1), (2, 1), (1, 0), (0, 0)): -0.05}
# Two two-body terms of equal weight: cutting one removes exactly half of the interaction.
HALVED = {(): 5.0, ((0, 1), (0, 0)): -2.0, ((2, 1), (0, 1), (2, 0), (0, 0)): 0.25,
          ((3, 1), (0, 1), (3, 0), (0, 0)): 0.25 + 1e-9}


class Rotating(Recorder):
    """Every rotation returns a copy of `rotated`."""

    def __init__(self, log, rotated):
        super().__init__(log)
        self.rotated = rotated

    def rotate_single(self, h, generator, theta, **kwargs):
        super().rotate_single(h, generator, theta, **kwargs)
        return dict(self.rotated)


@pytest.mark.parametrize("rotated, options, expected", [
    (ROTATED, dict(trunc_eps=1e-3), None),
    (ROTATED, dict(trunc_eps=0.08), None),  # 7% of the two-body norm
    (ROTATED, dict(trunc_eps=0.72), "(trunc_eps 0.72) removed the constant term (0.7 Ha), 61% of the operator's "
                                    "1-norm and 100% of the 1-norm of its two- and more-body terms after rotation 1 "
                                    "of 2, leaving 1 of 6 terms (2 truncations in all removed that much): the energy "
                                    "belongs to the truncated operator, not to the molecule's Hamiltonian; lower "
                                    "trunc_eps"),
    (ROTATED, dict(trunc_eps=0.65), "(trunc_eps 0.65) removed 39% of the operator's 1-norm and 100% of the 1-norm"),
    (ROTATED, dict(trunc_criterion="budget", trunc_budget=0.9), None),  # drops 0.05, 0.1 and 0.5: 20% of each
    (ROTATED, dict(trunc_criterion="budget", trunc_budget=1.3),
     "(trunc_criterion budget, trunc_budget 1.3) removed 39% of the operator's 1-norm and 100% of the 1-norm"),
    (ROTATED, dict(trunc_criterion="budget", trunc_budget=10), "removed the constant term (0.7 Ha), 100% of"),
    (HALVED, dict(trunc_eps=0.25 + 5e-10), None),  # exactly half of the interaction is not more than half
    (HALVED, dict(trunc_eps=0.3), "removed 7% of the operator's 1-norm and 100% of the 1-norm"),
    (HALVED, dict(trunc_eps=5.5), "removed the constant term (5 Ha), 100% of the operator's 1-norm"),
])
def test_truncation_that_removes_too_much_warns_once(env, rotated, options, expected):
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = run(defaults(n_generators=2, **options), backend=Rotating(env.log, rotated))
    texts = [str(w.message) for w in caught if w.category is RuntimeWarning]
    if expected is None:
        assert texts == []
    else:
        assert len(texts) == 1 and texts[0].startswith("TAMRIN's truncation ") and expected in texts[0]
    # the rules and the result stay as they are
    assert result.observables == {"n_generators": 2, "pool_size": 3, "trajectory": {"2": -10.0}}


def test_expval_truncation_that_removes_too_much_warns(env, monkeypatch):
    import warnings

    fake = types.ModuleType("velnor.core.tullan")
    fake.tullanate = lambda op, problem, budget: {((0, 1), (0, 0)): -1.25}
    monkeypatch.setitem(sys.modules, "velnor.core.tullan", fake)
    with pytest.warns(RuntimeWarning, match=r"^TAMRIN's truncation \(trunc_criterion expval, trunc_budget 0\.5\) "
                                            r"removed the constant term \(0\.7 Ha\), 61% of the operator's 1-norm "
                                            r".* lower trunc_budget$"):
        run(defaults(n_generators=1, trunc_criterion="expval", trunc_budget=0.5), backend=Rotating(env.log, ROTATED))


def test_truncation_warning_honours_the_filters(env):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^TAMRIN's truncation"):
            run(defaults(n_generators=1, trunc_eps=2.0), backend=Rotating(env.log, ROTATED))


H2 = "0 1\nH 0 0 0\nH 0 0 0.7414"
WATER = "0 1\nO 0 0 0.11779\nH 0 0.755453 -0.471161\nH 0 -0.755453 -0.471161"


@pytest.mark.parametrize("molecule, basis, n_act, settings, energy, expected", [
    # the flat rule cuts the constant term and nearly all of the operator: -2.49 Ha from three terms
    (H2, "6-31g", 2, dict(trunc_eps=0.72), -2.49, "(trunc_eps 0.72) removed the constant term (0.713754 Ha), 90%"),
    # nothing left: the zero operator's energy
    (H2, "6-31g", 2, dict(trunc_eps=2), 0.0, "(trunc_eps 2.0) removed the constant term (0.713754 Ha), 100%"),
    # the constant and the one-body terms stay, 90% of the electron interaction goes: -103.8 Ha against -74.96
    (WATER, "sto-3g", 4, dict(trunc_eps=1), -103.78, "(trunc_eps 1.0) removed 38% of the operator's 1-norm and 90%"),
    (H2, "6-31g", 2, dict(trunc_criterion="expval", trunc_budget=0.5), None,
     "(trunc_criterion expval, trunc_budget 0.5) removed"),
    # the default threshold: an energy between FCI (-1.15168 Ha) and CASCI (-1.13240 Ha), no warning
    (H2, "6-31g", 2, {}, (-1.15168, -1.13240), None),
])
def test_truncation_warnings_reach_the_report_and_json(tmp_path, capsys, molecule, basis, n_act, settings, energy,
                                                       expected):
    report, doc = velnor_run(tmp_path, capsys, molecule, basis=basis, backend="cpu", active_space="manual", n_act=n_act,
                             n_act_elec=4 if molecule is WATER else 2, orbital_opt="false", n_generators=2, **settings)
    if isinstance(energy, tuple):
        assert energy[0] < doc["energy"] < energy[1]
    elif energy is not None:
        assert doc["energy"] == pytest.approx(energy, abs=5e-3)
    found = [w for w in doc["warnings"] if w.startswith("RuntimeWarning: TAMRIN's truncation")]
    if expected is None:
        assert found == [] and "TAMRIN's truncation" not in report
    else:
        assert len(found) == 1 and expected in found[0] and found[0] in report


def test_a_budget_that_drops_a_term_without_its_adjoint_solves_the_hermitian_part_and_says_so(tmp_path, capsys):
    # Eight rotations of water at a budget of 1e-2: where the budget runs out between a term and its
    # adjoint it drops one of them, and the fold keeps a non-Hermitian part of 7.7e-6, beyond the
    # noise of the cuts.  The run solves the Hermitian part, as a dense solve of it does, and warns.
    import pickle

    import openfermion as of
    from helpers import block_states

    saved = tmp_path / "h.pkl"
    report, doc = velnor_run(tmp_path, capsys, WATER, basis="sto-3g", backend="cpu", active_space="manual", n_act=4,
                             n_act_elec=4, orbital_opt="false", n_generators=8, trunc_criterion="budget",
                             trunc_budget=1e-2, save_hamiltonian=saved)
    with open(saved, "rb") as f:
        heff = pickle.load(f)
    op = of.FermionOperator()
    for term, c in heff.items():
        op += of.FermionOperator(term, c)
    hermitian = of.normal_ordered(0.5 * (op + of.hermitian_conjugated(op))).terms
    singlet = min(e for e, s2 in block_states(hermitian, 8, 4, 0) if s2 < 0.01)  # the budget breaks S^2 slightly
    assert doc["energy"] == pytest.approx(singlet, abs=1e-9)
    part = doc["solver"]["solves"][-1]["nonhermitian"]
    assert part["bound"] < part["l1"] < part["limit"]
    said = [w for w in doc["warnings"] if "solved the Hermitian part (H + H^dagger)/2 of an operator that is not "
            "Hermitian" in w]
    assert len(said) == 1 and f"|H - H^dagger|_1 = {part['l1']:.3e}" in said[0] and said[0] in report
    assert any("beyond the noise that the cuts of a fold leave (see the warning)" in n for n in doc["notes"])


def test_a_rotation_that_outgrows_the_memory_stops_the_run(env, monkeypatch):
    # The operator TAMRIN carries grows with every rotation; a rotation that cannot fit stops the
    # run with the MemoryError that names it, before the system would end the process.
    from helpers import CUBIC, closed_form_operator

    from velnor import memory
    from velnor.backends.corvath import Corvath

    env.pool = [CUBIC]
    problem = fake_problem(hamiltonian=SimpleNamespace(terms=closed_form_operator()), n_orb=20, n_elec=2,
                           occupied={0, 1})
    # The step's first question is its gradient sweep's (below): ample room for that one.
    asked = []
    monkeypatch.setattr(memory, "available_memory", lambda: 2**40 if not asked.append(1) and len(asked) == 1 else 2**20)
    with pytest.raises(MemoryError, match=r"^out of memory in _rotate_closed_form\(\) at order 1 of 4 \(112320 terms "
                                          r"in the nested commutator\)$"):
        run(defaults(n_generators=2), problem=problem, backend=Corvath())


def test_a_gradient_sweep_beyond_the_memory_stops_the_run_with_its_figures(env, monkeypatch):
    # The sweep over the pool decodes and indexes the whole operator: asked before it is built.
    from helpers import CUBIC, closed_form_operator

    from velnor import memory
    from velnor.backends.corvath import Corvath

    env.pool = [CUBIC]
    problem = fake_problem(hamiltonian=SimpleNamespace(terms=closed_form_operator()), n_orb=20, n_elec=2,
                           occupied={0, 1})
    monkeypatch.setattr(memory, "available_memory", lambda: 2**20)
    with pytest.raises(MemoryError) as caught:
        run(defaults(n_generators=2), problem=problem, backend=Corvath())
    assert str(caught.value) == "out of memory in gradient() of 1 pool generator (112320 terms in the operator)"
    assert str(caught.value.__cause__) == ("an operator of 112320 terms being built needs about 34.3 MiB more but "
                                           "1.0 MiB are available")


def test_a_step_under_an_address_space_limit_stops_with_its_figures():
    # In a child whose address space leaves 16 MiB beyond what it maps once the operator is built:
    # the first step's gradient sweep needs more, and says so before it takes any of it.
    from helpers import run_under_address_limit

    setup = """
        import sys
        from types import SimpleNamespace
        sys.path.insert(0, "tests")
        from helpers import CUBIC, closed_form_operator, defaults
        import openfermion  # the reference values the step starts from
        import velnor.methods.tamrin as tm
        from velnor.backends.corvath import Corvath
        tm.screened_doubles_pool = lambda problem, **kw: [CUBIC]
        problem = SimpleNamespace(hamiltonian=SimpleNamespace(terms=closed_form_operator()), n_orb=20, n_elec=2,
                                  n_core=0, n_act=2, n_vir=18, n_act_elec=2, occupied={0, 1}, spin_2s=0, e_ref=-1.0,
                                  extras={})
        method, backend = tm.TAMRIN(defaults(n_generators=1)), Corvath()
    """
    body = """
        try:
            method.run(problem, backend)
        except MemoryError as exc:
            print(exc)
            print(exc.__cause__)
    """
    run = run_under_address_limit(setup, body, 16 * 2**20, timeout=120)
    told, cause = (run.stdout.splitlines() + ["", ""])[:2]
    assert told == "out of memory in gradient() of 1 pool generator (112320 terms in the operator)", run.stderr
    assert re.fullmatch(r"an operator of 112320 terms being built needs about 34\.3 MiB more but [\d.]+ [KM]iB are "
                        r"available", cause), cause


# ---------------------------------------------------------------- truncation rules


def test_l1_non_positive_threshold_returns_the_argument():
    op = {(): 1.0, ((0, 1), (0, 0)): 1e-9}
    assert _l1_truncate(op, 0) is op and _l1_truncate(op, -1.0) is op and _l1_truncate(op=op, eps=0.0) is op


def test_budget_non_positive_threshold_returns_the_argument():
    op = {(): 1.0}
    assert _budget_truncate(op, 0) is op and _budget_truncate(op, -0.5) is op and _budget_truncate(op=op, budget=0.0) is op


def test_l1_keeps_order_threshold_and_drops_zero():
    op = {(): 0.5, ((1, 1), (1, 0)): 0j, ((2, 1), (0, 0)): -0.25 + 0j, ((3, 1), (3, 0)): 0.3j, ((4, 1), (4, 0)): 1}
    out = _l1_truncate(op, 0.25)
    assert list(out.items()) == [((), 0.5), (((2, 1), (0, 0)), -0.25 + 0j), (((3, 1), (3, 0)), 0.3j),
                                 (((4, 1), (4, 0)), 1)]
    assert _l1_truncate(op, 1e-300) == {k: v for k, v in op.items() if v != 0}
    assert op[((1, 1), (1, 0))] == 0j and len(op) == 5
    empty = {}
    assert _l1_truncate(empty, 0.1) == {} and _l1_truncate(empty, 0.1) is not empty


@pytest.mark.parametrize("values, budget, kept", [
    ([0.25, 0.5, 0.75], 0.75, [0.75]),
    ([0.75, 0.25, 0.5], 0.75, [0.75]),
    ([0.75, 0.25, 0.5], 0.7, [0.5, 0.75]),
    ([0.125, 0.25], 0.375, []),
    ([0.1, 0.2], 5.0, []),
    ([-0.3j, 0.1, 0.2], 0.25, [0.2, -0.3j]),
])
def test_budget_rule(values, budget, kept):
    op = {((i, 1), (i, 0)) if i else (): v for i, v in enumerate(values)}
    out = _budget_truncate(op, budget)
    assert list(out.values()) == kept and out is not op
    assert len(op) == len(values)


def test_budget_ties_drop_the_earlier_term_first():
    op = {"a": 0.5, "b": 0.25, "c": -0.25, "d": 0.25}
    assert list(_budget_truncate(op, 0.3).items()) == [("c", -0.25), ("d", 0.25), ("a", 0.5)]
    assert list(_budget_truncate(op, 0.5).items()) == [("d", 0.25), ("a", 0.5)]


def test_budget_result_is_in_ascending_magnitude():
    op = {"x": 3.0, "y": -1.0, "z": 2j, "w": 0.5}
    assert list(_budget_truncate(op, 0.1)) == ["w", "y", "z", "x"]


@pytest.mark.parametrize("fn", [_l1_truncate, _budget_truncate])
def test_threshold_must_be_a_number(fn):
    with pytest.raises(TypeError):
        fn({}, "0.1")
    with pytest.raises(TypeError):
        fn({}, None)
    with pytest.raises(TypeError):
        fn({})


def test_rules_accept_any_mapping():
    from types import MappingProxyType
    op = MappingProxyType({"a": 1.0, "b": 0.01})
    assert _l1_truncate(op, 0.1) == {"a": 1.0}
    assert _budget_truncate(op, 0.1) == {"a": 1.0}


# ---------------------------------------------------------------- real molecules


from velnor.backends.halvery import Halvery  # noqa: E402


class QuickHalvery(Halvery):
    """The reference backend with two rotation sub-steps instead of sixteen: the same rotation to
    well below 1e-10 for the small angles of these runs, several times faster.  A subclass also
    shows that the loop goes through Python dispatch."""

    def rotate_single(self, h, generator, theta, *, max_body, substeps=2):
        return super().rotate_single(h, generator, theta, max_body=max_body, substeps=substeps)


MOLECULES = {
    "h2_631g": dict(atom="H 0 0 0; H 0 0 0.74", basis="6-31g", geometry=[("H", (0, 0, 0)), ("H", (0, 0, 0.74))],
                    n_act=2, n_act_elec=2, K=3),
    "lih_sto3g": dict(atom="Li 0 0 0; H 0 0 1.6", basis="sto-3g",
                      geometry=[("Li", (0, 0, 0)), ("H", (0, 0, 1.6))], n_act=2, n_act_elec=2, K=2),
}


@pytest.fixture(scope="module", params=sorted(MOLECULES))
def molecule(request):
    from pyscf import fci, gto, lib, mcscf, scf

    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation

    lib.num_threads(1)
    spec = MOLECULES[request.param]
    calc = Calculation.from_blocks({"geometry": spec["geometry"]},
                                   {"basis": spec["basis"], "active_space": "manual", "n_act": spec["n_act"],
                                    "n_act_elec": spec["n_act_elec"], "orbital_opt": False}, {})
    problem = build_problem(calc)
    mf = scf.RHF(gto.M(atom=spec["atom"], basis=spec["basis"], verbose=0)).run()
    cas = mcscf.CASCI(mf, spec["n_act"], spec["n_act_elec"])
    cas.verbose = 0
    e_casci = cas.kernel(problem.extras["mo_coeff"])[0]
    e_fci = fci.FCI(mf).kernel()[0]

    # one run with trunc_eps 0, keeping the full-space operator of every projection
    seen = []
    real = tm.downfold_to_active

    def keep(op, prob):
        seen.append(op)
        return real(op, prob)

    tm.downfold_to_active = keep
    try:
        opts = dict(calc.rem, n_generators=spec["K"], trunc_eps=0.0, checkpoints=list(range(1, spec["K"])))
        result = TAMRIN(opts).run(problem, QuickHalvery())
    finally:
        tm.downfold_to_active = real
    return SimpleNamespace(name=request.param, problem=problem, calc=calc, e_casci=e_casci, e_fci=e_fci, result=result,
                           rotated=seen[-1], K=spec["K"])


def test_count_zero_projection_is_casci(molecule):
    from velnor.core.analysis import fci_energy

    p = molecule.problem
    result = TAMRIN(dict(molecule.calc.rem, n_generators=0)).run(p, Halvery())
    assert result.energy is None and result.observables["trajectory"] == {}
    e0 = fci_energy(result.effective_hamiltonian, 2 * p.n_act, p.n_act_elec)
    assert e0 == pytest.approx(molecule.e_casci, abs=1e-9)


def test_rotations_leave_the_full_space_spectrum_unchanged(molecule):
    from velnor.core.analysis import fci_energy

    p = molecule.problem
    e_rotated = fci_energy(molecule.rotated, 2 * p.n_orb, p.n_elec)
    e_original = fci_energy(dict(p.hamiltonian.terms), 2 * p.n_orb, p.n_elec)
    assert e_original == pytest.approx(molecule.e_fci, abs=1e-9)
    assert e_rotated == pytest.approx(e_original, abs=1e-9)
    assert molecule.rotated != dict(p.hamiltonian.terms)


def test_energy_moves_toward_fci(molecule):
    r = molecule.result
    trajectory = r.observables["trajectory"]
    assert list(trajectory) == [str(k) for k in range(1, molecule.K + 1)]
    assert r.energy == trajectory[str(molecule.K)]
    assert molecule.e_fci - 1e-9 <= r.energy < molecule.e_casci - 1e-5
    assert r.reference_energy == molecule.problem.e_ref and r.backend == "openfermion"
    energies = list(trajectory.values())
    assert all(b <= a + 1e-9 for a, b in zip(energies, energies[1:]))


def test_same_energies_on_openfermion_and_cpu(molecule):
    corvath = pytest.importorskip("velnor.backends.corvath")
    cpu = corvath.Corvath()
    if not cpu.available():
        pytest.skip("the native kernel is not bound")
    opts = dict(molecule.calc.rem, n_generators=molecule.K, checkpoints=list(range(1, molecule.K)))
    ref = TAMRIN(opts).run(molecule.problem, QuickHalvery())
    out = TAMRIN(opts).run(molecule.problem, cpu)
    assert out.backend == "cpu"
    assert list(out.observables["trajectory"]) == list(ref.observables["trajectory"])
    for key, value in ref.observables["trajectory"].items():
        assert out.observables["trajectory"][key] == pytest.approx(value, abs=1e-8)


def test_expval_truncation_on_a_molecule(molecule):
    tullan = pytest.importorskip("velnor.core.tullan")
    calls = []
    real = tullan.tullanate

    def spy(op, problem, budget):
        calls.append(budget)
        return real(op, problem, budget)

    tullan.tullanate = spy
    try:
        opts = dict(molecule.calc.rem, n_generators=molecule.K, trunc_criterion="expval", trunc_budget=1e-5)
        out = TAMRIN(opts).run(molecule.problem, QuickHalvery())
    finally:
        tullan.tullanate = real
    assert calls == [1e-5] * molecule.K
    assert out.energy == pytest.approx(molecule.result.energy, abs=1e-4)


def test_velnor_run_end_to_end(tmp_path, capsys):
    report, _ = velnor_run(tmp_path, capsys, "0 1\nH 0 0 0\nH 0 0 0.74", output=False, basis="6-31g",
                           backend="openfermion", active_space="manual", n_act=2, n_act_elec=2, orbital_opt="false",
                           n_generators=1)
    assert "method             tamrin" in report and "backend            openfermion" in report
    assert "pool_size: 4" in report and "trajectory:" in report and "    1: -1.1" in report


# ---------------------------------------------------------------- BLISS shifts in the loop


INLOOP_MSG = ("bliss=inloop is only downfold-energy-preserving with bliss_generators=dressed (got '{}'): the "
              "hterms shift family can perturb the downfolded active energy through the external projection. "
              "Use bliss=final for the hterms family.")


@pytest.fixture
def shifts(monkeypatch, env):
    """A recording stand-in for the shift module; returns its state."""
    state = SimpleNamespace(pair=([{"g": 1}, {"g": 2}, {"g": 3}], ["second"]), n=0, lcu=4.5)

    def build_generators(*args, **kwargs):
        env.log.append(("build_generators", args, kwargs))
        return state.pair

    def bliss_reduce(*args, **kwargs):
        state.n += 1
        out = {(("shifted", state.n),): 1.0}
        env.log.append(("bliss_reduce", args, kwargs, out))
        return out

    def lcu_one_norm(*args, **kwargs):
        env.log.append(("lcu_one_norm", args, kwargs))
        return state.lcu

    monkeypatch.setattr(tm, "_bliss", SimpleNamespace(build_generators=build_generators, bliss_reduce=bliss_reduce,
                                                      lcu_one_norm=lcu_one_norm))
    return state


@pytest.mark.parametrize("family", ["hterms", "other", ""])
def test_inloop_needs_the_dressed_family(env, shifts, family):
    with pytest.raises(ValueError) as info:
        run(defaults(bliss="inloop", bliss_generators=family))
    assert str(info.value) == INLOOP_MSG.format(family)
    assert env.log == []


@pytest.mark.parametrize("mode", ["off", "Final", "none", "", "INLOOP"])
def test_modes_without_shift(env, shifts, mode):
    result = run(defaults(n_generators=2, bliss=mode, bliss_generators="hterms"), log=env.log)
    assert "bliss" not in result.observables
    names = env.log.names()
    assert not {"build_generators", "bliss_reduce", "lcu_one_norm", "majorana_real_cols"} & set(names)


@pytest.mark.parametrize("key, value, exc", [("bliss_cap", "x", ValueError), ("bliss_dress_m", None, TypeError),
                                             ("bliss_poly_k", "1.5", ValueError), ("bliss_eps", "abc", ValueError),
                                             ("bliss_eps", [], TypeError)])
def test_settings_are_converted_in_every_mode(env, shifts, key, value, exc):
    with pytest.raises(exc):
        run(defaults(**{key: value}))
    assert env.log == []


def test_final_mode_sequence_and_report(env, shifts):
    problem = fake_problem()
    opts = defaults(n_generators=2, bliss="final", bliss_generators="hterms", bliss_cap=3, bliss_dress_m=2,
                    bliss_poly_k=5, bliss_eps=0, bliss_spin=1)
    result = run(opts, problem=problem, log=env.log)
    names = env.log.names()
    assert names[-5:] == ["downfold_to_active", "majorana_real_cols", "build_generators", "bliss_reduce",
                          "majorana_real_cols"]
    eff = env.log[-5][3]
    assert env.log[-4][1] is eff
    assert env.log[-3][1:] == (("hterms", eff, 2, 2), {"m_dress": 2, "k_poly": 5, "cap": 3, "spin": True,
                                                        "two_sz": 0})
    assert type(env.log[-3][2]["spin"]) is bool
    _, args, kwargs, shifted = env.log[-2]
    assert args[0] is eff and args[1] is shifts.pair[0] and args[2] is shifts.pair[1]
    assert list(kwargs) == ["eps", "target_cols"] and kwargs["eps"] == 0.0 and type(kwargs["eps"]) is float
    assert kwargs["target_cols"] == {1: 0.5, 3: -0.25}
    assert env.log[-1][1] is shifted
    assert result.effective_hamiltonian is shifted and result.energy == -10.0
    assert list(result.observables) == ["n_generators", "pool_size", "trajectory", "bliss"]
    report = result.observables["bliss"]
    assert list(report) == ["mode", "generators", "n_shift_gens", "lambda_before", "lambda_after"]
    assert report == {"mode": "final", "generators": "hterms", "n_shift_gens": 3, "lambda_before": 0.75,
                      "lambda_after": 0.75}
    assert names.count("majorana_real_cols") == 2 and "lcu_one_norm" not in names


def test_inloop_mode_sequence_and_report(env, shifts):
    problem = fake_problem()
    opts = defaults(n_generators=2, bliss="inloop", bliss_generators="dressed", bliss_eps=1e-6)
    result = run(opts, problem=problem, log=env.log)
    names = env.log.names()
    assert names[:2] == ["screened_doubles_pool", "build_generators"]
    assert env.log[1][1] == ("dressed", problem.hamiltonian.terms, 3, 2)
    assert env.log[1][2] == {"m_dress": 1, "k_poly": 4, "cap": None, "spin": False}
    H0 = env.log[1][1][1]
    assert env.log[2][1] is H0  # the first gradient sees the operator the generators were built on
    step = ["gradient"] * 3 + ["optimal_theta", "rotate_single", "majorana_real_cols", "bliss_reduce",
                                "majorana_real_cols"]
    assert names[2:] == step + step + ["downfold_to_active", "fci_energy", "downfold_to_active", "lcu_one_norm"]
    rotated = {(("rot", 1),): 1.0, (("small", 1),): 1e-6}
    assert env.log[7][1] == rotated and env.log[8][1][0] == rotated
    _, args, kwargs, shifted = env.log[8]
    assert args[1:] == (shifts.pair[0], shifts.pair[1]) and kwargs == {"eps": 1e-6, "target_cols": {1: 0.5, 3: -0.25}}
    assert env.log[9][1] is shifted
    assert env.log[10][1] == {(("shifted", 1),): 1.0}  # the truncated shifted operator reaches the next step
    eff = env.log[-2][3]
    assert env.log[-1][1] == (eff,) and result.effective_hamiltonian is eff
    report = result.observables["bliss"]
    assert list(report) == ["mode", "generators", "lambda_final", "lambda_trajectory"]
    assert report == {"mode": "inloop", "generators": "dressed", "lambda_final": 4.5,
                      "lambda_trajectory": {"1": 0.75, "2": 0.75}}


@pytest.mark.parametrize("mode", ["final", "inloop"])
@pytest.mark.parametrize("occupied, spin_2s", [({0, 1}, 0), ({0, 1}, 2), ({0, 1, 2}, 1), ({0, 1, 2}, 3),
                                               ({0, 1, 2, 3}, 4)])
def test_spin_shifts_name_the_blocks_they_keep(env, shifts, mode, occupied, spin_2s):
    # every block 2Sz = -2S .. 2S of the solved spin, in both modes; in the loop only up to a
    # doublet, above it no spin shifts at all
    problem = fake_problem(occupied=occupied, n_elec=len(occupied), spin_2s=spin_2s)
    run(defaults(n_generators=1, bliss=mode, bliss_spin=True), problem=problem, log=env.log)
    kwargs = [c for c in env.log if c[0] == "build_generators"][0][2]
    multiplet = tuple(range(-spin_2s, spin_2s + 1, 2)) if spin_2s else 0  # a singlet's one block as it is
    if mode == "inloop" and spin_2s >= 2:
        assert kwargs == {"m_dress": 1, "k_poly": 4, "cap": None, "spin": False}
    else:
        assert kwargs == {"m_dress": 1, "k_poly": 4, "cap": None, "spin": True, "two_sz": multiplet}


@pytest.mark.parametrize("mode", ["final", "inloop"])
def test_no_steps_with_shifts(env, shifts, mode):
    problem = fake_problem()
    result = run(defaults(n_generators=0, bliss=mode), problem=problem, log=env.log)
    names = env.log.names()
    assert "gradient" not in names and result.energy is None and result.observables["trajectory"] == {}
    report = result.observables["bliss"]
    if mode == "inloop":
        assert names == ["screened_doubles_pool", "build_generators", "downfold_to_active", "lcu_one_norm"]
        assert report["lambda_trajectory"] == {} and report["lambda_final"] == 4.5
        assert env.log[-1][1][0] is env.log[-2][3] is result.effective_hamiltonian
    else:
        assert names == ["screened_doubles_pool", "downfold_to_active", "majorana_real_cols", "build_generators",
                         "bliss_reduce", "majorana_real_cols"]
        assert env.log[1][1] == problem.hamiltonian.terms
        assert result.effective_hamiltonian is env.log[4][3]


@pytest.mark.parametrize("mode", ["final", "inloop"])
@pytest.mark.parametrize("cap, expected", [(0, None), (3, 3), (-2, -2), ("4", 4), (0.0, None)])
def test_cap_conversion(env, shifts, mode, cap, expected):
    run(defaults(n_generators=1, bliss=mode, bliss_cap=cap), log=env.log)
    kwargs = [c for c in env.log if c[0] == "build_generators"][0][2]
    assert kwargs["cap"] == expected and type(kwargs["cap"]) is type(expected)


def test_lambda_trajectory_in_numeric_order(env, shifts):
    result = run(defaults(n_generators=12, bliss="inloop"), log=env.log)
    assert list(result.observables["bliss"]["lambda_trajectory"]) == [str(k) for k in range(1, 13)]


def test_empty_column_map_gives_integer_zero(env, shifts):
    class NoColumns(Recorder):
        def majorana_real_cols(self, op):
            return {}

    result = run(defaults(n_generators=1, bliss="final"), backend=NoColumns(env.log))
    report = result.observables["bliss"]
    assert report["lambda_before"] == 0 and type(report["lambda_before"]) is int
    assert report["lambda_after"] == 0 and type(report["lambda_after"]) is int
    result = run(defaults(n_generators=1, bliss="inloop"), backend=NoColumns(env.log))
    assert result.observables["bliss"]["lambda_trajectory"] == {"1": 0}


@pytest.mark.parametrize("pair", [([1], [2], [3]), ([1],), ()])
def test_generator_pair_must_have_two_items(env, shifts, pair):
    shifts.pair = pair
    with pytest.raises(ValueError):
        run(defaults(n_generators=0, bliss="final"))
    run(defaults(n_generators=0, bliss="inloop"))  # never taken apart without a step
    with pytest.raises(ValueError):
        run(defaults(n_generators=1, bliss="inloop"))


@pytest.mark.parametrize("family", ["dressed", "hterms"])
def test_final_shift_keeps_the_energy_and_lowers_lambda(molecule, family):
    from velnor.core.analysis import fci_energy

    p = molecule.problem
    opts = dict(molecule.calc.rem, n_generators=1, bliss="final", bliss_generators=family)
    out = TAMRIN(opts).run(p, QuickHalvery())
    report = out.observables["bliss"]
    assert report["mode"] == "final" and report["generators"] == family and report["n_shift_gens"] > 0
    assert report["lambda_after"] < report["lambda_before"]
    assert fci_energy(out.effective_hamiltonian, 2 * p.n_act, p.n_act_elec) == pytest.approx(out.energy, abs=1e-9)


@pytest.mark.parametrize("molecule", ["h2_631g"], indirect=True)
def test_inloop_shift_keeps_the_full_space_energy(molecule):
    import velnor.downfold.bliss as real
    from velnor.core.analysis import fci_energy

    p = molecule.problem
    pairs = []

    def reduce(op, first, second, **kwargs):
        out = real.bliss_reduce(op, first, second, **kwargs)
        pairs.append((op, out))
        return out

    proxy = SimpleNamespace(build_generators=real.build_generators, bliss_reduce=reduce,
                            lcu_one_norm=real.lcu_one_norm)
    saved = tm._bliss
    tm._bliss = proxy
    try:
        opts = dict(molecule.calc.rem, n_generators=2, bliss="inloop", trunc_eps=0.0)
        out = TAMRIN(opts).run(p, QuickHalvery())
    finally:
        tm._bliss = saved
    report = out.observables["bliss"]
    assert list(report["lambda_trajectory"]) == ["1", "2"] and len(pairs) == 2
    for (before, after), lam_after in zip(pairs, report["lambda_trajectory"].values()):
        e0 = fci_energy(before, 2 * p.n_orb, p.n_elec)
        assert fci_energy(after, 2 * p.n_orb, p.n_elec) == pytest.approx(e0, abs=1e-9)
        assert lam_after < real.lcu_one_norm(before)
    assert report["lambda_final"] == real.lcu_one_norm(out.effective_hamiltonian)
    assert out.energy == pytest.approx(molecule.result.observables["trajectory"]["2"], abs=5e-3)


CH2_TRIPLET = "0 3\nC 0 0 0\nH 0 0.9923042320 -0.4212081565\nH 0 -0.9923042320 -0.4212081565"


@pytest.fixture(scope="module")
def ch2_triplet():
    from velnor.core.hamiltonian import build_problem
    from velnor.input.parser import parse_text

    calc = parse_text(f"$molecule\n{CH2_TRIPLET}\n$end\n$rem\nbasis sto-3g\nreference rohf\nactive_space manual\n"
                      "n_act 4\nn_act_elec 4\norbital_opt false\nn_generators 2\ntrunc_eps 0\n$end\n")
    with pytest.warns(RuntimeWarning, match="open-shell reference"):
        return calc, build_problem(calc)


NH2_DOUBLET = "0 2\nN 0 0 0\nH 0 0.8 0.6\nH 0 -0.8 0.6"


@pytest.mark.parametrize("molecule, n_act_elec", [(NH2_DOUBLET, 5), (CH2_TRIPLET, 4)])
def test_inloop_spin_shifts_keep_the_energy(molecule, n_act_elec):
    # a doublet's shifts lower lambda at the same energy; a triplet gets none in the loop
    from velnor.backends.corvath import Corvath
    from velnor.core.analysis import fci_energy
    from velnor.core.hamiltonian import build_problem
    from velnor.input.parser import parse_text

    calc = parse_text(f"$molecule\n{molecule}\n$end\n$rem\nbasis sto-3g\nreference rohf\nactive_space manual\n"
                      f"n_act 4\nn_act_elec {n_act_elec}\norbital_opt false\nn_generators 2\ntrunc_eps 0\n$end\n")
    with pytest.warns(RuntimeWarning, match="open-shell reference"):
        p = build_problem(calc)
    out = {spin: TAMRIN(dict(calc.rem, bliss="inloop", bliss_spin=spin)).run(p, Corvath()) for spin in (False, True)}
    energies = {spin: fci_energy(r.effective_hamiltonian, 2 * p.n_act, p.n_act_elec, two_s=p.spin_2s)
                for spin, r in out.items()}
    assert energies[True] == pytest.approx(energies[False], abs=1e-9)
    assert out[True].energy == pytest.approx(out[False].energy, abs=1e-9)
    lam = {spin: r.observables["bliss"]["lambda_trajectory"]["2"] for spin, r in out.items()}
    if p.spin_2s <= 1:
        assert lam[True] < lam[False]
    else:
        assert lam[True] == lam[False] and out[True].effective_hamiltonian == out[False].effective_hamiltonian


def test_final_spin_shift_keeps_the_triplet_it_reports(ch2_triplet, tmp_path, capsys):
    import pickle

    import numpy as np

    from velnor.downfold.bliss import lcu_one_norm

    calc, p = ch2_triplet
    n = 2 * p.n_act
    docs = {}
    for spin in ("false", "true"):
        saved = tmp_path / f"eff_{spin}.pkl"
        _, doc = velnor_run(tmp_path, capsys, CH2_TRIPLET, basis="sto-3g", reference="rohf", active_space="manual",
                            n_act=4, n_act_elec=4, orbital_opt="false", n_generators=2, trunc_eps=0, backend="cpu",
                            bliss="final", bliss_spin=spin, lcu_norm="true", save_hamiltonian=saved)
        docs[spin] = doc, pickle.loads(saved.read_bytes())
    (plain_doc, plain), (doc, shifted) = docs["false"], docs["true"]
    assert doc["energy"] == plain_doc["energy"]
    assert doc["lcu_norm"] == pytest.approx(lcu_one_norm(shifted), abs=1e-12) and doc["lcu_norm"] < plain_doc["lcu_norm"]
    w = np.linalg.eigvalsh(sz_block(shifted, n, p.n_act_elec, 2))
    assert np.allclose(w, np.linalg.eigvalsh(sz_block(plain, n, p.n_act_elec, 2)), atol=1e-9)
    assert w[0] == pytest.approx(doc["energy"], abs=1e-8)


@pytest.mark.parametrize("mode", ["final", "inloop"])
@pytest.mark.parametrize("molecule, n_act_elec, ground", [
    ("0 1\nO 0 0 0.1173\nH 0 0.7572 -0.4692\nH 0 -0.7572 -0.4692", 4, True),
    (NH2_DOUBLET, 5, True),
    ("0 3\nC 0 0 0", 4, True),
    ("0 4\nN 0 0 0", 5, True),  # final shifts kept on 2Sz = 3 alone put a state 246 mHa below the run's energy
    # in-loop shifts kept on 2Sz = 0 and 4 alone put a component 36 mHa below; carbon's ground state
    # is a triplet, which the run leaves below
    ("0 5\nC 0 0 0", 4, False),
])
def test_spin_shifts_keep_every_component_of_the_multiplet(tmp_path, capsys, mode, molecule, n_act_elec, ground):
    """The saved operator of a run with spin shifts against the same run's without them, densely,
    block by block: every block 2Sz = -2S .. 2S keeps its spectrum, no component of the run's
    multiplet (<S^2> built here) lies below the reported energy, and no state of another block
    falls below the lowest state of the fold without the shifts."""
    import pickle

    import numpy as np
    from helpers import sector_matrix

    two_s = int(molecule.split()[1]) - 1
    runs = {}
    for spin in ("false", "true"):
        saved = tmp_path / f"eff_{spin}.pkl"
        _, doc = velnor_run(tmp_path, capsys, molecule, basis="sto-3g", reference="rohf" if two_s else "rhf",
                            active_space="manual", n_act=4, n_act_elec=n_act_elec, orbital_opt="false",
                            n_generators=4 if mode == "final" else 2, trunc_eps=0, backend="cpu", bliss=mode,
                            bliss_spin=spin, save_hamiltonian=saved)
        runs[spin] = doc, pickle.loads(saved.read_bytes())
    (plain_doc, plain), (doc, eff) = runs["false"], runs["true"]
    assert doc["energy"] == pytest.approx(plain_doc["energy"], abs=1e-9)
    multiplet = two_s / 2 * (two_s / 2 + 1)
    components = []
    for two_sz in range(-two_s, two_s + 1, 2):
        w = np.linalg.eigvalsh(sz_block(eff, 8, n_act_elec, two_sz))
        assert np.allclose(w, np.linalg.eigvalsh(sz_block(plain, 8, n_act_elec, two_sz)), atol=1e-8)
        components.append(min(e for e, s2 in block_states(eff, 8, n_act_elec, two_sz) if abs(s2 - multiplet) < 0.1))
    assert min(components) == pytest.approx(doc["energy"], abs=1e-8)
    lowest = np.linalg.eigvalsh(sector_matrix(eff, 8, n_act_elec))[0]  # every state of every 2Sz block
    assert lowest == pytest.approx(np.linalg.eigvalsh(sector_matrix(plain, 8, n_act_elec))[0], abs=1e-8)
    if ground:
        assert lowest == pytest.approx(doc["energy"], abs=1e-8)
    notes = [n for n in doc["notes"] if n.startswith("bliss_spin adds no spin shifts to the in-loop BLISS shifts")]
    assert len(notes) == (mode == "inloop" and two_s > 1)


def test_spin_shifts_of_a_singlet_move_the_triplet_components_beyond_its_block_by_the_readme_figure(tmp_path,
                                                                                                     capsys):
    """CH2/STO-3G's singlet, (4e,5o), its triplet lowest: the final spin shifts keep block 2Sz = 0,
    the triplet's component there included, and move the triplet's components of 2Sz = +-2 down."""
    import pickle

    import numpy as np

    saved = {}
    for spin in ("false", "true"):
        saved[spin] = tmp_path / f"eff_{spin}.pkl"
        velnor_run(tmp_path, capsys, "0 1\nC 0 0 0\nH 0 0.87 0.6\nH 0 -0.87 0.6", output=False, basis="sto-3g",
                   active_space="manual", n_act=5, n_act_elec=4, orbital_opt="false", n_generators=4, backend="cpu",
                   bliss="final", bliss_spin=spin, save_hamiltonian=saved[spin])
    plain, eff = (pickle.loads(saved[spin].read_bytes()) for spin in ("false", "true"))
    assert np.allclose(np.linalg.eigvalsh(sz_block(eff, 10, 4, 0)), np.linalg.eigvalsh(sz_block(plain, 10, 4, 0)),
                       atol=1e-8)
    triplet = {name: {two_sz: min(e for e, s2 in block_states(op, 10, 4, two_sz) if abs(s2 - 2) < 0.1)
                      for two_sz in (-2, 0, 2)} for name, op in (("plain", plain), ("shifted", eff))}
    assert triplet["shifted"][0] == pytest.approx(triplet["plain"][0], abs=1e-8)
    for two_sz in (-2, 2):
        moved = triplet["plain"][two_sz] - triplet["shifted"][two_sz]
        assert f"{1e3 * moved:.1f}" == "33.0"
    readme = " ".join(open(os.path.join(os.path.dirname(__file__), "..", "README.md")).read().split())
    assert "the triplet's components of 2Sz = ±2 lie 33.0 mHa lower than without the shifts" in readme


def test_a_fold_that_is_not_spin_adapted_splits_the_multiplet_by_the_readme_figure(tmp_path, capsys):
    """O2/STO-3G's triplet, (8e,6o) on ROHF orbitals after 4 rotations: the component of the saved
    operator's block 2Sz = 0 lies 0.69 mHa below the reported one (block 2Sz = 2), and the saved
    operator's solve that names no spin returns it."""
    import pickle

    from velnor.core.analysis import fci_energy

    saved = tmp_path / "eff.pkl"
    _, doc = velnor_run(tmp_path, capsys, "0 3\nO 0 0 0\nO 0 0 1.2075", basis="sto-3g", reference="rohf",
                        active_space="manual", n_act=6, n_act_elec=8, orbital_opt="false", n_generators=4, trunc_eps=0,
                        backend="cpu", save_hamiltonian=saved)
    eff = pickle.loads(saved.read_bytes())
    triplet = {two_sz: min(e for e, s2 in block_states(eff, 12, 8, two_sz) if abs(s2 - 2) < 0.1)
               for two_sz in (-2, 0, 2)}
    energy = doc["energy"]
    assert triplet[2] == pytest.approx(energy, abs=1e-8)
    assert triplet[0] - energy == pytest.approx(-0.69e-3, abs=0.005e-3)
    assert triplet[-2] - energy == pytest.approx(0, abs=1e-6)
    assert fci_energy(eff, 12, 8) == pytest.approx(triplet[0], abs=1e-8)


# ---------------------------------------------------------------- the CPU backend's native loop

def test_cpu_gradient_sweep_gives_the_values_of_gradient(molecule):
    from velnor.backends.corvath import Corvath

    opts = dict(molecule.calc.rem, n_generators=molecule.K, checkpoints=list(range(1, molecule.K)))
    native = TAMRIN(opts).run(molecule.problem, Corvath())
    # an instance whose gradient is wrapped takes the generator-by-generator calls
    calls = []
    wrapped = Corvath()
    wrapped.gradient = lambda h, g, occ: calls.append(1) or Corvath.gradient(wrapped, h, g, occ)
    generic = TAMRIN(opts).run(molecule.problem, wrapped)
    assert len(calls) == molecule.K * native.observables["pool_size"]
    assert native.observables["trajectory"] == generic.observables["trajectory"]
    assert native.effective_hamiltonian == generic.effective_hamiltonian


def test_n2_whole_basis_beyond_the_reference_search():
    # 20 spin-orbitals: the reference search would need 2^20-amplitude vectors and a matrix of
    # many gigabytes per step; the CPU backend's search works on two determinants
    from pyscf import gto, lib, mcscf, scf

    from velnor.backends.corvath import Corvath
    from velnor.core.analysis import fci_energy
    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation

    lib.num_threads(1)
    geometry = [("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, 1.0977))]
    calc = Calculation.from_blocks({"geometry": geometry}, {"basis": "sto-3g", "active_space": "manual",
                                                            "n_act": 6, "n_act_elec": 6, "orbital_opt": False}, {})
    p = build_problem(calc)
    assert 2 * p.n_orb == 20
    mf = scf.RHF(gto.M(atom="N 0 0 0; N 0 0 1.0977", basis="sto-3g", verbose=0)).run()
    cas = mcscf.CASCI(mf, 6, 6)
    cas.verbose = 0
    e_casci = cas.kernel(p.extras["mo_coeff"])[0]
    e_fci = fci_energy(dict(p.hamiltonian.terms), 2 * p.n_orb, p.n_elec)
    result = TAMRIN(dict(calc.rem, n_generators=1)).run(p, Corvath())
    assert e_fci < result.energy < e_casci - 1e-4


# ---------------------------------------------------------------- steps that change nothing


UNCHANGED_MOLECULES = {
    "h2_631g": ([("H", (0, 0, 0)), ("H", (0, 0, 0.74))], "6-31g"),
    "h4_sto3g": ([("H", (0, 0, 0)), ("H", (0, 0, 1.0)), ("H", (0, 0, 2.0)), ("H", (0, 0, 3.0))], "sto-3g"),
}


@pytest.fixture(scope="module")
def settling():
    """{name: (calculation, problem)} of small molecules whose rotations come to an end, (2e, 2o)."""
    from pyscf import lib

    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation

    lib.num_threads(1)
    out = {}
    for name, (geometry, basis) in UNCHANGED_MOLECULES.items():
        calc = Calculation.from_blocks({"geometry": geometry}, {"basis": basis, "active_space": "manual", "n_act": 2,
                                                                "n_act_elec": 2, "orbital_opt": False}, {})
        out[name] = (calc, build_problem(calc))
    return out


def exact_items(op):
    """The entries in order, with value types and bit patterns."""
    import struct

    return [(k, type(v), struct.pack("dd", v.real, v.imag) if isinstance(v, complex) else struct.pack("d", v))
            for k, v in op.items()]


def recorded_run(problem, options, backend):
    """TAMRIN through the run's solver as the driver routes it: (result, progress lines, the
    operators each exact solve was given, RuntimeWarning texts)."""
    import warnings

    from velnor import progress
    from velnor.core import analysis
    from velnor.core.dmrg import solving_with

    solved, lines = [], []

    def solver(op, n_spinorb, n_elec, two_s=None):
        solved.append(exact_items(op))
        return analysis._exact_energy(op, n_spinorb, n_elec)

    with warnings.catch_warnings(record=True) as caught, progress.listening(lines.append), solving_with(solver):
        warnings.simplefilter("always")
        result = TAMRIN(options).run(problem, backend)
    return result, lines, solved, [str(w.message) for w in caught if w.category is RuntimeWarning]


def step_lines(lines):
    return [line for line in lines if line.startswith("TAMRIN step ")]


@pytest.mark.parametrize("name, settings, first", [
    ("h2_631g", {}, 9),
    ("h2_631g", {"trunc_eps": 0}, 14),
    ("h4_sto3g", {}, 16),
    ("h2_631g", {"trunc_criterion": "budget", "trunc_budget": 1e-4}, None),  # every step drops a little more
])
def test_steps_after_an_unchanged_operator_are_skipped_with_their_values(settling, monkeypatch, name, settings,
                                                                         first):
    from velnor.backends.corvath import Corvath

    calc, problem = settling[name]
    K = (first or 9) + 6
    options = dict(calc.rem, n_generators=K, checkpoints=[K - 8, K - 6, K - 5, K - 2, K + 3], **settings)
    skipped, lines, solved, texts = recorded_run(problem, options, Corvath())
    # the same run with every step computed: a truncation rule the module does not know
    real = tm._l1_truncate
    monkeypatch.setattr(tm, "_l1_truncate", lambda op, eps: real(op, eps))
    computed, all_lines, all_solved, all_texts = recorded_run(problem, options, Corvath())

    assert skipped.energy == computed.energy and skipped.observables == computed.observables
    assert list(skipped.observables["trajectory"]) == [str(k) for k in (K - 8, K - 6, K - 5, K - 2, K)]
    assert exact_items(skipped.effective_hamiltonian) == exact_items(computed.effective_hamiltonian)
    # every checkpoint is still solved, on the operator the skipped steps would have left
    assert solved == all_solved and len(solved) == 5
    assert all_texts == [] and len(step_lines(all_lines)) == K
    if first is None:
        assert texts == [] and len(step_lines(lines)) == K
        return
    assert len(step_lines(lines)) == first
    assert f"TAMRIN steps {first + 1} to {K} skipped: step {first} left the operator as it was" in lines
    assert len(texts) == 1
    assert texts[0].startswith(f"TAMRIN's rotation {first} of {K} left the operator exactly as it was (generator ")
    assert re.search(r"\(generator (\d+\^ ){2}\d+ \d+ - h\.c\., index \d+ of the pool, theta [-+.e\d]+\), so every "
                     rf"later rotation would repeat it: rotations {first + 1} to {K} were skipped, and their "
                     r"checkpoints hold the energy of the same operator$", texts[0])


@pytest.mark.parametrize("theta, shown", [(0.0826623, "+0.082662"), (-0.0, "+0.000000"), (-1e-9, "-1.000e-09")])
def test_a_step_line_shows_its_angle_without_a_negative_zero(settling, theta, shown):
    from velnor.backends.corvath import Corvath

    class FixedAngle(Corvath):
        def optimal_theta(self, h, generator, occupied, n_orb):
            return theta

    calc, problem = settling["h2_631g"]
    _, lines, _, _ = recorded_run(problem, dict(calc.rem, n_generators=1), FixedAngle())
    assert len(step_lines(lines)) == 1 and f", theta {shown}, " in step_lines(lines)[0]


class OptionsMapping(dict):
    """Options in a mapping of another type: reading it could run code."""


@pytest.mark.parametrize("how", ["backend subclass", "patched gradient", "replaced solver", "replaced argmax",
                                 "options mapping"])
def test_every_step_runs_unless_each_is_known_to_repeat(settling, monkeypatch, how):
    # A step is skipped only when everything it calls is the module's and the CPU backend's own:
    # anything else could answer differently at the next call.
    from velnor.backends.corvath import Corvath

    calc, problem = settling["h2_631g"]
    options = dict(calc.rem, n_generators=12)
    reference, _, _, skipped = recorded_run(problem, options, Corvath())
    assert len(skipped) == 1
    backend = Corvath()
    if how == "backend subclass":
        backend = type("Sub", (Corvath,), {})()
    elif how == "patched gradient":
        monkeypatch.setattr(backend, "gradient", lambda h, g, occ: Corvath.gradient(backend, h, g, occ),
                            raising=False)
    elif how == "replaced solver":
        real = tm.fci_energy
        monkeypatch.setattr(tm, "fci_energy", lambda *args, **kwargs: real(*args, **kwargs))
    elif how == "replaced argmax":
        import numpy

        monkeypatch.setattr(tm, "np", SimpleNamespace(argmax=numpy.argmax))
    else:
        options = OptionsMapping(options)
    result, lines, _, texts = recorded_run(problem, options, backend)
    assert texts == [] and len(step_lines(lines)) == 12
    assert result.energy == reference.energy
    assert exact_items(result.effective_hamiltonian) == exact_items(reference.effective_hamiltonian)


def test_a_stand_in_whose_rotation_changes_nothing_gets_every_call(env):
    # A stand-in may answer by the number of its calls: its steps are never taken as repeats.
    class Still(Recorder):
        def rotate_single(self, h, generator, theta, **kwargs):
            super().rotate_single(h, generator, theta, **kwargs)
            return dict(h)

    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run(defaults(n_generators=5, trunc_eps=0), backend=Still(env.log))
    names = env.log.names()
    assert names.count("gradient") == 15 and names.count("rotate_single") == 5
    assert [w for w in caught if w.category is RuntimeWarning] == []


def test_unchanged_operator_warning_honours_the_filters(settling):
    import warnings

    from velnor.backends.corvath import Corvath

    calc, problem = settling["h2_631g"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=r"^TAMRIN's rotation 9 of 12 left the operator exactly as it was"):
            TAMRIN(dict(calc.rem, n_generators=12)).run(problem, Corvath())


def test_unchanged_operator_warning_reaches_the_report_and_json(tmp_path, capsys):
    report, doc = velnor_run(tmp_path, capsys, H2, basis="6-31g", backend="cpu", active_space="manual", n_act=2,
                             n_act_elec=2, orbital_opt="false", n_generators=20)
    found = [w for w in doc["warnings"] if w.startswith("RuntimeWarning: TAMRIN's rotation ")]
    assert len(found) == 1 and re.search(r"rotations \d+ to 20 were skipped", found[0]) and found[0] in report
