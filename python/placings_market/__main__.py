"""`python -m placings_market`: the placings-price command."""

from .cli import entry_point

entry_point()
