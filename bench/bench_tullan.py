"""Speed of velnor.core.tullan against the same computations written on NumPy and SciPy (whole-array
operations per monomial, as an interpreted implementation would do them), measured in the same
process on molecular Hamiltonians and on larger CISD bases.  Prints times and ratios (reference /
native) and the largest difference of the results; not a test.

    .venv/bin/python bench/bench_tullan.py [--quick]
"""
import collections
import functools
import os
import sys

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests")]

import velnor.core.tullan as T  # noqa: E402
import velnor.downfold.majorana as M  # noqa: E402
from test_tullan import molecular_op, problem, ref_cisd_dets  # noqa: E402
from common import parser, timed


# ---------------------------------------------------------------------------------------------
# NumPy / SciPy reference

def np_popcount(a):
    a = a.astype(np.int64)
    a = a - ((a >> 1) & 0x5555555555555555)
    a = (a & 0x3333333333333333) + ((a >> 2) & 0x3333333333333333)
    a = (a + (a >> 4)) & 0x0F0F0F0F0F0F0F0F
    return ((a * 0x0101010101010101) >> 56) & 127


def np_lookup(d, cur):
    cur = np.asarray(cur)
    flat = cur.ravel()
    idx = np.clip(np.searchsorted(d, flat), 0, len(d) - 1)
    return np.where(d[idx] == flat, idx, -1).reshape(cur.shape)


@functools.lru_cache(maxsize=None)
def np_basis(n_act, na, nb):
    """The CISD determinants, cached per (n_act, na, nb) as the native module caches its basis."""
    dets = np.array(ref_cisd_dets(n_act, na, nb), dtype=np.int64)
    dets.setflags(write=False)
    return dets


def np_action(mask, dets, amp):
    cur, amp = dets.copy(), amp.astype(np.complex128)
    for m in reversed(M._bits(mask)):
        p = m >> 1
        sgn = np.where(np_popcount(cur & ((1 << p) - 1)) & 1, -1.0, 1.0)
        amp = amp * (1j * sgn * (1 - 2 * ((cur >> p) & 1))) if m & 1 else amp * sgn
        cur = cur ^ (1 << p)
    return cur, amp


def np_build(active, dets):
    from scipy.sparse import coo_matrix, csr_matrix

    nd = len(dets)
    cols = np.arange(nd)
    rows_all, cols_all, vals_all = [], [], []
    for mask, c in active.items():
        a = np.full(nd, complex(c))
        if mask == 0:
            rows_all.append(cols), cols_all.append(cols), vals_all.append(a)
            continue
        cur, amp = np_action(mask, dets, a)
        ridx = np_lookup(dets, cur)
        keep = ridx >= 0
        if keep.any():
            rows_all.append(ridx[keep]), cols_all.append(cols[keep]), vals_all.append(amp[keep])
    if not rows_all:
        return csr_matrix((nd, nd), dtype=complex)
    h = coo_matrix((np.concatenate(vals_all), (np.concatenate(rows_all), np.concatenate(cols_all))),
                   shape=(nd, nd)).tocsr()
    return (0.5 * (h + h.getH())).tocsr()


def np_state(active, dets):
    from scipy.sparse.linalg import eigsh

    h = np_build(active, dets)
    if len(dets) <= 400:
        w, v = np.linalg.eigh(h.toarray())
        return w[0], v[:, 0]
    v0 = np.zeros(len(dets), complex)
    v0[0] = 1
    w, v = eigsh(h, k=1, which="SA", v0=v0 + 0.01)
    return w[0].real, v[:, 0]


def np_expect(mask, psi, dets):
    if mask == 0:
        return complex(np.sum(np.conj(psi) * psi))
    cur, amp = np_action(mask, dets, np.array(psi, dtype=complex))
    ridx = np_lookup(dets, cur)
    keep = ridx >= 0
    return complex(np.sum(np.conj(psi[ridx[keep]]) * amp[keep])) if keep.any() else 0j


