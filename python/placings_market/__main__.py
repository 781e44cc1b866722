"""`python -m placings_market`: the placings-price command."""

from .cli import entry_point

if __name__ == "__main__":
    entry_point()
