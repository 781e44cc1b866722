"""Prints the distributions installed beside a package that its metadata does not
bring in: the set allowed is the package, what it requires (extras left out)
and, recursively, what those require, plus the environment's own pip and
setuptools. Run by the environment's interpreter (3.9 and later).
Usage: python unexpected_packages.py PACKAGE"""

import re
import sys
from importlib import metadata


def normalise(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def required_closure(root):
    """Normalised names of root and everything its requirements pull in. A
    requirement with an environment marker is allowed whether or not the marker
    holds here; one that needs an extra is not."""
    allowed, todo = set(), [root]
    while todo:
        name = normalise(todo.pop())
        if name in allowed:
            continue
        allowed.add(name)
        try:
            requirements = metadata.requires(name) or []
        except metadata.PackageNotFoundError:  # left out by its marker
            continue
        for requirement in requirements:
            wanted, _, marker = requirement.partition(";")
            if "extra" not in marker:
                todo.append(re.match(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)", wanted).group(1))
    return allowed


def main(root):
    allowed = required_closure(root) | {"pip", "setuptools"}
    installed = {normalise(d.metadata["Name"]): d.version for d in metadata.distributions()}
    for name in sorted(set(installed) - allowed):
        print(f"{name}=={installed[name]}")


if __name__ == "__main__":
    main(sys.argv[1])
