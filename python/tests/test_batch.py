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


def outputs_in(folder):
    """The files below folder, by relative path, less the batch's record; any
    other name that starts with a dot is a temporary file left behind."""
    names = []
    for top, _, files in os.walk(folder):
        for name in files:
            relative = os.path.relpath(os.path.join(top, name), folder)
            if relative != tarsel.batch.RECORD_NAME:
                names.append(relative)
    return sorted(names)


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
    assert outputs_in(tmp_path / "out") == sorted(frame.name for frame in frames)
    for frame in frames:
        assert (tmp_path / "out" / frame.name).read_bytes() == tool_output(tmp_path, frame, ["-r", "2"])


def test_reports_name_each_files_fate(tmp_path, local_client):
    frames = make_frames(tmp_path, 3)
    (tmp_path / "other").mkdir()
    write_png(tmp_path / "other" / frames[0].name, scene(10, 10, 0, seed=1))
    (tmp_path / "other" / "folder.png").mkdir()
    os.remove(tmp_path / "left" / frames[1].name)
    write_png(frames[1], scene(48, 64, 0, seed=2).astype(np.uint16) * 200)  # 16-bit: -iv 300 fits
    inputs = [str(p) for p in frames] + [str(tmp_path / "other" / "*.png"), str(tmp_path / "none*.png"),
                                         str(tmp_path / "missing.png"), str(frames[2])]
    # -iv 300 fits 16-bit data, so only each 8-bit file refuses it.
    reports = tarsel.batch.filter_files(inputs, tmp_path / "out", guide=str(tmp_path / "left" / "{name}"),
                                        client=local_client, radius=2, depth="keep", invalid=300)
    left = str(tmp_path / "left")
    expected = [
        (frames[0].name, "cannot occur in 8-bit data"),
        (frames[1].name, f'could not read the feature image: "{left}/{frames[1].name}"'),
        (frames[2].name, "cannot occur in 8-bit data"),
        ("folder.png", "it is a folder"),
        (frames[0].name, f"its output {tmp_path / 'out' / frames[0].name} is also the output of {frames[0]}"),
        ("none*.png", "no file matches this pattern"),
        ("missing.png", "no such file"),
    ]
    assert [os.path.basename(r.input) for r in reports] == [name for name, _ in expected]
    for report, (_, words) in zip(reports, expected):
        assert report.status == "failed" and words in report.reason, report
    assert outputs_in(tmp_path / "out") == []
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
    assert outputs_in(tmp_path / "out") == sorted(frame.name for frame in frames)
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
    (tmp_path / "frames" / "broken.png").write_bytes(b"not a picture")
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
    assert completed.returncode == 1
    assert b"] 4/4 files, 1 failed" in screen
    assert "files," not in completed.stdout  # the summary alone on standard output
    # The failure stands on a line of its own: the bar's line is cleared first.
    line = b"failed: frames/broken.png: could not read the input image"
    assert screen.count(line) == 1
    before = screen[:screen.index(line)]
    assert before == b"" or before.endswith((b"\n", b"\x1b[K")), screen


