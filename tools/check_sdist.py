"""Checks an sdist: it holds what builds and tests the module, and nothing
that a build or a local set-up leaves behind."""

import sys
import tarfile

NEEDED = ["pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md", "docs/pypi.md", "CHANGELOG.md",
          "module/exports.map",
          "module/placings.pyi", "module/py.typed", "tests/python/conftest.py",
          "python/placings_market/__init__.py", "python/placings_market/py.typed"]
SOURCE_DIRS = ["module", "pool", "vecmath", "lattice", "factor", "topk", "groups", "classic", "baselines"]
LEFT_BEHIND = ("build/", "dist/", ".venv", ".git/", "__pycache__/", ".pytest_cache/", ".mypy_cache/")
MAX_BYTES = 2 << 20  # everything it needs is text: a few hundred kilobytes


def main(path: str) -> int:
    with tarfile.open(path) as tar:
        members = tar.getmembers()
    root = members[0].name.split("/")[0]
    names = {m.name[len(root) + 1:]: m for m in members if m.name.startswith(root + "/")}
    problems = [f"missing {n}" for n in NEEDED if n not in names]
    problems += [f"no sources in {d}/" for d in SOURCE_DIRS
                 if not any(n.startswith(d + "/") and n.endswith(".cpp") for n in names)]
    problems += [f"left-behind file {n}" for n in names
                 if any(n.startswith(p) or "/" + p in n for p in LEFT_BEHIND) or n.endswith(".so")]
    size = sum(m.size for m in members)
    if size > MAX_BYTES:
        problems.append(f"{size} bytes unpacked, more than {MAX_BYTES}")
    for p in problems:
        print(f"{path}: {p}", file=sys.stderr)
    if not problems:
        print(f"{path}: {len(names)} files, {size // 1024} KiB unpacked, all build inputs present")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
