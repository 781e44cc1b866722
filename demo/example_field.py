"""The built-in race card of `make demo`: a dozen runners' decimal odds, and the field the
demo fits to them (standard deviations and loadings on two common factors)."""

import numpy as np

NAMES = ["Aster", "Bramble", "Cinder", "Dorado", "Ember", "Fathom",
         "Gale", "Halcyon", "Ibis", "Juniper", "Kestrel", "Lumen"]

# Decimal win odds as a bookmaker offers them (overround about 15.5%).
ODDS = [4.0, 5.0, 6.5, 8.0, 10.0, 12.0, 15.0, 17.0, 23.0, 29.0, 41.0, 67.0]

# Each runner's own spread of performance (a standard deviation), and its loadings on a
# "going" factor and a "pace" factor shared by the whole field.
SD = np.array([0.89, 0.95, 0.84, 1.00, 0.92, 0.97, 0.87, 1.05, 0.95, 0.89, 1.02, 0.97])
LOADINGS = np.array([[0.30, 0.10], [0.25, -0.15], [0.10, 0.30], [0.35, 0.05],
                     [-0.20, 0.25], [0.15, -0.30], [0.05, 0.05], [-0.30, 0.10],
                     [0.20, 0.20], [-0.10, -0.25], [0.25, -0.05], [0.00, 0.35]])