def test_only_its_own_temporary_files_are_removed(tmp_path):
    frames = make_frames(tmp_path, 2, guides=False)
    out = tmp_path / "out"
    out.mkdir()
    # Names a user may give (backups, versions, the tool's own pattern), and
    # one that looks like a batch's but is of no run the record knows.
    mine = {".frame000.png.backup": "x", ".frame001.png.ver001": "y", ".frame000.png.w8qOl7": "z",
            ".tarsel-0123456789ab-0.png": "not a leftover of a run in the record"}
    for name, text in mine.items():
        (out / name).write_text(text)
    # What a batch killed outright left: its id is in the record's runs.
    (out / tarsel.batch.RECORD_NAME).write_text(json.dumps({"version": 1, "runs": ["deadbeef0000"], "outputs": {}}))
    (out / ".tarsel-deadbeef0000-1.png").write_bytes(b"half an output")
    (out / "..tarsel-deadbeef0000-1.png.Ab3dE9").write_bytes(b"half of the tool's write")
    completed = run_batch(["frames/*.png", "-o", "out", "-r", "1", "--workers", "1"], tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert outputs_in(out) == sorted(list(mine) + [frame.name for frame in frames])
    for name, text in mine.items():
        assert (out / name).read_text() == text
    assert json.loads((out / tarsel.batch.RECORD_NAME).read_text())["runs"] == []


def test_an_output_that_leads_to_what_the_batch_reads_is_refused(tmp_path):
    frames = make_frames(tmp_path, 3, guides=False)
    out = tmp_path / "out"
    out.mkdir()
    elsewhere = tmp_path / "elsewhere.png"
    elsewhere.write_bytes(b"old")
    (out / frames[0].name).symlink_to(os.path.relpath(frames[1], out))   # onto another input
    (out / frames[1].name).symlink_to(frames[2].name)                     # onto another output
    (out / frames[2].name).symlink_to(elsewhere)                          # written through
    before = {frame: frame.read_bytes() for frame in frames}
    later = time.time() + 100  # the link's target newer than the input: still not "skipped"
    os.utime(frames[1], (later, later))
    completed = run_batch(["frames/*.png", "-o", "out", "-r", "1", "--workers", "1"], tmp_path)
    assert completed.returncode == 1
    assert summary(completed) == "1 done, 0 skipped, 2 failed"
    lines = completed.stderr.splitlines()
    assert f"failed: frames/{frames[0].name}: its output out/{frames[0].name} leads to {frames[1]}, which this " \
           "batch reads" in lines
    # Both links lead to elsewhere.png: the first input to claim it has it.
    assert f"failed: frames/{frames[2].name}: its output out/{frames[2].name} is also the output of " \
           f"frames/{frames[1].name}" in lines
    assert {frame: frame.read_bytes() for frame in frames} == before
    assert (out / frames[1].name).is_symlink() and (out / frames[2].name).is_symlink()
    assert elsewhere.read_bytes() == tool_output(tmp_path, frames[1], ["-r", "1"])


def test_resume_follows_the_content_and_the_options(tmp_path):
    frames = make_frames(tmp_path, 4, guides=False)
    args = ["frames/*.png", "-o", "out", "--workers", "2", "-r", "2"]
    assert summary(run_batch(args, tmp_path)) == "4 done, 0 skipped, 0 failed"
    assert summary(run_batch(args, tmp_path)) == "0 done, 4 skipped, 0 failed"
    # Other options: everything again, with those options.
    other = ["frames/*.png", "-o", "out", "--workers", "2", "-r", "3", "-w", "off"]
    assert summary(run_batch(other, tmp_path)) == "4 done, 0 skipped, 0 failed"
    for frame in frames:
        assert (tmp_path / "out" / frame.name).read_bytes() == tool_output(tmp_path, frame, ["-r", "3", "-w", "off"])
    # New content under the old time; an output changed by hand; one removed.
    stat = os.stat(frames[0])
    write_png(frames[0], scene(50, 64, 3, seed=7))
    os.utime(frames[0], ns=(stat.st_atime_ns, stat.st_mtime_ns))
    (tmp_path / "out" / frames[1].name).write_bytes(b"edited")
    os.remove(tmp_path / "out" / frames[2].name)
    completed = run_batch(other, tmp_path)
    assert summary(completed) == "3 done, 1 skipped, 0 failed", completed.stderr
    for frame in frames:
        assert (tmp_path / "out" / frame.name).read_bytes() == tool_output(tmp_path, frame, ["-r", "3", "-w", "off"])
    assert summary(run_batch(other + ["--force"], tmp_path)) == "4 done, 0 skipped, 0 failed"


def test_an_input_replaced_while_it_is_read_is_not_recorded(tmp_path, monkeypatch):
    frame = make_frames(tmp_path, 1, guides=False)[0]
    target = tmp_path / "out.png"
    run_tool = tarsel.batch._core.run_tool

    def replaced_during_the_run(args):
        result = run_tool(args)
        write_png(frame, scene(50, 64, 0, seed=9))
        return result

    monkeypatch.setattr(tarsel.batch._core, "run_tool", replaced_during_the_run)
    temporary = str(tmp_path / ".tarsel-000000000000-0.png")
    job = {"args": ["-i", str(frame), "-o", temporary, "-r", "1"], "sources": [str(frame)], "threads": {},
           "temporary": temporary, "target": str(target), "output": str(target)}
    status, reason, _, read_as, written = tarsel.batch._run_one(job)
    assert (status, reason) == (0, "")
    assert read_as is None and written is not None
    assert sorted(os.listdir(tmp_path)) == ["frames", "left", "out.png"]


def test_trees_are_mirrored_below_the_fixed_part(tmp_path):
    for folder in ("seq1", "seq2", "seq2/deep"):
        (tmp_path / "tree" / folder).mkdir(parents=True)
        write_png(tmp_path / "tree" / folder / "0001.png", scene(20, 24, 0, seed=len(folder)))
    completed = run_batch(["tree/**/*.png", "-o", "out", "-r", "1", "--workers", "1"], tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert summary(completed) == "3 done, 0 skipped, 0 failed"
    names = ["seq1/0001.png", "seq2/0001.png", "seq2/deep/0001.png"]
    assert outputs_in(tmp_path / "out") == names
    for name in names:
        assert (tmp_path / "out" / name).read_bytes() == tool_output(tmp_path, tmp_path / "tree" / name, ["-r", "1"])
    # A plain path and a pattern whose wildcard is a folder.
    completed = run_batch(["tree/seq1/0001.png", "tree/*/deep/0001.png", "-o", "more", "-r", "1", "--workers", "1"],
                          tmp_path)
    assert outputs_in(tmp_path / "more") == ["0001.png", "seq2/deep/0001.png"], completed.stderr


@pytest.mark.parametrize("args, words", [
    (["-w", "foo"], '"foo"'),
    (["-nF", "0"], "-nF"),
    (["-d", "16"], '-d value "16"'),
    (["-si", "nan"], "-si"),
    (["-iv", "300"], "cannot occur in 8-bit data"),
    (["-d", "keep", "-nI", "0"], "-nI"),
    (["-w", "inv1", "-si", "0"], "inv1"),
    (["--guide", "{bad}.png"], "{bad}"),
    (["--mask", "left/{stem"], "left/{stem"),
    (["--guide", "{0}.png"], "{0}"),
])
def test_bad_options_and_patterns_are_found_before_any_work(tmp_path, args, words):
    make_frames(tmp_path, 2)
    completed = run_batch(["frames/*.png", "-o", "out"] + args, tmp_path)
    assert completed.returncode == 2
    assert completed.stderr.count("\n") == 1 and words in completed.stderr, completed.stderr
    assert completed.stdout == ""
    assert not (tmp_path / "out").exists()


def test_an_output_folder_that_is_a_file(tmp_path):
    make_frames(tmp_path, 1)
    (tmp_path / "out").write_text("a file")
    completed = run_batch(["frames/*.png", "-o", "out"], tmp_path)
    assert completed.returncode == 2 and completed.stderr.count("\n") == 1 and "out" in completed.stderr


def test_ctrl_c_ends_with_one_line_and_leaves_nothing_half_done(tmp_path):
    frames = make_frames(tmp_path, 30, rows=240, cols=320, guides=False)
    command = [PYTHON, "-m", "tarsel", "batch", "frames/*.png", "-o", "out", "-r", "8", "-t", "3", "--workers", "3",
               "-j", "1"]
    # A session of its own, so the signal goes to the batch and its workers at
    # once, as Ctrl-C at a terminal does.
    process = subprocess.Popen(command, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    deadline = time.time() + 120
    while time.time() < deadline and not any((tmp_path / "out" / f.name).exists() for f in frames):
        time.sleep(0.05)
    os.killpg(process.pid, signal.SIGINT)
    out, err = process.communicate(timeout=120)
    assert process.returncode == 130, err
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("tarsel batch: interrupted, "), err
    done = int(err.split("interrupted, ")[1].split(" of ")[0])
    assert 1 <= done < len(frames)
    written = outputs_in(tmp_path / "out")
    assert len(written) == done  # every output there is one counted, none is a temporary file
    for name in written:
        assert (tmp_path / "out" / name).read_bytes() == tool_output(tmp_path, tmp_path / "frames" / name,
                                                                     ["-r", "8", "-t", "3"])


def test_an_unreachable_scheduler_fails_with_one_line(tmp_path):
    import socket

    make_frames(tmp_path, 1, guides=False)
    with socket.socket() as probe:  # a port that nothing listens on once closed
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    completed = run_batch(["frames/*.png", "-o", "out", "--scheduler", f"tcp://127.0.0.1:{port}"], tmp_path,
                          timeout=60)
    assert completed.returncode == 1
    assert completed.stderr.count("\n") == 1, completed.stderr
    assert f"cannot reach the Dask scheduler at tcp://127.0.0.1:{port}" in completed.stderr


def test_the_worker_renames_the_output_into_place_then_flushes_its_folder(tmp_path, monkeypatch):
    frame = make_frames(tmp_path, 1, guides=False)[0]
    (tmp_path / "out").mkdir()
    target = tmp_path / "out" / "a.png"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    calls = []
    replace, fsync = os.replace, os.fsync

    def journalled_replace(source, destination):
        calls.append(("replace", str(source), str(destination)))
        return replace(source, destination)

    def journalled_fsync(fd):
        calls.append(("fsync", os.readlink(f"/proc/self/fd/{fd}")))
        return fsync(fd)

    monkeypatch.setattr(os, "replace", journalled_replace)
    monkeypatch.setattr(os, "fsync", journalled_fsync)
    temporary = str(tmp_path / "out" / ".tarsel-000000000000-0.png")
    job = {"args": ["-i", str(frame), "-o", temporary, "-r", "1"], "sources": [str(frame)], "threads": {},
           "temporary": temporary, "target": str(target), "output": str(target)}
    assert tarsel.batch._run_one(job)[:2] == (0, "")
    # The tool flushed the file itself before its own rename.
    assert calls == [("replace", temporary, str(target)), ("fsync", str(tmp_path / "out"))]
    assert target.read_bytes() == tool_output(tmp_path, frame, ["-r", "1"])
    assert os.stat(target).st_mode & 0o777 == 0o640
