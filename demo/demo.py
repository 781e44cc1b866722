"""Prices the built-in example field and checks it against a simulation."""

import time

import numpy as np

import placings
from example_field import example_field, simulate_winners


def main():
    names, mu, v, d, f, w = example_field()
    start = time.perf_counter()
    p, slopes, total = placings.forward_and_slopes(mu, v, d, f, w)
    elapsed = time.perf_counter() - start

    draws = 2_000_000
    mc, se = simulate_winners(mu, v, d, draws)

    print(f"Example field: {len(mu)} entrants, {v.shape[1]} common factors, "
          f"{len(w)} Gauss-Hermite nodes, 501 lattice points (lowest performance wins)\n")
    print(f"{'entrant':<10}{'win prob':>12}{'own slope':>12}{'simulated':>12}{'+/- s.e.':>10}{'z':>7}")
    for name, pi, si, mi, ei in zip(names, p, slopes, mc, se):
        print(f"{name:<10}{pi:12.6f}{si:12.6f}{mi:12.6f}{ei:10.6f}{(pi - mi) / ei:7.2f}")
    print(f"\nsum of probabilities {p.sum():.15f}; pre-normalization total {total:.15f}")
    print(f"lattice pass: {elapsed * 1e3:.2f} ms; simulation: {draws:,} draws")


if __name__ == "__main__":
    main()
