"""What a release promises beside the code: one version number, read the same way
from the installed metadata and from the pricing layer, named in the changelog; and
the package index's page, whose code must run as printed."""

import os
import re
from importlib.metadata import version

import pytest

import placings_market

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def read(path):
    with open(os.path.join(ROOT, path)) as f:
        return f.read()


def pyproject_version():
    project = read("pyproject.toml").split("[project]", 1)[1].split("\n[", 1)[0]
    return re.search(r'^version\s*=\s*"([^"]+)"', project, flags=re.M).group(1)


def test_one_version_everywhere():
    declared = pyproject_version()
    assert version("placings") == declared
    assert placings_market.__version__ == declared
    headings = re.findall(r"^## (\S+)", read("CHANGELOG.md"), flags=re.M)
    assert headings and headings[0] == declared, "the changelog's newest entry is the version"


def index_page_blocks():
    return re.findall(r"```python\n(.*?)```", read("docs/pypi.md"), flags=re.S)


@pytest.mark.parametrize("index", range(len(index_page_blocks())))
def test_index_page_code_runs(index, capsys):
    exec(compile(index_page_blocks()[index], f"docs/pypi.md block {index}", "exec"), {})
    assert capsys.readouterr().out  # it prints what it says it prints


def test_index_page_figures_match_the_tour():
    # The margin and Shin's z quoted beside the tour's first lines.
    import placings_market as pm

    odds = ["11/8", "3/1", "4/1", "6/1", "12/1", "20/1", "33/1"]
    book = pm.remove_margin(odds, method="shin")
    quoted = re.search(r"# margin ([\d.]+) %, Shin's z ([\d.]+)", read("docs/pypi.md"))
    assert round(100 * book.margin, 1) == float(quoted.group(1))
    assert round(book.shin_z, 3) == float(quoted.group(2))
