"""DMRG (velnor.core.dmrg, block2) against the exact sector solve (velnor.core.analysis.fci_energy)
and PySCF's CASCI on growing active spaces of N2/cc-pVDZ: seconds, peak memory and DMRG's error
against the exact energy where both run.  With --spin-orbital-sites the same DMRG solve also runs
on block2's general spin-orbital sites (as for an operator that does not conserve Sz), and the
table gives its time over the spin-projected one's.  Each solve runs in a fresh process so that
its peak memory is its own.  Prints a table; not a test.

With --versus-block2 it prints instead, for each size, thread count and schedule, velnor's DMRG
solve (its start, the schedule, the check of the last bond dimension where the verdict needs one)
against block2 called directly with the same sites, terms and schedule (a random state at the
first bond dimension, then each bond dimension's sweeps with the same noises and tolerances), as
the ratio of their times: process CPU at one thread, wall time at more; and the same for a solve
that asks for the singlet (its MPO carries the S^2 penalty).  The runs go in interleaved rounds,
the best of each kind kept.  At one thread the ratio is held against its target: TARGET_SINGLE
for a single bond dimension whose check agrees (the default 250: velnor adds its check at half of
it, a few sweeps from the state of 250, which block2 called directly does not run, and the
verdict is "converged"), TARGET for a schedule of several; a single bond dimension whose check
does not agree has its cost printed, without a target.  The check's own share of velnor's solve
is the "check" column (its process CPU, from the solve's progress lines, over the whole
solve's), the verdict in the bond dimension the "verdict" column.  --tree measures another
checkout's velnor (a version before a change, say) against the same block2.

    .venv/bin/python bench/bench_dmrg.py [--sizes 8,10,12,14,16] [--bond-dims 250,500] [--sweeps 8]
                                         [--spin-orbital-sites] [--quick]
    .venv/bin/python bench/bench_dmrg.py --versus-block2 [--sizes 10] [--schedules "250;250,500"]
                                         [--sweeps 16] [--threads 1] [--repeat 3] [--tree PATH]
"""
import math
import multiprocessing as mp
import os
import resource
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path[:0] = [ROOT]

N_ELEC = 10
# Beyond these sizes a solver is left out (it would take too long or too much memory here).
EXACT_LIMIT = 12
PYSCF_LIMIT = 14
# velnor's DMRG solve at one thread against block2 called directly: at most this ratio of process
# CPU times for a schedule of several bond dimensions, TARGET_SINGLE for a single one (its check).
TARGET = 1.1
TARGET_SINGLE = 1.15
# ... and only with the same energy as block2's (Ha): a faster wrong answer meets nothing.
ENERGY_TOL = 1e-6


def active_operator(n_act):
    """(op, e_casci or None) of N2/cc-pVDZ CAS(10e, n_act) on RHF orbitals, as a spin-orbital
    term mapping (spin-orbital 2p + sigma, number-conserving, normal-ordered)."""
    from pyscf import gto, mcscf, scf

    mol = gto.M(atom="N 0 0 0; N 0 0 1.098", basis="cc-pvdz", verbose=0)
    mf = scf.RHF(mol).run()
    cas = mcscf.CASCI(mf, n_act, N_ELEC)
    h1, ecore = cas.get_h1eff()
    eri = mcscf.casci.ao2mo.restore(1, cas.get_h2eff(), n_act)
    op = {(): ecore}
    for p in range(n_act):
        for q in range(n_act):
            if abs(h1[p, q]) > 1e-12:
                for s in (0, 1):
                    op[((2 * p + s, 1), (2 * q + s, 0))] = h1[p, q]
    # 1/2 sum (pq|rs) a+_p,s a+_r,t a_s,t a_q,s
    for p in range(n_act):
        for q in range(n_act):
            for r in range(n_act):
                for t in range(n_act):
                    v = 0.5 * eri[p, q, r, t]
                    if abs(v) <= 1e-12:
                        continue
                    for s in (0, 1):
                        for u in (0, 1):
                            a, b = 2 * p + s, 2 * r + u
                            c, d = 2 * t + u, 2 * q + s
                            if a == b or c == d:
                                continue
                            key = ((a, 1), (b, 1), (c, 0), (d, 0))
                            op[key] = op.get(key, 0.0) + v
    return op


