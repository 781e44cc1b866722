"""Sphinx configuration of the documentation site: `make docs` builds it into
build/docs/html with every warning an error, from the installed package."""

import os
import sys
from importlib.metadata import version as installed_version

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))

project = "placings"
author = "The placings developers"
copyright = "the placings developers"
release = version = installed_version("placings")

extensions = ["sphinx.ext.autodoc", "myst_parser", "stub_reference", "example_gallery"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
# The package index's page is built into the wheel's metadata, not into the site.
exclude_patterns = ["pypi.md", "_build"]
# Pages that take sections of the repository's README start below its heading
# levels (a page title, then the README's ### subsections).
suppress_warnings = ["myst.header"]
myst_heading_anchors = 3

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True}
# The layer's annotations are strings (postponed evaluation): keep its aliases
# by name instead of spelling out their unions.
autodoc_type_aliases = {"ArrayLike": "numpy.typing.ArrayLike", "FloatArray": "numpy.typing.NDArray"}
# Command-line options keep their two hyphens.
smartquotes = False

html_theme = "furo"
html_title = f"placings {release}"
html_favicon = "_static/favicon.svg"
html_static_path = ["_static"]

# Examples that would run long at their defaults, made small for the gallery.
gallery_arguments = {
    "race_day_dask.py": ["--races", "24", "--workers", "2", "--no-progress"],
    "synthetic_card.py": ["--races", "3"],
}


def check_market_reference(app, env):
    """Every public name of the pricing layer has its entry in the API reference."""
    import placings_market
    from sphinx.util import logging

    documented = env.get_domain("py").objects
    for name in placings_market.__all__:
        if f"placings_market.{name}" not in documented:
            logging.getLogger(__name__).warning(f"placings_market.{name} is not in the API reference")


def setup(app):
    app.connect("env-check-consistency", check_market_reference)
