"""The placings-price command: outputs written as one set whatever interrupts it, Ctrl-C
honoured at once, exit statuses, cards that cannot be read, and floats that read back exactly."""

import bz2
import gzip
import json
import lzma
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
import zipfile

import numpy as np
import pytest

from conftest import read_written_runners

pm = pytest.importorskip("placings_market")
pd = pytest.importorskip("pandas")

from placings_market import _outputs, cli  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from synthetic_card import synthetic_card  # noqa: E402

FAST = ["--model", "harville", "--no-progress", "--workers", "1"]


def run(args, cwd):
    """placings-price in this interpreter, run in `cwd`: its exit status (its output in capfd)."""
    here = os.getcwd()
    os.chdir(cwd)
    try:
        return cli.main(args)
    except SystemExit as exit_:      # argparse's usage errors
        return exit_.code
    finally:
        os.chdir(here)


def snapshot(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


def restore(directory, files):
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir()
    for name, data in files.items():
        (directory / name).write_bytes(data)


@pytest.fixture
def small_card(tmp_path):
    synthetic_card(2, 3, (4, 6)).to_csv(tmp_path / "card.csv", index=False)
    return tmp_path


# --- one set of outputs, whatever interrupts the writing ----------------------------------------

STEPS = [("os", "makedirs"), ("os", "mkdir"), ("os", "chmod"), ("os", "rename"), ("os", "fsync"),
         ("shutil", "rmtree"), ("_outputs", "_write_file"), ("_outputs", "_exchange"),
         ("_outputs", "_sync_directory")]


@pytest.mark.parametrize("exchange", [True, False], ids=["renamed in one step", "set aside"])
def test_ctrl_c_at_any_step_of_writing_leaves_one_whole_run(small_card, monkeypatch, capfd, exchange):
    if exchange and _outputs._renameat2() is None:
        pytest.skip("no exchange of names in one step on this system")
    if not exchange:
        monkeypatch.setattr(_outputs, "_renameat2", lambda: None)
    out = small_card / "out"
    assert run(["card.csv", "--out", "out", "--exotics", "exacta", *FAST], small_card) == 0
    old = snapshot(out)
    again = ["card.csv", "--out", "out", "--exotics", "trio", "--force", *FAST]
    assert run(again, small_card) == 0
    new = snapshot(out)
    assert set(new) == set(old) and new != old

    # Ctrl-C arrives just before the n-th step of the writing, for every n in turn.
    state = {"writing": False, "steps": 0, "at": -1}
    modules = {"os": os, "shutil": shutil, "_outputs": _outputs}

    def step(function):
        def interrupted(*args, **kwargs):
            if state["writing"]:
                state["steps"] += 1
                if state["steps"] == state["at"] + 1:
                    signal.raise_signal(signal.SIGINT)
            return function(*args, **kwargs)
        return interrupted

    for module, name in STEPS:
        monkeypatch.setattr(modules[module], name, step(getattr(modules[module], name)))
    write = cli.write_outputs

    def writing(*args, **kwargs):
        state["writing"] = True
        try:
            return write(*args, **kwargs)
        finally:
            state["writing"] = False

    monkeypatch.setattr(cli, "write_outputs", writing)
    seen = []
    for at in range(100):
        restore(out, old)
        state.update(steps=0, at=at)
        try:
            status = run(again, small_card)
        except KeyboardInterrupt:
            status = 130
        held = snapshot(out)
        assert held in (old, new), (at, sorted(held))
        assert sorted(os.listdir(small_card)) == ["card.csv", "out"]      # nothing left beside it
        seen.append("new" if held == new else "old")
        if state["steps"] <= at:      # every step ran before the signal: the run completed
            assert status == 0
            break
    assert seen[0] == "old" and seen[-1] == "new" and len(seen) > 5, seen
    assert seen == sorted(seen, key=["old", "new"].index)      # never back to the old set
    capfd.readouterr()


SLOW_RACES = """
import sys, time
from placings_market import cli, day

priced = day.price_rows

def slow(rows, options):       # a race whose kernels run for seconds
    print("pricing", rows.race, flush=True)
    time.sleep(4)
    return priced(rows, options)

day.price_rows = slow
sys.argv[0] = "placings-price"
cli.entry_point()
"""


@pytest.mark.parametrize("workers, sent, status, said", [
    ("1", signal.SIGINT, 130, "interrupted"), ("2", signal.SIGINT, 130, "interrupted"),
    ("2", signal.SIGTERM, 143, "terminated")])
def test_ctrl_c_while_pricing_exits_at_once(tmp_path, workers, sent, status, said):
    synthetic_card(40, 4, (5, 6)).to_csv(tmp_path / "card.csv", index=False)
    proc = subprocess.Popen([sys.executable, "-c", SLOW_RACES, "card.csv", "--out", "out",
                             "--workers", workers, "--model", "harville"],
                            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        assert ready and proc.stdout.readline().startswith("pricing"), proc.stderr.read()
        time.sleep(0.3)          # every worker busy with a race, the rest queued
        proc.send_signal(sent)
        sent = time.monotonic()
        proc.wait(timeout=60)
        waited = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
        stdout, stderr = proc.communicate()
    assert proc.returncode == status and stderr == f"placings-price: {said}\n", stderr
    assert waited < 2.0, f"exited {waited:.1f} s after Ctrl-C"
    assert sorted(os.listdir(tmp_path)) == ["card.csv"]       # nothing written, nothing left


def test_interrupted_card_drops_the_races_not_started(monkeypatch):
    import threading
    from placings_market import day

    started = []
    priced = day.price_rows

    def slow(rows, options):
        started.append(rows.race)
        time.sleep(0.2)
        return priced(rows, options)

    monkeypatch.setattr(day, "price_rows", slow)
    threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
    begun = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        pm.price_card(synthetic_card(30, 4, (4, 5)), workers=2, model="harville", progress=False)
    assert time.monotonic() - begun < 1.0
    time.sleep(0.5)                 # the races running when interrupted end on their own
    assert 2 <= len(started) <= 6, started


def test_interrupted_cluster_run_withdraws_its_tasks(monkeypatch):
    from types import SimpleNamespace

    from placings_market import day

    class Client:
        cancelled = None

        def nthreads(self):
            return {"w": 2}

        def map(self, function, batches, **kwargs):
            return [SimpleNamespace(key=i) for i in range(len(batches))]

        def cancel(self, futures):
            Client.cancelled = futures

    def as_completed(futures, with_results):
        raise KeyboardInterrupt

    real = day.importlib.import_module
    monkeypatch.setattr(day.importlib, "import_module",
                        lambda name: SimpleNamespace(as_completed=as_completed) if name == "distributed"
                        else real(name))
    with pytest.raises(KeyboardInterrupt):
        pm.price_card(synthetic_card(8, 4, (4, 5)), client=Client(), progress=False)
    assert len(Client.cancelled) == 8


# --- exit statuses, and what --force replaces ---------------------------------------------------

@pytest.mark.parametrize("case, status, message", [
    ("other files", 2, "placings-price: out holds 'notes.txt', which placings-price did not write; "
                       "--force replaces only a directory of runners and exotics files"),
    ("a file", 2, "placings-price: out exists and is not a directory"),
    ("no --force", 2, "placings-price: out exists; give --force to replace it"),
    ("outputs only", 0, None),
    ("a link", 0, None),
])
def test_what_force_replaces(small_card, capfd, case, status, message):
    out = small_card / "out"
    assert run(["card.csv", "--out", "out", "--format", "json", *FAST], small_card) == 0
    if case == "other files":
        (out / "notes.txt").write_text("mine")
    elif case == "a file":
        shutil.rmtree(out)
        out.write_text("mine")
    elif case == "a link":
        out.rename(small_card / "real")
        out.symlink_to("real")
    before = snapshot(out) if out.is_dir() else out.read_bytes()
    capfd.readouterr()
    args = ["card.csv", "--out", "out", *FAST] + ([] if case == "no --force" else ["--force"])
    assert run(args, small_card) == status
    err = capfd.readouterr().err
    if message is not None:
        assert err == message + "\n"
        assert (snapshot(out) if out.is_dir() else out.read_bytes()) == before
        return
    assert sorted(os.listdir(out)) == ["exotics.csv", "runners.csv"]     # the JSON set replaced
    assert out.is_symlink() == (case == "a link")
    assert sorted(os.listdir(small_card)) == ["card.csv", "out"] + (["real"] if case == "a link" else [])


@pytest.mark.parametrize("replace, made, message", [
    (False, [], "it was made while the card was priced"),
    (True, ["runners.csv", "notes.txt"], "it now holds 'notes.txt', which placings-price did not write"),
])
def test_a_directory_made_while_the_card_is_priced_is_left_alone(tmp_path, replace, made, message):
    out = tmp_path / "out"
    out.mkdir()
    for name in made:
        (out / name).write_text("mine")
    frame = pd.DataFrame({"win": [0.5, 0.5]})
    with pytest.raises(FileExistsError, match=message):
        _outputs.write_outputs([("runners", frame), ("exotics", frame)], str(out), "csv", replace=replace)
    assert snapshot(out) == {name: b"mine" for name in made} and os.listdir(tmp_path) == ["out"]


@pytest.mark.parametrize("exchange", [True, False], ids=["renamed in one step", "set aside"])
def test_a_file_put_in_as_the_outputs_are_swapped_is_kept(tmp_path, monkeypatch, exchange):
    if exchange and _outputs._renameat2() is None:
        pytest.skip("no exchange of names in one step on this system")
    if not exchange:
        monkeypatch.setattr(_outputs, "_renameat2", lambda: None)
    out = tmp_path / "out"
    frame = pd.DataFrame({"win": [0.5, 0.5]})
    _outputs.write_outputs([("runners", frame), ("exotics", frame)], str(out), "csv", replace=False)
    before = snapshot(out)
    swap = _outputs._exchange

    def late(fresh, target):          # the user's file arrives after the last look
        (out / "notes.txt").write_text("mine")
        return swap(fresh, target)

    monkeypatch.setattr(_outputs, "_exchange", late)
    with pytest.raises(FileExistsError, match="it now holds 'notes.txt'"):
        _outputs.write_outputs([("runners", frame[:1]), ("exotics", frame[:1])], str(out), "csv", replace=True)
    assert snapshot(out) == dict(before, **{"notes.txt": b"mine"}) and os.listdir(tmp_path) == ["out"]


def corrupt(path):
    """Damaged compressed cards, each failing in its own way."""
    text = b"race,runner,odds\n" + b"R1,A,2.5\nR1,B,3\nR1,C,4\n" * 40
    name = path.name
    if name == "card.zip":
        data = b"PK\x03\x04 not an archive"
    elif name == "two.zip":
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("a.csv", text)
            archive.writestr("b.csv", text)
        return
    elif name == "card.xz":
        data = lzma.compress(text)[:-12]                     # truncated
    elif name == "card.gz":
        data = bytearray(gzip.compress(text))
        data[30:50] = bytes(b ^ 0x5A for b in data[30:50])  # damaged deflate stream
    elif name == "short.gz":
        data = gzip.compress(text)[:20]
    elif name == "card.bz2":
        data = b"BZh9" + bz2.compress(text)[4:30]
    else:                                                    # card.csv: Latin-1, not UTF-8
        data = "race,runner,odds\nR1,Chéri,2\n".encode("latin-1")
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("name, message", [
    ("card.zip", r"card '.*card\.zip' cannot be read as a zip archive: File is not a zip file"),
    ("two.zip", r"cannot be read as a zip archive: Multiple files found"),
    ("card.xz", r"cannot be read as an xz file: Compressed file ended before the end-of-stream"),
    ("card.gz", r"cannot be read as a gzip file: Error -3 while decompressing"),
    ("short.gz", r"cannot be read as a gzip file: Compressed file ended"),
    ("card.bz2", r"cannot be read as a bzip2 file: "),
    ("card.csv", r"card '.*card\.csv' cannot be read: it is not UTF-8 text \(it holds the byte 0xe9\)"),
])
def test_a_damaged_card_is_a_card_error(tmp_path, capfd, name, message):
    corrupt(tmp_path / name)
    with pytest.raises(pm.CardError, match=message):
        pm.read_card(tmp_path / name)
    assert run([name, "--out", "out", *FAST], tmp_path) == 2
    err = capfd.readouterr().err
    assert err.startswith("placings-price: card ") and err.count("\n") == 1 and "unexpected" not in err
    assert not (tmp_path / "out").exists()


def test_a_card_of_the_wrong_kind_is_a_type_error(tmp_path):
    with pytest.raises(pm.CardError, match=r"cannot be read: \[Errno 21\] Is a directory"):
        pm.read_card(tmp_path)
    with pytest.raises(TypeError, match="a card is a CSV file's path, a DataFrame or a Card, not int"):
        pm.read_card(5)


@pytest.mark.parametrize("case", ["every race refused", "whole-card mistake", "a column named like an output"])
def test_nothing_priced_leaves_the_previous_outputs(small_card, capfd, monkeypatch, case):
    out = small_card / "out"
    assert run(["card.csv", "--out", "out", *FAST], small_card) == 0
    before = snapshot(out)
    args = ["card.csv", "--out", "out", "--force", "--no-progress"]
    if case == "every race refused":
        frame = pd.read_csv(small_card / "card.csv").assign(odds=0.5)
        frame.to_csv(small_card / "card.csv", index=False)
    elif case == "whole-card mistake":
        def refuse(card, **options):
            raise ValueError("unknown margin method 'fancy'")
        monkeypatch.setattr(cli, "price_card", refuse)
    else:
        frame = pd.read_csv(small_card / "card.csv").assign(win=0.5)
        frame.to_csv(small_card / "card.csv", index=False)
    capfd.readouterr()
    assert run(args, small_card) == 2
    captured = capfd.readouterr()
    assert snapshot(out) == before and sorted(os.listdir(small_card)) == ["card.csv", "out"]
    if case == "every race refused":
        assert captured.err.count("NOT PRICED: runner 'H1': odds '0.5' must be a decimal price") == 2
        assert captured.err.endswith("placings-price: no race could be priced; nothing written to out\n")
        assert "NOT PRICED" not in captured.out
    elif case == "whole-card mistake":
        assert captured.err == "placings-price: unknown margin method 'fancy'\n" and not captured.out
    else:
        assert "has a column 'win', a name the priced output gives its own values" in captured.err
        assert captured.err.count("\n") == 1 and not captured.out


# --- what the files hold -----------------------------------------------------------------------

def exact(values):
    """Floats as their bit patterns (NaN and None alike), for comparison to the last bit."""
    return [None if v is None or v != v else struct.pack("<d", v) for v in values]


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_written_files_read_back_to_the_same_bits(tmp_path, capfd, fmt):
    frame = synthetic_card(3, 8, (6, 8)).assign(
        odds=lambda f: [f"{o:g}" if i % 4 else f"{o:.0f}" for i, o in enumerate(f.odds)],
        draw=lambda f: [str(i + 1) for i in range(len(f))],        # a carried column of numbers
        tote=lambda f: [f"{2 + i / 7:.17g}" if i % 3 else "" for i in range(len(f))],
        cloth=lambda f: [f"{i:03d}" for i in range(len(f))],       # labels with leading zeros
        scratched="")
    frame.loc[1, "scratched"] = "yes"                                 # a non-runner of a priced race
    refused = frame.index[frame.race == "R3"]
    frame.loc[refused[0], "odds"] = "0.5"
    frame.loc[refused[1], "scratched"] = "yes"                        # and one of a refused race
    frame.to_csv(tmp_path / "card.csv", index=False)
    assert run(["card.csv", "--out", "out", "--format", fmt, "--no-progress"], tmp_path) == 1
    assert "race R3: NOT PRICED" in capfd.readouterr().err
    expected = pm.price_card(frame, workers=1)
    floats = ["win", "place_2", "place_3", "mu", "sd"]
    if fmt == "csv":
        runners = read_written_runners(tmp_path / "out" / "runners.csv")
        exotics = pd.read_csv(tmp_path / "out" / "exotics.csv", dtype=str)
        text = pd.read_csv(tmp_path / "out" / "runners.csv", dtype=str, keep_default_na=False)
        shortest = [t == repr(float(t)) for c in floats for t in text[c] if t]
        assert all(shortest)                                          # repr: exact and no longer
        exotics["probability"] = exotics.probability.map(float)
        exotics["fair_odds"] = exotics.fair_odds.map(float)
    else:
        def no_constants(name):
            raise AssertionError(f"{name} is not JSON")
        records = json.loads((tmp_path / "out" / "runners.json").read_text(), parse_constant=no_constants)
        exotic_records = json.loads((tmp_path / "out" / "exotics.json").read_text(), parse_constant=no_constants)
        first = records[0]
        assert isinstance(first["draw"], int) and isinstance(first["cloth"], str)
        assert {type(r["odds"]) for r in records} == {int, float}     # numbers, as written
        assert [r["tote"] for r in records][:3] == [None, 2 + 1 / 7, 2 + 2 / 7]
        assert records[1]["win"] is None and records[1]["runner"] == "H2"
        runners = pd.DataFrame(records)
        exotics = pd.DataFrame(exotic_records)
    assert list(runners.race.unique()) == ["R1", "R2"]                # the refused race in neither
    assert set(exotics.race) == {"R1", "R2"}
    assert len(runners) == len(expected.runners) and len(exotics) == len(expected.exotics)
    for column in floats:
        assert exact(runners[column]) == exact(expected.runners[column]), column
    for column in ("probability", "fair_odds"):
        assert exact(exotics[column]) == exact(expected.exotics[column]), column
