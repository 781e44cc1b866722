"""Timing helpers shared by the benchmarks."""

import os
import subprocess
import sys
import time

import numpy as np


# The instruction-set levels of PLACINGS_SIMD, narrowest first, with the CPU flags each needs
# (the AVX2 and AVX-512 paths run the fused functions, which need fused multiply-add).
SIMD_LEVELS = [("scalar", ()), ("sse2", ("sse2",)), ("avx2", ("avx2", "fma")), ("avx512", ("avx512f", "fma"))]


def cpu_flags_and_model():
    """The CPU's flags and model name from /proc/cpuinfo (empty where it is not readable)."""
    flags, model = set(), "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and model == "unknown CPU":
                    model = value.strip()
                elif key.strip() == "flags" and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    return flags, model


def simd_levels():
    """The PLACINGS_SIMD levels this machine can run, narrowest first."""
    flags, _ = cpu_flags_and_model()
    return [name for name, needs in SIMD_LEVELS if all(flag in flags for flag in needs)]


def cache_sizes():
    """cpu0's data caches as the kernel reports them: {'L1d': '48K', 'L2': '2048K', ...}."""
    found = {}
    root = "/sys/devices/system/cpu/cpu0/cache"
    try:
        entries = sorted(os.listdir(root))
    except OSError:
        return found
    for entry in entries:
        if not entry.startswith("index"):
            continue
        try:
            level, kind, size = (open(os.path.join(root, entry, name)).read().strip()
                                 for name in ("level", "type", "size"))
        except OSError:
            continue
        if kind in ("Data", "Unified"):
            found[f"L{level}{'d' if kind == 'Data' else ''}"] = size
    return found


def machine_line():
    """One line naming what a benchmark ran on: CPU model, core count, the instruction-set
    levels it has, its data caches, and the settings that change what runs."""
    _, model = cpu_flags_and_model()
    caches = ", ".join(f"{name} {size}" for name, size in cache_sizes().items()) or "caches not reported"
    settings = [f"{name}={os.environ[name]}" for name in ("PLACINGS_SIMD", "PLACINGS_L2_BYTES", "PLACINGS_NUM_THREADS")
                if name in os.environ]
    return (f"machine: {model}, {os.cpu_count()} CPUs; levels {' '.join(simd_levels())}; {caches}"
            + (f"; {' '.join(settings)}" if settings else ""))


def best_time(fn, repeat=7, min_total=0.5):
    """Best wall time of fn() over `repeat` rounds (each round long enough to time). The
    best, not the mean: on a shared machine the noise only ever adds time."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        calls, start = 0, time.perf_counter()
        while True:
            fn()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_total / repeat:
                break
        best = min(best, elapsed / calls)
    return best


def best_of(fn, repeat=3):
    """Best wall time of one call of fn() in `repeat` (after one call to warm up): for calls
    long enough to time on their own (a card, a recording)."""
    return best_time(fn, repeat, min_total=0.0)


def random_field(n, q, m, seed=0):
    rng = np.random.default_rng(seed)
    mu = rng.normal(scale=0.5, size=n)
    v = rng.normal(scale=0.3, size=(n, q))
    d = rng.uniform(0.6, 1.4, size=n)
    f = rng.normal(size=(m, q))
    w = np.full(m, 1.0 / m)
    return mu, v, d, f, w


def numpy_lattice(mu, v, d, f, points):
    """The lattice the kernels use by default, in NumPy: sd, locations per node,
    points, spacing and ln sd + ln sqrt(2 pi)."""
    sd = np.sqrt(d)
    loc = mu[None, :] + f @ v.T
    pad = 8 * sd.max()
    lo, hi = loc.min() - pad, loc.max() + pad
    dx = (hi - lo) / (points - 1)
    x = np.arange(points) * dx + lo
    return sd, loc, x, dx, np.log(sd) + 0.9189385332046728


def time_in_subprocess(code, threads):
    """Runs code (which prints one float) in a fresh interpreter with a set thread count."""
    env = dict(os.environ, PLACINGS_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    return float(out.stdout.strip())


PEAK_CODE = """
import numpy as np, placings
{setup}

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key))

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident size to the current one
base = status("VmRSS:")
{call}
print(status("VmHWM:") - base)
"""


def peak_rise_kib(setup, call, threads=None, env_extra=None):
    """Rise of the peak resident size (KiB) during one call, in a fresh interpreter
    (Linux; the peak is reset just before the call, so it is the call's own). The call
    is the first of its kind in the process: a repeated call would find its memory
    already held by the allocator. `setup` may warm up the pool with a small call."""
    env = dict(os.environ, **(env_extra or {}))
    if threads is not None:
        env["PLACINGS_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", PEAK_CODE.format(setup=setup, call=call)], env=env,
                         capture_output=True, text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    return int(out.stdout.strip()) if out.returncode == 0 else float("nan")


def time_in_fresh_process(setup, call, env_extra=None, repeat=7, min_total=1.5):
    """Best time of `call` after `setup` in a fresh interpreter with the given environment
    (thread count, instruction set)."""
    code = f"import numpy as np, placings\nfrom common import *\n{setup}\n" \
           f"print(best_time(lambda: {call}, repeat={repeat}, min_total={min_total}))"
    env = dict(os.environ, **(env_extra or {}))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    return float(out.stdout.strip())