def np_fold(mask, coeff, core_hi, act_hi, occ):
    modes = M._bits(mask)
    factor = 1 + 0j
    for group in ([m for m in modes if m < core_hi], [m for m in modes if m >= act_hi]):
        for p, n in collections.Counter(m // 2 for m in group).items():
            if n != 2:
                return None, 0j
            factor *= 1j * (1 - 2 * (p in occ))
    return sum(1 << (m - core_hi) for m in modes if core_hi <= m < act_hi), complex(coeff) * factor


def np_tullanate(op, prob, budget):
    maj = M.expand_to_majorana(op)
    core_hi, act_hi = 4 * prob.n_core, 4 * (prob.n_core + prob.n_act)
    occ = set(prob.occupied)
    masks = list(maj)
    coeffs = np.array([complex(maj[m]) for m in masks])
    folded = [np_fold(m, maj[m], core_hi, act_hi, occ) for m in masks]
    active = {}
    for a, c in folded:
        if a is not None:
            active[a] = active.get(a, 0) + c
    active = {a: c for a, c in active.items() if abs(c) > 1e-12}
    lo, hi = 2 * prob.n_core, 2 * (prob.n_core + prob.n_act)
    local = [o - lo for o in prob.occupied if lo <= o < hi]
    dets = np_basis(prob.n_act, sum(o % 2 == 0 for o in local), sum(o % 2 == 1 for o in local))
    _, psi = np_state(active, dets)
    e_b = {a: np_expect(a, psi, dets) for a in {a for a, _ in folded if a is not None}}
    contrib = np.array([c * e_b[a] if a is not None else 0 for a, c in folded])
    running, drop = 0j, np.zeros(len(masks), bool)
    for i in np.argsort(np.abs(coeffs), kind="stable"):
        if abs((running + contrib[i]).real) > budget:
            break
        running += contrib[i]
        drop[i] = True
    return M.majorana_to_fermion({masks[i]: complex(coeffs[i]) for i in range(len(masks)) if not drop[i]},
                                 prob.n_orb)


# ---------------------------------------------------------------------------------------------

def row(name, tn, tr, diff):
    print(f"{name:54s} {tn * 1e3:10.1f} ms {tr * 1e3:10.1f} ms {tr / tn:8.1f}x   {diff:.1e}")


def op_diff(a, b):
    return max((abs(a.get(k, 0) - b.get(k, 0)) for k in set(a) | set(b)), default=0.0)


def random_active(rng, n_so, n_terms):
    out = {0: 0.5}
    for _ in range(n_terms):
        k = rng.choice([2, 4])
        out[sum(1 << int(m) for m in rng.choice(2 * n_so, size=k, replace=False))] = complex(rng.normal(), 0.1)
    return out


def main():
    import scipy.sparse.linalg  # noqa: F401  (imported before timing)

    args = parser(__doc__.splitlines()[0] + "  --quick: the first case of each table, each call once.").parse_args()
    quick = args.quick
    repeat = 1 if quick else 3

    print(f"{'case':54s} {'native':>13s} {'reference':>13s} {'ratio':>9s}   max diff")
    rng = np.random.default_rng(3)
    for n_act, ne, n_terms in [(6, 3, 2000), (8, 4, 3000), (10, 5, 3000)][:1 if quick else None]:
        dets = T.cisd_basis(n_act, ne, ne)[0]
        pos = T.cisd_basis(n_act, ne, ne)[1]
        active = random_active(rng, 2 * n_act, n_terms)
        tn, h = timed(T._build_active_sparse, active, dets, pos, repeat=repeat)
        tr, h_ref = timed(np_build, active, dets, repeat=repeat)
        row(f"_build_active_sparse  ({n_act},{ne},{ne}) {len(dets)} dets, {len(active)} terms", tn, tr,
            abs(h - h_ref).max())
        psi = np.linalg.eigh(h.toarray())[1][:, 0] if len(dets) <= 1000 else np.ones(len(dets)) / len(dets) ** 0.5
        masks = list(active)[:1000]
        tn, got = timed(lambda: [T._gamma_expect(m, psi, dets, pos) for m in masks], repeat=repeat)
        tr, want = timed(lambda: [np_expect(m, psi, dets) for m in masks], repeat=repeat)
        row(f"_gamma_expect x {len(masks)}", tn, tr, max(abs(a - b) for a, b in zip(got, want)))
        tn, got = timed(T._cisd_state, active, n_act, ne, ne, repeat=repeat)
        tr, want = timed(np_state, active, dets, repeat=repeat)
        row("_cisd_state", tn, tr, abs(got[0] - want[0]))

    for label, atom, basis_args in [
        ("LiH sto-3g, n_core 1, n_act 3", "Li 0 0 0; H 0 0 1.6", (1, 3)),
        ("H2O sto-3g, n_core 1, n_act 5", "O 0 0 0.1173; H 0 0.7572 -0.4692; H 0 -0.7572 -0.4692", (1, 5)),
        ("N2 sto-3g, n_core 2, n_act 6", "N 0 0 0; N 0 0 1.1", (2, 6)),
    ][:1 if quick else None]:
        op, n, ne = molecular_op(atom)
        prob = problem(n, ne, *basis_args)
        for budget in (1e-4, 1e-2):
            tn, got = timed(T.tullanate, op, prob, budget, repeat=1 if quick else 2)
            tr, want = timed(np_tullanate, op, prob, budget, repeat=1 if quick else 2)
            row(f"tullanate {label}, budget {budget:g}", tn, tr, op_diff(got, want))


if __name__ == "__main__":
    main()