def block2_direct(op, n_spinorb, n_elec, bond_dims, sweeps, n_threads):
    """block2 with the sites and terms velnor gives it and velnor's schedule, from a random state:
    the energy of the last bond dimension."""
    import shutil
    import tempfile

    from velnor.core import dmrg

    core = dmrg.require_block2()
    from block2 import Random

    Random.rand_seed(dmrg.SEED)
    terms = dmrg._read_terms(op, n_spinorb)
    scratch = tempfile.mkdtemp(prefix="bench-dmrg-")
    driver = core.DMRGDriver(scratch=scratch, symm_type=core.SymmetryTypes.SZ, n_threads=n_threads,
                             stack_mem=dmrg._stack_bytes(n_spinorb, max(bond_dims), False, n_threads))
    try:
        driver.initialize_system(n_sites=n_spinorb // 2, n_elec=n_elec, spin=n_elec % 2)
        builder = driver.expr_builder()
        dmrg._add_terms(builder, terms, True, False)
        mpo = driver.get_mpo(builder.finalize(), iprint=0)
        ket = driver.get_random_mps(tag="KET", bond_dim=bond_dims[0], nroots=1)
        phases = dmrg.sweep_schedule(sweeps)
        for d in bond_dims:
            energy = driver.dmrg(mpo, ket, n_sweeps=sweeps, bond_dims=[d], noises=dmrg._noises(phases, 0, sweeps),
                                 thrds=[dmrg.DAVIDSON_TOL], tol=dmrg.SWEEP_TOL, iprint=0)
    finally:
        driver.finalize()
        shutil.rmtree(scratch, ignore_errors=True)
    return float(energy)


def _child(kind, n_act, bond_dims, sweeps, queue, threads=None, root=ROOT):
    if threads is not None:
        os.environ["OMP_NUM_THREADS"] = str(threads)
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    sys.path[:0] = [root]
    op = active_operator(n_act)
    t, cpu = time.perf_counter(), time.process_time()
    check = []  # the check's process CPU, from the progress line that ends it
    verdict = None
    if kind == "exact":
        from velnor.core.analysis import fci_energy

        energy = fci_energy(op, 2 * n_act, N_ELEC)
    elif kind == "pyscf":
        from pyscf import gto, mcscf, scf

        mol = gto.M(atom="N 0 0 0; N 0 0 1.098", basis="cc-pvdz", verbose=0)
        mf = scf.RHF(mol).run()
        t, cpu = time.perf_counter(), time.process_time()
        energy = mcscf.CASCI(mf, n_act, N_ELEC).kernel()[0]
    elif kind == "block2":
        energy = block2_direct(op, 2 * n_act, N_ELEC, bond_dims, sweeps, int(os.environ["OMP_NUM_THREADS"]))
    else:
        from velnor import progress
        from velnor.core import dmrg

        if kind == "dmrg-spin-orbital":
            op[((0, 1), (1, 0))] = 0.0  # a term that breaks Sz: the sites such an operator gets
        two_s = 0 if kind == "dmrg-singlet" else None
        marks = [time.process_time()]

        def told(line):
            if line.startswith("DMRG check"):
                check.append(time.process_time() - marks[-1])
            marks.append(time.process_time())

        with progress.listening(told):
            solve = dmrg.dmrg_solve(op, 2 * n_act, N_ELEC, bond_dims, sweeps, two_s=two_s)
        energy, verdict = solve.energy, solve.to_dict()["bond_dim_verdict"]
    seconds, cpu = time.perf_counter() - t, time.process_time() - cpu
    queue.put((energy, seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0, cpu, sum(check),
               verdict))


def measure(kind, n_act, bond_dims, sweeps, threads=None, root=ROOT):
    """(energy, wall seconds, peak MB, process CPU seconds, CPU seconds of the check, the verdict in
    the bond dimension or None) of one solve in a fresh process."""
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=_child, args=(kind, n_act, bond_dims, sweeps, queue, threads, root))
    proc.start()
    out = queue.get()
    proc.join()
    return out


def figure_text(*args, **kwargs):
    # velnor is imported only in main's process: a solve's child imports it from its own tree
    from velnor.figures import figure_text

    return figure_text(*args, **kwargs)


