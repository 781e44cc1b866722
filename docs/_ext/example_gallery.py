"""Sphinx extension: the gallery of the worked examples, run when the site is built.

Every script in the examples folder runs in a fresh interpreter (the one building the
docs, with the installed package), in a folder of its own under the build directory,
with the arguments `gallery_arguments` gives it (none otherwise) and matplotlib drawing
to files. Its page holds its docstring, the command, what it printed, the PNG files it
wrote and its source; the gallery's index shows each with its first plot. Nothing of
this is kept in the source tree: the pages are written to `gallery/` (ignored by git)
at each build. A script that fails or runs past `gallery_timeout` stops the build.
"""

import ast
import os
import shutil
import subprocess
import sys
import time

from sphinx.errors import ExtensionError
from sphinx.util import logging

logger = logging.getLogger(__name__)

PRINTED_LINES = 40  # of a long output, the first lines are shown


def example_scripts(folder):
    return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                  if name.endswith(".py") and not name.startswith("_"))


def run_example(script, arguments, run_dir, timeout):
    """(seconds, printed text, PNG paths) of one run of script in a fresh run_dir."""
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONUNBUFFERED="1")
    start = time.perf_counter()
    try:
        done = subprocess.run([sys.executable, script, *arguments], cwd=run_dir, env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise ExtensionError(f"gallery: {script} ran longer than {timeout} s") from None
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise ExtensionError(f"gallery: {script} {' '.join(arguments)} exited with "
                             f"{done.returncode}:\n{done.stderr[-3000:]}")
    images = sorted(os.path.join(root, name) for root, _, names in os.walk(run_dir)
                    for name in names if name.endswith(".png"))
    return seconds, done.stdout, images


def shown_output(text):
    lines = text.rstrip("\n").splitlines()
    if len(lines) > PRINTED_LINES:
        lines = lines[:PRINTED_LINES] + [f"... ({len(lines) - PRINTED_LINES} more lines)"]
    return "\n".join(lines)


def fence(text):
    """A backtick fence longer than any run of backticks in text."""
    longest, run = 0, 0
    for ch in text:
        run = run + 1 if ch == "`" else 0
        longest = max(longest, run)
    return "`" * max(3, longest + 1)


def example_page(name, script, docstring, arguments, seconds, printed, images, source_path):
    title, _, body = docstring.partition("\n")
    command = " ".join(["python", f"examples/{os.path.basename(script)}", *arguments])
    lines = [f"# {title.strip().rstrip('.')}", "", body.strip(), "",
             f"Run for this page as `{command}` ({seconds:.1f} s).", ""]
    if printed.strip():
        shown = shown_output(printed)
        lines += ["It printed:", "", fence(shown) + "text", shown, fence(shown), ""]
    for image in images:
        lines += [f"![{os.path.basename(image)}](images/{name}/{os.path.basename(image)})", ""]
    lines += ["## Source", "", "```{literalinclude} " + source_path, ":language: python", "```", ""]
    return "\n".join(lines)


def gallery_card(name, docstring, images):
    """The index's entry of one example: its title, its first paragraph of prose and
    a small picture of its first plot."""
    title, _, body = docstring.partition("\n")
    paragraphs = [p for p in body.strip("\n").split("\n\n") if p.strip() and not p.startswith(" ")]
    card = [f"**[{title.strip().rstrip('.')}]({name}.md)**", ""]
    if images:
        card += ["```{image} " + f"images/{name}/{os.path.basename(images[0])}",
                 ":width: 320px", f":target: {name}.html", "```", ""]
    if paragraphs:
        card += [paragraphs[0].strip(), ""]
    return "\n".join(card)


def build_gallery(app):
    config = app.config
    examples = os.path.abspath(os.path.join(app.confdir, config.gallery_examples))
    out = os.path.join(app.srcdir, "gallery")
    run_root = os.path.abspath(os.path.join(app.confdir, config.gallery_run_dir))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    cards, names = [], []
    for script in example_scripts(examples):
        name = os.path.splitext(os.path.basename(script))[0]
        with open(script) as f:
            docstring = ast.get_docstring(ast.parse(f.read(), script)) or name
        arguments = config.gallery_arguments.get(os.path.basename(script), [])
        seconds, printed, images = run_example(script, arguments, os.path.join(run_root, name),
                                               config.gallery_timeout)
        logger.info(f"gallery: {name} ran in {seconds:.1f} s, {len(images)} plot(s)")
        os.makedirs(os.path.join(out, "images", name))
        for image in images:
            shutil.copy(image, os.path.join(out, "images", name))
        source = os.path.relpath(script, out)
        with open(os.path.join(out, f"{name}.md"), "w") as f:
            f.write(example_page(name, script, docstring, arguments, seconds, printed, images, source))
        names.append(name)
        cards.append(gallery_card(name, docstring, images))
    index = ["# Gallery", "",
             "The worked examples of the repository's `examples/` folder, each run when this site "
             "was built, with what it printed and the plots it drew.", "",
             "```{toctree}", ":hidden:", "", *names, "```", "", *cards]
    with open(os.path.join(out, "index.md"), "w") as f:
        f.write("\n".join(index))


def setup(app):
    app.add_config_value("gallery_examples", "../examples", "env")
    app.add_config_value("gallery_run_dir", "../build/docs/gallery-run", "env")
    app.add_config_value("gallery_arguments", {}, "env")
    app.add_config_value("gallery_timeout", 300, "env")
    app.connect("builder-inited", build_gallery)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
