"""What the memory guard prices against what each guarded step really takes, row by row.

Every accumulator that builds an operator asks the memory guard, before it grows, for the bytes its
step is about to take (src/support/memory.hpp): a commutator series at the bytes of a term and its
dict entry, the merged Majorana expansion at those of its rows (a mask and a coefficient), their
result dicts at those of an entry, and so on.  For each kind of step, one call in a child process
of its own, at one of its questions (tests/helpers.py, step_memory): the guard's figure, read from
the MemoryError of a run that refuses that question, against the memory the process took from
that question to its next one (or to the end of the call, for a question that prices a whole
step).  Measured is the address space (what an address-space limit counts) where the process had
mapped no more before the question, else the resident peak; both are divided by the rows the
operator held at the question.  A ratio priced/measured above 1 is room the guard keeps in hand;
within 1/1.5 to 1.5 is the target.

    .venv/bin/python bench/bench_memory.py [--quick]

--quick: the Majorana expansion's rows, one long term and many short ones, at the smallest size
that asks.
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests")]

from common import parser  # noqa: E402
from helpers import creators, step_memory  # noqa: E402

LCU = "from velnor.downfold.bliss import lcu_one_norm as call\n"
COLS = "from velnor.downfold.majorana import _real_cols as call\n"
EXPAND = "from velnor.downfold.majorana import expand_to_majorana as call\n"
SERIES = "from helpers import growing_series\nh, g = growing_series()\n"


def spread(n, step):
    """One term of n creators on the modes 0, step, 2 step, ...: masks as wide as 2 (n - 1) step."""
    return {tuple((step * p, 1) for p in range(n)): 1.0}


def monomial(k):
    """A Majorana monomial of k lone modes, one per spin-orbital: C(k, k/2) ladder strings."""
    return {sum(1 << (4 * p) for p in range(k)): 1.0}


# (kind, set-up, call, question, to the end of the call); the question indexes those the call asks.
KINDS = [
    ("series: kernel commutator and its dict", SERIES + "from velnor._vendor import _brennic\n"
     "c = _brennic.fast_comm(h, g)", "_brennic.fast_comm(c, g)", -1, False),
    ("series: native order, from its last doubling", SERIES + "from velnor.backends.corvath import Corvath",
     "Corvath().similarity_transform(h, g, n_comm=2, max_body=None)", 4, True),
    ("series: native order's terms", SERIES + "from velnor.backends.corvath import Corvath",
     "Corvath().similarity_transform(h, g, n_comm=2, max_body=None)", 5, False),
    ("series: native sum and its dict", SERIES + "from velnor.backends.corvath import Corvath",
     "Corvath().similarity_transform(h, g, n_comm=2, max_body=None)", -1, False),
    ("series on a backend's own commutator", "from helpers import CUBIC, closed_form_operator\n"
     "from velnor.backends.corvath import Corvath\n"
     "class Routed(Corvath):\n"
     "    def commutator(self, a, b):\n"
     "        return Corvath.commutator(self, a, b)\n"
     "h = closed_form_operator()", "Routed().similarity_transform(h, CUBIC, n_comm=1, max_body=None)", 0, True),
    ("reference backend's commutator", SERIES + "from helpers import short_terms\n"
     "from velnor.backends.halvery import Halvery\n"
     "h = short_terms(1500, 4, 24, seed=3)", "Halvery().commutator(h, g)", 0, False),
    ("gradient sweep over a pool (TAMRIN)", "from types import SimpleNamespace\n"
     "import velnor.methods.tamrin as tm\n"
     "from velnor.backends.corvath import Corvath\n"
     "from helpers import CUBIC, closed_form_operator, defaults\n"
     "tm.screened_doubles_pool = lambda problem, **kw: [CUBIC]\n"
     "problem = SimpleNamespace(hamiltonian=SimpleNamespace(terms=closed_form_operator()), n_orb=20, n_elec=2,\n"
     "                          n_core=0, n_act=2, n_vir=18, n_act_elec=2, occupied={0, 1}, spin_2s=0, e_ref=-1.0,\n"
     "                          extras={})", "tm.TAMRIN(defaults(n_generators=1)).run(problem, Corvath())", 0, False),
    ("Majorana rows of a long term", LCU, f"call({creators(22)!r})", -1, False),
    ("Majorana rows, masks past 128 bits", COLS, f"call({spread(20, 6)!r})", -2, False),
    ("Majorana rows gathered from many terms", LCU + "from helpers import short_terms",
     "call(short_terms(6000, 8, 40))", -1, False),
    ("column map's dict", COLS, f"call({creators(21)!r})", -1, False),
    ("Majorana sum's map", EXPAND, f"call({creators(20)!r})", -3, False),
    ("Majorana sum's rows", EXPAND, f"call({creators(20)!r})", -2, False),
    ("Majorana sum's dict", EXPAND, f"call({creators(20)!r})", -1, False),
    ("ladder strings' map", "import openfermion\nfrom velnor.downfold.majorana import majorana_to_fermion as call",
     f"call({monomial(20)!r}, 40)", 2, False),
    ("ladder strings' terms", "import openfermion\nfrom velnor.downfold.majorana import majorana_to_fermion as call",
     f"call({monomial(20)!r}, 40)", -2, False),
    ("ladder strings' dict", "import openfermion\nfrom velnor.downfold.majorana import majorana_to_fermion as call",
     f"call({monomial(20)!r}, 40)", -1, False),
    ("BLISS dressed family, built", "from velnor.downfold import bliss\n"
     "op = {((p, 1), (q, 0)): 0.01 * (1 + p + q) for p in range(16) for q in range(16) if p % 2 == q % 2}",
     "bliss.build_generators('dressed', op, 8, 8, m_dress=3, k_poly=4, cap=None, spin=False)", 0, True),
]
QUICK = [
    ("Majorana rows of a long term", LCU, f"call({creators(18)!r})", -1, False),
    ("Majorana rows gathered from many terms", LCU + "from helpers import short_terms",
     "call(short_terms(300, 8, 40))", -1, False),
]


def main():
    quick = parser(__doc__.splitlines()[0] + "  --quick: two kinds at their smallest size.").parse_args().quick
    print(f"{'kind':46s}{'rows':>10}{'priced B/row':>14}{'measured':>10}{'resident':>10}{'ratio':>8}")
    for kind, setup, call, question, to_end in QUICK if quick else KINDS:
        step = step_memory(setup, call, question, to_end)
        n = step.rows
        measured = f"{step.virtual / n:10.1f}" if step.virtual is not None else f"{'(res.)':>10}"
        print(f"{kind:46s}{n:>10}{step.priced / n:>14.1f}{measured}{step.resident / n:>10.1f}"
              f"{step.priced / step.measured:>8.2f}", flush=True)


if __name__ == "__main__":
    main()
