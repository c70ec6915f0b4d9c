"""python3 -m tarsel batch and tarsel.batch.filter_files on real Dask processes."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import tarsel.batch
from imagefiles import scene, write_png

PYTHON = sys.executable


def make_frames(folder, count, rows=48, cols=64, guides=True):
    """count frames, alternately grey and colour, each with a grey or colour
    guide of its own in folder/left."""
    (folder / "frames").mkdir()
    (folder / "left").mkdir()
    paths = []
    for k in range(count):
        frame = folder / "frames" / f"frame{k:03d}.png"
        write_png(frame, scene(rows, cols, 3 * (k % 2), seed=100 + k))
        if guides:
            write_png(folder / "left" / f"frame{k:03d}.png", scene(rows, cols, 3 * (k % 3 == 0), seed=200 + k))
        paths.append(frame)
    return paths


def tool_output(tmp_path, frame, options, guide=None):
    """The file the tool writes for frame."""
    binary = os.environ.get("TARSEL_BINARY")
    if not binary:
        pytest.skip("TARSEL_BINARY names no tarsel tool")
    target = tmp_path / "expected" / frame.name
    target.parent.mkdir(exist_ok=True)
    command = [binary, "-i", str(frame), "-o", str(target)] + options + (["-f", str(guide)] if guide else [])
    subprocess.run(command, check=True, capture_output=True)
    return target.read_bytes()


def run_batch(args, cwd, timeout=180):
    return subprocess.run([PYTHON, "-m", "tarsel", "batch"] + args, cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


def summary(completed):
    return completed.stdout.strip().splitlines()[-1].rsplit(",", 1)[0]


def test_batch_gives_the_tools_files_and_resumes(tmp_path):
    frames = make_frames(tmp_path, 8)
    options = ["-r", "3", "-t", "2", "-nF", "16", "-w", "inv2"]
    completed = run_batch(["frames/*.png", "-o", "out", "--guide", "left/{stem}.png", "--workers", "3"] + options,
                          tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert summary(completed) == "8 done, 0 skipped, 0 failed"
    for frame in frames:
        expected = tool_output(tmp_path, frame, options, tmp_path / "left" / frame.name)
        assert (tmp_path / "out" / frame.name).read_bytes() == expected, frame.name

    # Everything is up to date; then one input is newer than its output, one
    # guide is newer, and one output is gone.
    assert summary(run_batch(["frames/*.png", "-o", "out", "--guide", "left/{stem}.png"] + options,
                             tmp_path)) == "0 done, 8 skipped, 0 failed"
    later = time.time() + 5
    os.utime(frames[2], (later, later))
    os.utime(tmp_path / "left" / frames[4].name, (later, later))
    os.remove(tmp_path / "out" / frames[6].name)
    completed = run_batch(["frames/*.png", "-o", "out", "--guide", "left/{stem}.png", "--workers", "2"] + options,
                          tmp_path)
    assert summary(completed) == "3 done, 5 skipped, 0 failed", completed.stderr
    assert (tmp_path / "out" / frames[6].name).read_bytes() == tool_output(tmp_path, frames[6], options,
                                                                          tmp_path / "left" / frames[6].name)


def test_an_unreadable_file_fails_alone(tmp_path):
    frames = make_frames(tmp_path, 4, guides=False)
    (tmp_path / "frames" / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\nnot an image")
    completed = run_batch([str(tmp_path / "frames" / "*.png"), "-o", str(tmp_path / "out"), "-r", "2",
                           "--workers", "2"], tmp_path)
    assert completed.returncode == 1
    assert summary(completed) == "4 done, 0 skipped, 1 failed"
    broken = str(tmp_path / "frames" / "broken.png")
    assert f'failed: {broken}: could not read the input image: "{broken}"' in completed.stderr.splitlines()
    assert sorted(os.listdir(tmp_path / "out")) == sorted(frame.name for frame in frames)
    for frame in frames:
        assert (tmp_path / "out" / frame.name).read_bytes() == tool_output(tmp_path, frame, ["-r", "2"])


def test_reports_name_each_files_fate(tmp_path, local_client):
    frames = make_frames(tmp_path, 3)
    (tmp_path / "other").mkdir()
    write_png(tmp_path / "other" / frames[0].name, scene(10, 10, 0, seed=1))
    os.remove(tmp_path / "left" / frames[1].name)
    inputs = [str(p) for p in frames] + [str(tmp_path / "other" / "*.png"), str(tmp_path / "none*.png"),
                                         str(tmp_path / "missing.png"), str(frames[2])]
    reports = tarsel.batch.filter_files(inputs, tmp_path / "out", guide=str(tmp_path / "left" / "{name}"),
                                        client=local_client, radius=2, weight="nope")
    left = str(tmp_path / "left")
    expected = [
        (frames[0].name, '"nope"'),
        (frames[1].name, f'could not read the feature image: "{left}/{frames[1].name}"'),
        (frames[2].name, '"nope"'),
        (frames[0].name, f"its output {tmp_path / 'out' / frames[0].name} is also the output of {frames[0]}"),
        ("none*.png", "no file matches this pattern"),
        ("missing.png", "no such file"),
    ]
    assert [os.path.basename(r.input) for r in reports] == [name for name, _ in expected]
    for report, (_, words) in zip(reports, expected):
        assert report.status == "failed" and words in report.reason, report
    assert os.listdir(tmp_path / "out") == []
    with pytest.raises(TypeError, match="radios"):
        tarsel.batch.filter_files(inputs, tmp_path / "out", radios=2)


def test_a_worker_killed_in_the_middle(tmp_path):
    frames = make_frames(tmp_path, 12, rows=160, cols=200, guides=False)
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=":0", silence_logs=50)
    client = distributed.Client(cluster, timeout=60)
    killed = []

    def kill_a_busy_worker(report):
        if killed:
            return
        busy = [address for address, keys in client.processing().items() if keys]
        pids = client.run(os.getpid, workers=busy[:1])
        for pid in pids.values():
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    try:
        client.wait_for_workers(3, timeout=60)
        reports = tarsel.batch.filter_files([str(tmp_path / "frames" / "*.png")], tmp_path / "out", client=client,
                                            radius=6, iterations=2, threads=1, on_report=kill_a_busy_worker)
    finally:
        client.close()
        cluster.close()
    assert len(killed) == 1
    assert [r.status for r in reports] == ["done"] * 12, [r.reason for r in reports]
    assert sorted(os.listdir(tmp_path / "out")) == sorted(frame.name for frame in frames)
    for frame in frames:
        assert (tmp_path / "out" / frame.name).read_bytes() == tool_output(tmp_path, frame,
                                                                          ["-r", "6", "-t", "2"])


@pytest.fixture
def separate_cluster(tmp_path):
    """A scheduler and two workers started as processes of their own with Dask's
    commands, on 127.0.0.1 and free ports; yields the scheduler's address."""
    scheduler_file = tmp_path / "scheduler.json"
    logs = open(tmp_path / "cluster.log", "w")
    common = dict(stdout=logs, stderr=subprocess.STDOUT, start_new_session=True)
    processes = [subprocess.Popen(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0", "--dashboard-address",
                                   ":0", "--scheduler-file", str(scheduler_file)], **common)]
    try:
        deadline = time.time() + 60
        while not scheduler_file.exists() and time.time() < deadline:
            time.sleep(0.2)
        address = json.loads(scheduler_file.read_text())["address"]
        for _ in range(2):
            processes.append(subprocess.Popen(["dask", "worker", address, "--host", "127.0.0.1", "--nthreads", "1",
                                               "--no-dashboard", "--no-nanny"], **common))
        with distributed.Client(address, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
        yield address
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        logs.close()


def test_an_existing_cluster_through_its_address(tmp_path, separate_cluster):
    frames = make_frames(tmp_path, 5)
    options = ["-r", "4", "-si", "40"]
    completed = run_batch(["frames/*.png", "-o", "out", "--guide", "left/{stem}.png", "--scheduler",
                           separate_cluster] + options, tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert summary(completed) == "5 done, 0 skipped, 0 failed"
    for frame in frames:
        assert (tmp_path / "out" / frame.name).read_bytes() == tool_output(tmp_path, frame, options,
                                                                          tmp_path / "left" / frame.name)


@pytest.mark.parametrize("args, status, words", [
    ([], 2, "usage: python3 -m tarsel batch"),
    (["stitch"], 2, 'unknown command "stitch"'),
    (["batch", "a.png"], 2, "-o"),
    (["batch", "a.png", "-o", "out", "--workers", "0"], 2, "--workers is 0"),
])
def test_command_line_errors(tmp_path, args, status, words):
    completed = subprocess.run([PYTHON, "-m", "tarsel"] + args, cwd=tmp_path, capture_output=True, text=True)
    assert completed.returncode == status
    assert words in completed.stdout + completed.stderr


def test_depth_maps_as_stored_with_holes_and_masks(tmp_path):
    (tmp_path / "depth").mkdir()
    (tmp_path / "photo").mkdir()
    (tmp_path / "valid").mkdir()
    rng = np.random.default_rng(31)
    frames = []
    for k in range(4):
        depth = scene(40, 56, 0, seed=300 + k).astype(np.uint16) * 97 + rng.integers(0, 90, size=(40, 56))
        depth[rng.random(depth.shape) < 0.3] = 0
        frames.append(tmp_path / "depth" / f"d{k}.png")
        write_png(frames[-1], depth.astype(np.uint16))
        write_png(tmp_path / "photo" / f"d{k}.png", scene(40, 56, 3, seed=400 + k))
        write_png(tmp_path / "valid" / f"d{k}.png", (rng.random((40, 56)) < 0.8).astype(np.uint8) * 255)
    options = ["-d", "keep", "-iv", "0", "-r", "3", "-t", "2"]
    completed = run_batch(["depth/*.png", "-o", "out", "--guide", "photo/{name}", "--mask", "valid/{stem}.png",
                           "--workers", "2"] + options, tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert summary(completed) == "4 done, 0 skipped, 0 failed"
    for frame in frames:
        expected = tool_output(tmp_path, frame, options + ["-m", str(tmp_path / "valid" / frame.name)],
                               tmp_path / "photo" / frame.name)
        written = (tmp_path / "out" / frame.name).read_bytes()
        assert written == expected, frame.name
        assert written[24:26] == b"\x10\x00"  # still a 16-bit grey PNG


def test_a_progress_bar_on_a_terminal_only(tmp_path):
    import pty

    make_frames(tmp_path, 3, guides=False)
    leader, follower = pty.openpty()
    try:
        completed = subprocess.run([PYTHON, "-m", "tarsel", "batch", "frames/*.png", "-o", "out", "-r", "1",
                                    "--workers", "1"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=follower,
                                   text=True, timeout=120)
        os.close(follower)
        follower = None
        screen = b""
        while True:
            try:
                data = os.read(leader, 65536)
            except OSError:
                break
            if not data:
                break
            screen += data
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)
    assert completed.returncode == 0
    assert b"] 3/3 files, 0 failed" in screen
    assert "files," not in completed.stdout  # the summary alone on standard output
