"""Saves interrupted by SIGINT at random moments over a previous save: each
leaves one whole save in the directory, the previous one or the new one,
and nothing beside it."""

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import vovovivi

TRIALS = 30

# The child builds two databases: "old", saved once as the pristine previous
# save, and "new" (150 tables and a table of 300,000 rows), which stays its
# database. It times one save of "new", then runs the trials: each copies the
# pristine save to its own target, says "ready", waits for "go" and saves
# "new" over the copy while the parent sends one SIGINT at a random moment.
# The handler raises KeyboardInterrupt only while a save is armed, so the
# exception can come from the save alone (or from Python raising it as the
# save returns); the trial ends once the signal has arrived.
CHILD = textwrap.dedent(
    """
    import json, os, shutil, signal, sys, time
    import numpy as np, pandas as pd
    import vovovivi

    root = sys.argv[1]
    state = {"armed": False, "signals": 0}

    def on_sigint(signum, frame):
        state["signals"] += 1
        if state["armed"]:
            state["armed"] = False
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)

    def build(tag, tables, rows):
        vovovivi.create_database()
        for k in range(tables):
            vovovivi.execute_sql(f"CREATE TABLE {tag}{k} (id BIGINT, s VARCHAR)")
            vovovivi.execute_sql(f"INSERT INTO {tag}{k} VALUES ({k}, '{tag} {k}')")
        ids = np.arange(rows, dtype=np.int64)
        texts = np.array([f"{tag} text {i}" for i in range(1000)], dtype=object)
        vovovivi.from_pandas(pd.DataFrame({"id": ids, "s": texts[ids % 1000]}), "default", "big")

    build("old", 20, 50_000)
    vovovivi.save_database(os.path.join(root, "pristine"))
    build("new", 150, 300_000)
    began = time.monotonic()
    vovovivi.save_database(os.path.join(root, "complete"))
    print("@", json.dumps({"save_seconds": time.monotonic() - began}), flush=True)

    for trial in range(int(sys.argv[2])):
        target = os.path.join(root, f"trial{trial}")
        shutil.copytree(os.path.join(root, "pristine"), target)
        print("@", json.dumps("ready"), flush=True)
        sys.stdin.readline()
        outcome = "returned"
        try:
            try:
                state["armed"] = True
                vovovivi.save_database(target)
            finally:
                state["armed"] = False
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        while state["signals"] <= trial:
            time.sleep(0.001)
        print("@", json.dumps({"outcome": outcome}), flush=True)
    """
)


def message(child):
    """The child's next message: its next line that starts with "@" (the
    module's progress lines go to the same output)."""
    for line in child.stdout:
        if line.startswith("@ "):
            return json.loads(line[2:])
    raise AssertionError("the child ended: " + child.stderr.read())


def fingerprint(path):
    """What a restore of the directory holds: every table's name and rows
    (the large one by its count and sums), and what validation says."""
    vovovivi.restore_database(str(path))
    held = {}
    for table in vovovivi.list_tables("default"):
        if table == "big":
            held[table] = vovovivi.execute_sql("SELECT COUNT(*), SUM(id), MIN(s), MAX(s) FROM big")
        else:
            held[table] = sorted(vovovivi.select_all("default", table))
    return held, vovovivi.validate_database()


def test_an_interrupted_save_leaves_one_whole_save_and_no_stage(tmp_path, capfd):
    rng = random.Random(20261214)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(tmp_path), str(TRIALS)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    outcomes = []
    try:
        save_seconds = message(child)["save_seconds"]
        for _ in range(TRIALS):
            assert message(child) == "ready"
            child.stdin.write("go\n")
            child.stdin.flush()
            # From before the save starts to past its end.
            time.sleep(rng.uniform(0, 2 * save_seconds))
            child.send_signal(signal.SIGINT)
            outcomes.append(message(child)["outcome"])
        _, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err

    # Nothing but the saves themselves: no stage directory is left.
    assert sorted(os.listdir(tmp_path)) == sorted(["pristine", "complete"] + [f"trial{k}" for k in range(TRIALS)])
    old, new = fingerprint(tmp_path / "pristine"), fingerprint(tmp_path / "complete")
    assert old != new
    assert old[1] == new[1] == ["Database integrity check passed - no issues found"]
    stood = []
    for trial, outcome in enumerate(outcomes):
        held = fingerprint(tmp_path / f"trial{trial}")
        assert held in (old, new), (trial, outcome)
        stood.append("new" if held == new else "old")
        # A save that returned stands whole.
        if outcome == "returned":
            assert stood[-1] == "new", trial
    capfd.readouterr()
    # The signals reached saves before their swap as well as after.
    assert ("KeyboardInterrupt", "old") in zip(outcomes, stood), list(zip(outcomes, stood))
    assert "new" in stood, list(zip(outcomes, stood))
