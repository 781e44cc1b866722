"""A card priced on a real Dask cluster: a scheduler and two workers started as separate
processes on this machine, one of them killed in the middle of a run."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

pm = pytest.importorskip("placings_market")
pd = pytest.importorskip("pandas")
distributed = pytest.importorskip("distributed")

from test_market_card import card_frame  # noqa: E402

DASK = os.path.join(os.path.dirname(sys.executable), "dask")


def start(args, env):
    return subprocess.Popen([DASK, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


@pytest.fixture
def cluster(tmp_path):
    if not os.path.exists(DASK):
        pytest.skip("no dask command beside this interpreter")
    scheduler_file = str(tmp_path / "scheduler.json")
    env = dict(os.environ, PLACINGS_NUM_THREADS="1")
    processes = [start(["scheduler", "--scheduler-file", scheduler_file, "--host", "127.0.0.1",
                        "--port", "0", "--no-dashboard"], env)]
    deadline = time.monotonic() + 60
    while not os.path.exists(scheduler_file) or not json.load(open(scheduler_file)).get("address"):
        assert time.monotonic() < deadline, "the scheduler did not start"
        time.sleep(0.1)
    # No nanny: a killed worker stays dead, and its tasks must go to the other.
    workers = [start(["worker", "--scheduler-file", scheduler_file, "--nthreads", "1", "--no-nanny",
                      "--no-dashboard", "--host", "127.0.0.1", "--name", f"worker-{i}"], env)
               for i in range(2)]
    processes += workers
    client = distributed.Client(scheduler_file=scheduler_file, timeout="30s")
    try:
        client.wait_for_workers(2, timeout=60)
        yield client, workers
    finally:
        client.close()
        for process in processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=30)


def task_progress(client):
    """(tasks finished, tasks known) on the scheduler."""
    return client.run_on_scheduler(
        lambda dask_scheduler: (sum(t.state == "memory" for t in dask_scheduler.tasks.values()),
                                len(dask_scheduler.tasks)))


def test_a_card_on_a_cluster_survives_a_killed_worker(cluster):
    client, workers = cluster
    frame = card_frame(races=120, seed=3, runners=(6, 16))
    alone = pm.price_card(frame, workers=1)

    on_cluster = pm.price_card(frame, client=client)
    pd.testing.assert_frame_equal(on_cluster.runners, alone.runners, check_exact=True)
    pd.testing.assert_frame_equal(on_cluster.exotics, alone.exotics, check_exact=True)

    # Again, with one worker killed once a few races are done (the first run's results
    # released first, so that they are not counted).
    deadline = time.monotonic() + 30
    while task_progress(client)[1]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    killed = threading.Event()
    done_at_kill = []

    def kill_when_started():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            done, tasks = task_progress(client)
            if tasks and done >= max(1, tasks // 4):
                os.kill(workers[0].pid, signal.SIGKILL)
                done_at_kill.append((done, tasks))
                killed.set()
                return
            time.sleep(0.01)

    frame2 = frame.assign(race=frame.race + "b")   # new races: nothing cached from the first run
    alone2 = pm.price_card(frame2, workers=1)
    killer = threading.Thread(target=kill_when_started, daemon=True)
    killer.start()
    survived = pm.price_card(frame2, client=client)
    killer.join()
    assert killed.is_set() and workers[0].wait(timeout=30) == -signal.SIGKILL
    done, tasks = done_at_kill[0]
    assert done < tasks     # killed in the middle of the run
    races = [o.race for o in survived.outcomes]
    assert races == list(dict.fromkeys(frame2.race)) and not survived.failures
    pd.testing.assert_frame_equal(survived.runners, alone2.runners, check_exact=True)
    pd.testing.assert_frame_equal(survived.exotics, alone2.exotics, check_exact=True)
