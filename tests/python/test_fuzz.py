"""Generated calls of every entry point (fuzz_entries.py), run in a child process
so that a crash or a hang fails this test with the offending call instead of
ending the whole run."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("hypothesis")

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES_PER_ENTRY_POINT = 30  # derandomized: the same calls on every run


def test_generated_calls_return_documented_results_or_clear_errors(tmp_path):
    last_call = tmp_path / "last_call.txt"
    env = dict(os.environ, PLACINGS_FUZZ_LAST_CALL=str(last_call), PLACINGS_FUZZ_CALL_TIMEOUT="60")
    env.pop("PLACINGS_FUZZ_SECONDS", None)
    try:
        proc = subprocess.run([sys.executable, os.path.join(HERE, "fuzz_entries.py"),
                               "--examples", str(EXAMPLES_PER_ENTRY_POINT)],
                              capture_output=True, text=True, timeout=600, env=env, cwd=HERE)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the fuzz run did not end; last call:\n{last_call.read_text()}\n{e.stdout}")
    if proc.returncode != 0:
        last = last_call.read_text() if last_call.exists() else "(none)"
        pytest.fail(f"exit status {proc.returncode}\n--- output\n{proc.stdout[-20000:]}\n"
                    f"--- errors\n{proc.stderr[-8000:]}\n--- last call made\n{last}")
