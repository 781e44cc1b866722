"""The Chebyshev-separated pass against the direct pass with the same lattice."""

import numpy as np

import placings
from common import best_time, machine_line, peak_rise_kib, random_field, simd_levels, time_in_fresh_process


def main():
    print(machine_line())
    print("win_probabilities_factor_separated (rm = 48, rs = 14) against win_probabilities_factor;")
    print("q = 2, m = 32 nodes, points = 1501")
    print(f"{'n':>6}{'separated ms':>15}{'direct ms':>12}{'speed-up':>10}{'max share err':>15}"
          f"{'peak KiB':>10}")
    for n in (20, 200, 2000):
        args = random_field(n, 2, 32)
        sep = placings.win_probabilities_factor_separated(*args)
        direct = placings.win_probabilities_factor(*args, points=1501)
        err = np.abs(sep[0] - direct[0]).max()
        repeat = 3 if n < 2000 else 2
        t_sep = best_time(lambda: placings.win_probabilities_factor_separated(*args), repeat=repeat)
        t_dir = best_time(lambda: placings.win_probabilities_factor(*args, points=1501), repeat=repeat)
        peak = peak_rise_kib(f"from common import random_field\nargs = random_field({n}, 2, 32)",
                             "placings.win_probabilities_factor_separated(*args)")
        print(f"{n:>6}{t_sep * 1e3:15.2f}{t_dir * 1e3:12.2f}{t_dir / t_sep:10.2f}{err:15.2e}{peak:10}")
    print("\nn = 2000, one thread, at each instruction-set level (fresh interpreters)")
    for level in simd_levels():
        t = time_in_fresh_process("args = random_field(2000, 2, 32)",
                                  "placings.win_probabilities_factor_separated(*args)",
                                  {"PLACINGS_NUM_THREADS": "1", "PLACINGS_SIMD": level}, repeat=3)
        print(f"{level:>8}{t * 1e3:10.2f} ms")


if __name__ == "__main__":
    main()
