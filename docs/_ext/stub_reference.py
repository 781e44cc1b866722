"""Sphinx extension: the reference of the compiled module from its type stub.

The module is C++, so its signatures with types and its docstrings live in the stub
(module/placings.pyi, shipped as placings-stubs). ``stub-functions`` documents the
functions it lists, in that order, with the stub's signature and docstring; every name
of the stub's ``__all__`` must be documented exactly once, or the build warns.
"""

import ast
import os

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

# The stub's private aliases, spelled out for the reader.
ALIASES = {
    "_Floats": "NDArray[float64]",
    "_Ints": "NDArray[int64]",
    "_FloatSequence": "Sequence[float] | NDArray[float64]",
}


def read_stub(path):
    """(__all__, {name: (signature text, docstring)}) of a stub file."""
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    exported, functions = [], {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", "") == "__all__" for t in node.targets):
            exported = ast.literal_eval(node.value)
        elif isinstance(node, ast.FunctionDef):
            signature = f"{node.name}({ast.unparse(node.args)}) -> {ast.unparse(node.returns)}"
            for alias, spelled in ALIASES.items():
                signature = signature.replace(alias, spelled)
            functions[node.name] = (signature, ast.get_docstring(node) or "")
    return exported, functions


class StubFunctions(SphinxDirective):
    """``.. stub-functions:: PATH`` with one function name per content line."""

    required_arguments = 1
    has_content = True

    def run(self):
        _, path = self.env.relfn2path(self.arguments[0], self.env.docname)
        self.env.note_dependency(path)
        exported, functions = read_stub(path)
        self.env.stub_reference_exported = exported
        documented = self.env.__dict__.setdefault("stub_reference_documented", {})
        lines = []
        for name in (line.strip() for line in self.content if line.strip()):
            if name not in functions:
                logger.warning(f"{name} is not a function of {path}", location=self.get_location())
                continue
            documented.setdefault(name, []).append(self.env.docname)
            signature, doc = functions[name]
            lines += [f".. py:function:: {signature}", ""]
            lines += [f"   {line}" if line else "" for line in doc.splitlines()]
            if not doc:
                logger.warning(f"{name} has no docstring in {path}", location=self.get_location())
            lines.append("")
        container = nodes.container()
        self.state.nested_parse(StringList(lines, source=path), self.content_offset, container)
        return container.children


def check_coverage(app, env):
    exported = getattr(env, "stub_reference_exported", [])
    documented = getattr(env, "stub_reference_documented", {})
    for name in exported:
        places = documented.get(name, [])
        if len(places) != 1:
            logger.warning(f"entry point {name} is documented {len(places)} times ({', '.join(places)})")


def purge(app, env, docname):
    documented = getattr(env, "stub_reference_documented", {})
    for name in list(documented):
        documented[name] = [d for d in documented[name] if d != docname]


def setup(app):
    app.add_directive("stub-functions", StubFunctions)
    app.connect("env-check-consistency", check_coverage)
    app.connect("env-purge-doc", purge)
    return {"parallel_read_safe": False, "parallel_write_safe": True}
