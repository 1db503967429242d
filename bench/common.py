"""Timing and comparison helpers shared by the benchmarks."""
import time


def timed(f, *args, repeat=1):
    """(best wall time over `repeat` calls, result of the last call) of f(*args)."""
    best, out = float("inf"), None
    for _ in range(repeat):
        out = None  # the previous result is freed outside the timing
        t = time.perf_counter()
        out = f(*args)
        best = min(best, time.perf_counter() - t)
    return best, out


def max_difference(a, b):
    """Largest coefficient difference between two term mappings (0.0 for two empty ones)."""
    return max((abs(a.get(t, 0) - b.get(t, 0)) for t in set(a) | set(b)), default=0.0)


def molecule_selection(description, molecules):
    """Parse --threads (PySCF OpenMP threads, default 1) and --only MOLECULE; set PySCF's thread
    count and return the molecule keys to run."""
    import argparse

    from pyscf import lib

    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--threads", type=int, default=1, help="PySCF OpenMP threads (default 1)")
    parser.add_argument("--only", choices=sorted(molecules), help="run one molecule only")
    args = parser.parse_args()
    lib.num_threads(args.threads)
    print(f"PySCF threads: {lib.num_threads()}")
    return [args.only] if args.only else list(molecules)