def main():
    from common import parser as common_parser

    parser = common_parser(__doc__.splitlines()[0])
    parser.add_argument("--sizes", help="active orbital counts (8,10,12,14,16; with --versus-block2 10)")
    parser.add_argument("--bond-dims", default="250,500", help="DMRG bond dimensions")
    parser.add_argument("--sweeps", type=int, help="sweeps per bond dimension (8; with --versus-block2 16, the "
                                                   "default of dmrg_n_sweeps)")
    parser.add_argument("--spin-orbital-sites", action="store_true",
                        help="also time DMRG on spin-orbital sites, as a ratio to the spin-projected sites")
    parser.add_argument("--versus-block2", action="store_true",
                        help="time velnor's DMRG solve against block2 called directly with the same schedule")
    parser.add_argument("--schedules", default="250;250,500",
                        help="the schedules of --versus-block2, separated by ';'")
    parser.add_argument("--threads", default="1", help="block2 thread counts of --versus-block2")
    parser.add_argument("--repeat", type=int, default=3,
                        help="interleaved rounds of the --versus-block2 solves (the best of each kept)")
    parser.add_argument("--tree", default=ROOT, help="the checkout whose velnor --versus-block2 measures")
    args = parser.parse_args()
    if args.quick:  # CAS(10e, 6o), one small bond dimension
        args.sizes, args.bond_dims, args.sweeps, args.threads, args.repeat = "6", "20", 2, "1", 1
    sizes = [int(x) for x in (args.sizes or ("10" if args.versus_block2 else "8,10,12,14,16")).split(",")]
    if args.versus_block2:
        schedules = [[int(x) for x in schedule.split(",")] for schedule in args.schedules.split(";")]
        versus_block2(sizes, schedules, args.sweeps or 16, [int(x) for x in args.threads.split(",")], args.repeat,
                      os.path.abspath(args.tree))
        return
    bond_dims = [int(x) for x in args.bond_dims.split(",")]
    sweeps = args.sweeps or 8
    print(f"N2/cc-pVDZ CAS({N_ELEC}e, n o); DMRG bond dims {bond_dims}, {sweeps} sweeps each; "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"{'n_act':>5} {'spin-orb':>8} | {'exact s':>8} {'MB':>7} | {'PySCF s':>8} {'MB':>7} | "
          f"{'DMRG s':>8} {'MB':>7} {'error mHa':>10}" + (" | spin-orbital sites: time ratio, error mHa"
                                                          if args.spin_orbital_sites else ""))
    for n in sizes:
        exact = measure("exact", n, bond_dims, sweeps) if n <= EXACT_LIMIT else None
        ref = measure("pyscf", n, bond_dims, sweeps) if n <= PYSCF_LIMIT else None
        dm = measure("dmrg", n, bond_dims, sweeps)
        best = exact or ref
        err = f"{figure_text((dm[0] - best[0]) * 1e3, 4, tiny=False):>10}" if best else f"{'-':>10}"

        def cols(m):
            return f"{m[1]:8.2f} {m[2]:7.0f}" if m else f"{'-':>8} {'-':>7}"

        line = f"{n:5d} {2 * n:8d} | {cols(exact)} | {cols(ref)} | {cols(dm)} {err}"
        if args.spin_orbital_sites:
            so = measure("dmrg-spin-orbital", n, bond_dims, sweeps)
            error = figure_text((so[0] - best[0]) * 1e3 if best else math.nan, 4, tiny=False)
            line += f" | {so[1] / dm[1]:8.2f} {error:>10}"
        print(line, flush=True)


def versus_block2(sizes, schedules, sweeps, thread_counts, repeat, tree):
    print(f"N2/cc-pVDZ CAS({N_ELEC}e, n o); up to {sweeps} sweeps per bond dimension; velnor ({tree}) over block2 "
          f"called directly (same sites, terms and schedule): process CPU at one thread, wall time at more, best of "
          f"{repeat} interleaved rounds; check: the share of velnor's solve its check of the last bond dimension "
          f"took; verdict: velnor's in the bond dimension; singlet: the solve that asks for 2S = 0; targets at one "
          f"thread: {TARGET_SINGLE:g} x block2 for a single bond dimension whose check agrees (verdict converged), "
          f"{TARGET:g} x for several, with block2's energy to {ENERGY_TOL:g} Ha; "
          f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'n_act':>5} {'threads':>7} {'schedule':>10} | {'block2 s':>8} {'velnor s':>8} {'ratio':>6} {'check':>6} "
          f"{'verdict':>13} {'target':>11} | {'singlet s':>9} {'ratio':>6} | {'dE mHa':>8}")
    kinds = ("block2", "dmrg", "dmrg-singlet")
    for n in sizes:
        for threads in thread_counts:
            for bond_dims in schedules:
                # Rounds of one run of each kind, each in a fresh process: a busy machine only ever slows
                # a run down, and slows neighbouring runs alike, so the least of each kind is compared.
                clock = 3 if threads == 1 else 1  # process CPU of a single thread, else wall time
                best = {}
                for _ in range(repeat):
                    for kind in kinds:
                        run = measure(kind, n, bond_dims, sweeps, threads, tree)
                        if kind not in best or run[clock] < best[kind][clock]:
                            best[kind] = run
                direct, plain, singlet = (best[kind] for kind in kinds)
                ratio = plain[clock] / direct[clock]
                right = abs(plain[0] - direct[0]) <= ENERGY_TOL
                target = TARGET_SINGLE if len(bond_dims) == 1 else TARGET
                # a single bond dimension's target holds where its check agrees; elsewhere the cost is shown
                held = threads == 1 and (len(bond_dims) > 1 or plain[5] == "converged")
                verdict = (f"{'met' if ratio <= target and right else 'missed'} {target:g}") if held else "-"
                print(f"{n:5d} {threads:7d} {','.join(map(str, bond_dims)):>10} | {direct[clock]:8.2f} "
                      f"{plain[clock]:8.2f} {ratio:6.3f} {plain[4] / plain[3]:6.3f} {plain[5]:>13} {verdict:>11} | "
                      f"{singlet[clock]:9.2f} {singlet[clock] / direct[clock]:6.3f} | "
                      f"{figure_text((plain[0] - direct[0]) * 1e3, 4, tiny=False):>8}", flush=True)


if __name__ == "__main__":
    main()
