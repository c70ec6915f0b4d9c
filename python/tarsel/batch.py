"""Many image files on a Dask cluster: ``python3 -m tarsel batch`` and filter_files.

Each file is one task: a worker runs the tarsel tool's own flow on it, in its
process, so every output is the file the tool writes for that input. The tool
writes it under a name of this batch's own (.tarsel-ID-N.EXT, ID random per
run) beside the output, flushed to disk, and the worker renames it over the
output; so the batch knows every temporary name it made, and removes those and
nothing else. Dask schedules the tasks, and runs a task again on another worker
when its worker dies.

A record beside the outputs (RECORD_NAME in the output folder) holds, for each
output that this batch wrote, what it was made from: the size, modification time
and file number of its input, guide and mask as they were when the tool read
them, the tool's options, and the size and time of the output itself. A re-run
skips an output only when all of that is still so, so a stopped batch resumes
where it stopped and a changed input or option is filtered again.
"""
import argparse
import dataclasses
import glob
import json
import logging
import os
import secrets
import signal
import sys
import tempfile
import time

from . import _core

# The filter keys of the tool, as keywords of filter_files: (key, keyword, help).
TOOL_KEYS = [
    ("-r", "radius", "window radius (default 10)"),
    ("-si", "sigma", "range sigma [0,255] (default 25.5)"),
    ("-nF", "feature_levels", "feature levels of a colour guide (default 256)"),
    ("-nI", "intensity_levels", "intensity levels of 16-bit and float data"),
    ("-t", "iterations", "passes (default 1)"),
    ("-w", "weight", "weight type: exp/inv1/inv2/l0/cos/jac/off (default exp)"),
    ("-d", "depth", "how the input is read: 8 (default) or keep"),
    ("-iv", "invalid", "the value of invalid pixels (nan for float NaN and infinities)"),
]

# The resume record, in the output folder.
RECORD_NAME = ".tarsel-batch.json"
_RECORD_VERSION = 1
# Every temporary name of a batch starts with this and the batch's random id.
_TEMPORARY_PREFIX = ".tarsel-"
# The record is saved at most this often while files finish, and at the end.
_SAVE_SECONDS = 2.0
# How long a --scheduler address may take to answer.
_CONNECT_SECONDS = 5

PATTERN_FIELDS = ("stem", "name", "ext", "dir")


@dataclasses.dataclass
class FileReport:
    """What became of one input: status is "done", "skipped" or "failed";
    reason says why a file failed; seconds is the time its task took."""
    input: str
    output: str
    status: str
    reason: str = ""
    seconds: float = 0.0


class BatchInterrupted(KeyboardInterrupt):
    """Ctrl-C (or another KeyboardInterrupt) during filter_files: reports holds
    a FileReport per input, status "done", "skipped" and "failed" for the files
    finished by then and "interrupted" for the rest. Nothing of the files not
    done is left behind, and the record keeps the ones done."""

    def __init__(self, reports):
        super().__init__("interrupted")
        self.reports = reports


class BatchError(ValueError):
    """An argument of the batch that nothing can be done with (an option, a
    pattern, the output folder), found before any file is filtered."""


def _pattern_path(pattern, path):
    """The path that pattern names for input path: {stem} is its name without
    the extension, {name} its whole name, {ext} the extension with its dot and
    {dir} its folder."""
    name = os.path.basename(path)
    stem, ext = os.path.splitext(name)
    return pattern.format(stem=stem, name=name, ext=ext, dir=os.path.dirname(path) or ".")


def _check_pattern(pattern, option):
    """Refuses a guide or mask pattern that no input could fill in."""
    if pattern is None:
        return
    if not isinstance(pattern, str):
        raise TypeError(f"{option} must be a str pattern, not {type(pattern).__name__}")
    try:
        filled = _pattern_path(pattern, os.path.join("folder", "name.png"))
    except (KeyError, IndexError):
        raise BatchError(f"{option} pattern {pattern!r} names a field that does not exist: use "
                         + ", ".join("{" + f + "}" for f in PATTERN_FIELDS)) from None
    except ValueError as error:
        raise BatchError(f"{option} pattern {pattern!r} cannot be filled in ({error}): write a brace "
                         "that is not a field as {{ or }}") from None
    if not filled:
        raise BatchError(f"{option} pattern {pattern!r} names no file")


def _fixed_part(pattern):
    """The leading folders of a glob pattern that hold no wildcard: outputs
    mirror the folders of each match below it. For a plain path, its folder."""
    if not glob.has_magic(pattern):
        return os.path.dirname(pattern)
    drive, rest = os.path.splitdrive(pattern)
    parts = rest.replace(os.sep, "/").split("/") if os.sep != "/" else rest.split("/")
    fixed = []
    for part in parts[:-1]:
        if glob.has_magic(part):
            break
        fixed.append(part)
    base = "/".join(fixed)
    if rest.startswith(("/", os.sep)) and not base:
        base = rest[0]
    return drive + base


def _expand(inputs):
    """Paths and glob patterns to (path, fixed part, problem), in order, each
    file once. A pattern that matches nothing gives (pattern, None, problem)."""
    seen = set()
    for item in inputs:
        item = os.fspath(item)
        if glob.has_magic(item):
            matches = sorted(glob.glob(item, recursive=True))
            if not matches:
                yield item, None, "no file matches this pattern"
        else:
            matches = [item]
        base = _fixed_part(item)
        for path in matches:
            key = os.path.realpath(path)
            if key not in seen:
                seen.add(key)
                yield path, base, None


def _file_problem(path):
    """Why path cannot be an input, guide or mask, as far as its kind tells."""
    if os.path.isdir(path):
        return "it is a folder"
    if not os.path.exists(path):
        return "no such file"
    if not os.path.isfile(path):
        return "it is not a regular file"
    return None


def _identity(path):
    """What tells the content of a file from another without reading it: its
    size, its modification time in nanoseconds and its file number. None for
    no file."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return [status.st_size, status.st_mtime_ns, status.st_ino]


def _sync_folder(folder):
    """Flushes a folder's entries, so that a rename into it survives a power
    cut, where the system can (not on Windows)."""
    try:
        fd = os.open(folder or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _share_cores(threads):
    """Sets this worker's filter threads: threads[host] when the batch gave
    one for this worker's host, else the host's cores shared by its workers."""
    import tarsel

    try:
        from distributed import get_worker
        worker = get_worker()
        host = worker.address.rsplit(":", 1)[0].split("://")[-1]
        wanted = threads.get(host) or threads.get("*")
    except (ImportError, ValueError):
        wanted = threads.get("*")
    if wanted and tarsel.get_num_threads() != wanted:
        tarsel.set_num_threads(wanted)


def _keep_mode(temporary, target):
    """The new file takes an existing target's permission bits, and its owner
    where this process may set it, as the tool's own writes do."""
    try:
        existing = os.stat(target)
    except OSError:
        return
    if hasattr(os, "chown") and (existing.st_uid, existing.st_gid) != (os.geteuid(), os.getegid()):
        try:
            os.chown(temporary, existing.st_uid, existing.st_gid)
        except OSError:
            pass
    os.chmod(temporary, existing.st_mode & 0o7777)


def _run_one(job):
    """One file on a worker: the tool's flow, quiet, into the job's temporary
    name, then renamed over the output. Returns (status, reason, seconds,
    sources, output), sources and output being the identities to record, or
    None where an input changed while it was read."""
    _share_cores(job["threads"])
    start = time.perf_counter()
    sources = [_identity(path) for path in job["sources"]]
    status, _, errors = _core.run_tool(job["args"])
    reason = " ".join(errors.replace(job["temporary"], job["output"]).split())
    if status != 0:
        return status, reason or f"the tool ended with status {status}", time.perf_counter() - start, None, None
    target = job["target"]
    try:
        _keep_mode(job["temporary"], target)
        os.replace(job["temporary"], target)
    except OSError as error:
        return 1, f"could not put the output in place: {error}", time.perf_counter() - start, None, None
    _sync_folder(os.path.dirname(target))
    # An input that changed while the tool read it may have given an output of
    # neither content: it is not recorded, so the next run filters it again.
    if [_identity(path) for path in job["sources"]] != sources or None in sources:
        sources = None
    return 0, "", time.perf_counter() - start, sources, _identity(target)


class _ProgressBar:
    def __init__(self, total, stream):
        self.total, self.stream, self.count, self.failed = total, stream, 0, 0
        self.start = time.perf_counter()
        self.drawn = False

    def step(self, report):
        """One more file finished; a failed one gets a line of its own above
        the bar."""
        self.count += 1
        if report.status == "failed":
            self.failed += 1
            self.stream.write(("\r\x1b[K" if self.drawn else "") + f"failed: {report.input}: {report.reason}\n")
            self.drawn = False
        self.draw()

    def draw(self):
        width = 30
        filled = width * self.count // max(self.total, 1)
        elapsed = time.perf_counter() - self.start
        self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.count}/{self.total} files, "
                          f"{self.failed} failed, {elapsed:.1f} s ")
        self.stream.flush()
        self.drawn = True

    def close(self):
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()
            self.drawn = False


def _usable_cores():
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _cluster_threads(client):
    """Filter threads per worker host, so that the workers of a machine together
    use its cores once."""
    info = client.scheduler_info()["workers"]
    cores = client.run(_usable_cores)
    per_host = {}
    for address, worker in info.items():
        host = address.rsplit(":", 1)[0].split("://")[-1]
        per_host.setdefault(host, [0, cores.get(address) or 1])
        per_host[host][0] += worker.get("nthreads", 1)
    return {host: max(1, total // used) for host, (used, total) in per_host.items()}


def _tool_options(keys):
    """The tool's arguments for the filter keys given, in the order of TOOL_KEYS."""
    options = []
    for key, keyword, _ in TOOL_KEYS:
        value = keys.get(keyword)
        if value is not None:
            if isinstance(value, float):
                value = repr(value)
            options += [key, str(value)]
    return options


def _check_options(options):
    """Runs the tool's own checks of the options before any file: its reading
    of the keys, then a run on a tiny colour image with the filter keys, which
    refuses what the filter refuses of every image (a weight type, sigma for
    it, the levels). What depends on a file (-iv against its depth under
    -d keep) is left to each file."""
    status, _, errors = _core.run_tool(options)
    if status != 0 and errors.strip() != 'could not read the input image: ""':
        raise BatchError(" ".join(errors.split()))
    pairs = dict(zip(options[::2], options[1::2]))
    probe_options = []
    for key in ("-r", "-si", "-nF", "-w"):
        if key in pairs:
            probe_options += [key, pairs[key]]
    if pairs.get("-d") != "keep":
        for key in ("-d", "-iv"):
            if key in pairs:
                probe_options += [key, pairs[key]]
    import numpy as np

    with tempfile.TemporaryDirectory(prefix="tarsel-batch-check-") as folder:
        probes = [("colour.ppm", 3, probe_options)]
        if pairs.get("-d") == "keep":
            # A 16-bit image, where -nI counts.
            probes.append(("grey.pgm", 1, ["-d", "keep"] + probe_options +
                           (["-nI", pairs["-nI"]] if "-nI" in pairs else [])))
        for name, channels, extra in probes:
            path = os.path.join(folder, name)
            if channels == 3:
                pixels = np.array([[[10, 200, 30], [40, 50, 60]], [[250, 0, 7], [90, 90, 90]]], np.uint8)
                header = b"P6\n2 2\n255\n"
            else:
                pixels = np.array([[1, 300], [60000, 9]], ">u2")
                header = b"P5\n2 2\n65535\n"
            with open(path, "wb") as out:
                out.write(header + pixels.tobytes())
            status, _, errors = _core.run_tool(["-i", path, "-o", os.path.join(folder, "out" + name[-4:])] +
                                               extra + ["-t", "1"])
            if status != 0:
                raise BatchError(" ".join(errors.split()))


def _load_record(folder):
    """The record of earlier runs: {"outputs": {relative output: entry}}, empty
    when there is none or it cannot be read."""
    try:
        with open(os.path.join(folder, RECORD_NAME), encoding="utf-8") as source:
            record = json.load(source)
    except (OSError, ValueError):
        return {"outputs": {}, "runs": []}
    if not isinstance(record, dict) or record.get("version") != _RECORD_VERSION:
        return {"outputs": {}, "runs": []}
    outputs = record.get("outputs")
    runs = record.get("runs")
    return {"outputs": outputs if isinstance(outputs, dict) else {},
            "runs": [r for r in runs if isinstance(r, str)] if isinstance(runs, list) else []}


def _save_record(folder, record, run_id):
    """Writes the record atomically: a temporary file of this run, flushed,
    renamed over the record, and the folder flushed."""
    path = os.path.join(folder, RECORD_NAME)
    temporary = os.path.join(folder, f"{_TEMPORARY_PREFIX}{run_id}-record.json")
    try:
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump({"version": _RECORD_VERSION, "runs": record["runs"], "outputs": record["outputs"]}, out,
                      separators=(",", ":"), sort_keys=True)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
        _sync_folder(folder)
    except OSError:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise


def _remove_temporaries(folder, run_id):
    """Removes the temporary files of run run_id in folder: its own names
    (.tarsel-ID-...) and those of the tool's write of such a name
    (..tarsel-ID-....XXXXXX)."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if name.startswith((f"{_TEMPORARY_PREFIX}{run_id}-", f".{_TEMPORARY_PREFIX}{run_id}-")):
            try:
                os.remove(os.path.join(folder, name))
            except OSError:
                pass


def _connect(scheduler):
    from distributed import Client

    try:
        return Client(scheduler, timeout=_CONNECT_SECONDS)
    except (OSError, TimeoutError) as error:
        raise OSError(f"cannot reach the Dask scheduler at {scheduler} within {_CONNECT_SECONDS} s "
                      f"({' '.join(str(error).split()) or type(error).__name__})") from None


def dask_setup(worker):
    """Run by each worker of the batch's local cluster as it starts (this
    module is its preload): Ctrl-C at a terminal reaches the whole process
    group, and the batch, not each worker, answers it."""
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:  # not the worker's main thread: nothing to quiet there
        pass


class _QuietChildren:
    """While it lasts, the standard error of this process is /dev/null, so the
    processes started meanwhile inherit that: what a worker prints when Ctrl-C
    comes before its preload has run (Python's traceback) goes nowhere."""

    def __enter__(self):
        sys.stderr.flush()
        self.saved = os.dup(2)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
        os.close(null)
        return self

    def __exit__(self, *exception):
        os.dup2(self.saved, 2)
        os.close(self.saved)


def _local_cluster(count):
    """The batch's own cluster of count worker processes, with no worker yet:
    _start_workers starts them. Made first and filled after, so that a Ctrl-C
    while the workers start finds a cluster to close."""
    from distributed import LocalCluster

    # The nanny notes each preload it runs at INFO level, in this process.
    logging.getLogger("distributed.preloading").setLevel(logging.WARNING)
    return LocalCluster(n_workers=0, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=":0", silence_logs=50, preload=[__name__])


def _start_workers(cluster, client, count):
    """Starts the workers of the batch's own cluster. Interrupted, it stops
    them again before the standard error is back, so that no worker started
    meanwhile prints to it."""
    with _QuietChildren():
        try:
            cluster.scale(count)
            client.wait_for_workers(count)
        except KeyboardInterrupt:
            _close_quietly(client, cluster, True)
            raise


def _on_main_thread():
    import threading
    return threading.current_thread() is threading.main_thread()


def filter_files(inputs, output_folder, *, guide=None, mask=None, workers=None, scheduler=None, client=None,
                 threads=None, on_report=None, progress=False, force=False, **keys):
    """Filters many image files on a Dask cluster; returns a FileReport per input.

    inputs          paths and glob patterns (recursive ** included).
    output_folder   the folder of the outputs, made if missing. Each output has
                    its input's name, and so its format, in the folders that
                    lead to the input below the fixed part of its pattern
                    ('tree/**/*.png' gives tree/a/1.png the output a/1.png).
    guide, mask     None, or a pattern naming each input's guide (the tool's
                    -f) or mask (-m) from the input's name: {stem}, {name},
                    {ext} and {dir}, as in "left/{stem}.png".
    radius, sigma, feature_levels, intensity_levels, iterations, weight,
    depth, invalid
                    the tool's -r, -si, -nF, -nI, -t, -w, -d and -iv, with the
                    tool's defaults where not given (None).
    workers         worker processes of the local cluster started when neither
                    scheduler nor client is given (default: one a core, each
                    with one filter thread, which measured faster than fewer
                    workers with more threads: a file's reading, clustering
                    and writing run on one thread).
    scheduler       the address of a running Dask scheduler to use instead.
    client          a distributed.Client to use instead.
    threads         filter threads of each worker (default: each machine's
                    cores shared by its workers).
    on_report       called with each FileReport as its file is finished.
    progress        show a progress bar on standard error, with a line of its
                    own above it for each file that fails.
    force           filter every file again, whatever the record says.

    The options and patterns are checked before anything starts: BatchError (a
    ValueError) for one that no file could take. A file that fails
    (unreadable, a missing guide, an option its data refuses, ...) gets status
    "failed" and the tool's reason, and the other files go on. An output is
    skipped when the record in the output folder shows that it was made from
    its input, guide and mask as they are now, with these options, and it is
    itself unchanged. An output whose path another input already has, or that
    leads (through a link) to an input, guide or mask of the batch or to
    another output, fails without running. Only the temporary files of this
    batch are removed. On KeyboardInterrupt the cluster is stopped, nothing of
    the unfinished files is left behind, the record keeps the finished ones,
    and BatchInterrupted is raised.
    """
    unknown = set(keys) - {keyword for _, keyword, _ in TOOL_KEYS}
    if unknown:
        raise TypeError(f"filter_files got unexpected keyword arguments: {', '.join(sorted(unknown))}")
    options = _tool_options(keys)
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    _check_pattern(guide, "guide")
    _check_pattern(mask, "mask")
    output_folder = os.fspath(output_folder)
    if os.path.exists(output_folder) and not os.path.isdir(output_folder):
        raise BatchError(f"the output folder {output_folder} is a file")
    _check_options(options)
    os.makedirs(output_folder, exist_ok=True)
    with _FolderLock(output_folder):
        return _run(inputs, output_folder, guide, mask, workers, scheduler, client, threads, on_report, progress,
                    force, options)


class _FolderLock:
    """One batch at a time writes into an output folder: the record and the
    clean-up of runs that never ended rely on it. The lock is an advisory lock
    on the folder itself, which the system releases when the process ends,
    however it ends (POSIX; elsewhere nothing is locked)."""

    def __init__(self, folder):
        self.folder = folder
        self.fd = None

    def __enter__(self):
        try:
            import fcntl
        except ImportError:
            return self
        self.fd = os.open(self.folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(self.fd)
            self.fd = None
            raise BatchError(f"another batch is writing into {self.folder}: wait for it to end, or name "
                             "another output folder") from None
        return self

    def __exit__(self, *exception):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def _run(inputs, output_folder, guide, mask, workers, scheduler, client, threads, on_report, progress, force,
         options):
    """filter_files once its arguments are checked and its folder locked."""
    run_id = secrets.token_hex(6)

    reports, planned = [], []
    for path, base, problem in _expand(inputs):
        if problem:
            reports.append(FileReport(path, path, "failed", problem))
            continue
        relative = os.path.relpath(path, base or os.curdir)
        if relative.startswith(os.pardir) or os.path.isabs(relative):
            relative = os.path.basename(path)
        output = os.path.join(output_folder, relative)
        sources = [path] + [_pattern_path(pattern, path) for pattern in (guide, mask) if pattern is not None]
        report = FileReport(path, output, "failed")
        reports.append(report)
        report.reason = _file_problem(path) or ""
        if not report.reason:
            planned.append((report, relative, sources))

    # Every file the batch reads: no output may lead to one of them.
    read = {os.path.realpath(source) for _, _, sources in planned for source in sources}
    record = _load_record(output_folder)
    jobs, taken = [], {}
    for report, relative, sources in planned:
        output = report.output
        target = os.path.realpath(output)
        if target in taken:
            report.reason = f"its output {output} is also the output of {taken[target]}"
            continue
        taken[target] = report.input
        if target in read:
            report.reason = f"its output {output} leads to {target}, which this batch reads"
            continue
        if os.path.lexists(output) and not os.path.isfile(target):
            report.reason = f"its output {output} is not a regular file"
            continue
        args = ["-i", os.path.abspath(sources[0]), "-o", None]
        for (pattern, key), source in zip([(p, k) for p, k in ((guide, "-f"), (mask, "-m")) if p is not None],
                                          sources[1:]):
            args += [key, os.path.abspath(source)]
        args += options
        key = relative.replace(os.sep, "/")
        wanted = {"sources": [os.path.abspath(s) for s in sources], "options": args[4:]}
        entry = record["outputs"].get(key)
        if (not force and isinstance(entry, dict) and entry.get("sources") == wanted["sources"] and
                entry.get("options") == wanted["options"] and entry.get("output") == _identity(output) and
                entry.get("read") == [_identity(s) for s in sources] and None not in entry.get("read", [None])):
            report.status = "skipped"
            continue
        folder = os.path.dirname(target)
        temporary = os.path.join(folder, f"{_TEMPORARY_PREFIX}{run_id}-{len(jobs)}{os.path.splitext(output)[1]}")
        args[3] = temporary
        jobs.append((report, key, wanted, {"args": args, "sources": [os.path.abspath(s) for s in sources],
                                           "temporary": temporary, "target": target, "output": output,
                                           "before": _identity(target)}))

    bar = _ProgressBar(len(jobs), sys.stderr) if progress and jobs else None
    own_cluster = None
    folders = set()
    interrupted = False
    last_save = time.monotonic()
    try:
        if jobs:
            # Leftovers of runs that never ended (a batch killed outright).
            stale = list(record["runs"])
            record["runs"].append(run_id)
            for _, _, _, job in jobs:
                os.makedirs(os.path.dirname(job["output"]) or os.curdir, exist_ok=True)
                folder = os.path.dirname(job["target"])
                if folder not in folders:
                    folders.add(folder)
                    for old in stale:
                        _remove_temporaries(folder, old)
            _save_record(output_folder, record, run_id)
            record["runs"] = [run for run in record["runs"] if run not in stale]

            from distributed import as_completed

            if client is None and scheduler is None:
                count = workers or max(1, min(len(jobs), _usable_cores()))
                own_cluster = _local_cluster(count)
                from distributed import Client
                client = Client(own_cluster)
                _start_workers(own_cluster, client, count)
            elif client is None:
                client = _connect(scheduler)
                own_cluster = client  # closed at the end, the cluster stays
            share = {"*": threads} if threads else _cluster_threads(client)
            futures = {}
            for report, key, wanted, job in jobs:
                future = client.submit(_run_one, dict(job, threads=share), pure=False)
                futures[future] = (report, key, wanted)
            for future in as_completed(futures):
                report, key, wanted = futures[future]
                try:
                    status, reason, report.seconds, read_as, written = future.result()
                    report.status = "done" if status == 0 else "failed"
                    report.reason = reason
                    if status == 0 and read_as is not None:
                        record["outputs"][key] = dict(wanted, read=read_as, output=written)
                    else:
                        record["outputs"].pop(key, None)
                except Exception as error:  # the task itself failed (a lost worker too often, ...)
                    report.reason = f"{type(error).__name__}: {error}"
                if on_report:
                    on_report(report)
                if bar:
                    bar.step(report)
                if time.monotonic() - last_save > _SAVE_SECONDS:
                    _save_record(output_folder, record, run_id)
                    last_save = time.monotonic()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        # A second Ctrl-C must not cut the clean-up short.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN) if _on_main_thread() else None
        try:
            if bar:
                bar.close()
            if own_cluster is not None and interrupted:
                # A nanny starts a new worker for the one killed, which may
                # print as the close cuts its start short.
                with _QuietChildren():
                    _close_quietly(client, own_cluster, interrupted)
            elif own_cluster is not None:
                _close_quietly(client, own_cluster, interrupted)
            for folder in folders:
                _remove_temporaries(folder, run_id)
            if jobs:
                record["runs"] = [run for run in record["runs"] if run != run_id]
                _save_record(output_folder, record, run_id)
        finally:
            if previous is not None:
                signal.signal(signal.SIGINT, previous)
    if interrupted:
        # A task that was past its rename when the cluster stopped has put its
        # whole output in place, though its result never came: done, but not
        # recorded, so a re-run filters it again.
        for report, _, _, job in jobs:
            if report.status == "failed" and not report.reason:
                report.status = "done" if _identity(job["target"]) != job["before"] else "interrupted"
        raise BatchInterrupted(reports)
    return reports


def _close_quietly(client, own_cluster, interrupted):
    """Closes the client and the cluster of this batch; what Dask logs while it
    stops its workers (a task cut off, a closed connection) is not the user's
    concern. After an interruption the workers of the batch's local cluster are
    killed first: a worker in the middle of a file would otherwise finish it
    (they ignore SIGINT), or hold up the close while it starts. A killed write
    leaves only a temporary file of this run, which the batch removes."""
    loggers = [logging.getLogger(name) for name in ("distributed", "tornado", "asyncio")]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL + 1)
    try:
        if interrupted and own_cluster is not client:
            for nanny in list(getattr(own_cluster, "workers", {}).values()):
                pid = getattr(getattr(getattr(nanny, "process", None), "process", None), "pid", None)
                if pid:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
        if client is not None and client is not own_cluster:
            client.close(timeout=_CONNECT_SECONDS)
        own_cluster.close(timeout=10) if own_cluster is not client else own_cluster.close()
    except Exception:  # a cluster already gone, or one that will not close: the process ends anyway
        pass
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m tarsel batch",
        description="Filters many image files on a Dask cluster, each as the tarsel tool filters it.",
        epilog=f"A re-run skips the outputs that the record in the output folder ({RECORD_NAME}) shows were "
               "made from the inputs as they are, with the same options; --force filters every file again.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="input paths or glob patterns")
    parser.add_argument("-o", dest="output", required=True, metavar="FOLDER", help="output folder")
    parser.add_argument("--guide", metavar="PATTERN",
                        help="each input's guide, from its name: {stem}, {name}, {ext}, {dir}")
    parser.add_argument("--mask", metavar="PATTERN", help="each input's mask (the tool's -m), as --guide")
    for key, keyword, text in TOOL_KEYS:
        parser.add_argument(key, dest=keyword, metavar="VALUE", help=text)
    parser.add_argument("-j", dest="threads", type=int, metavar="N",
                        help="filter threads per worker (default: the cores shared by the workers)")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: one a core)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="use the Dask scheduler at ADDRESS instead")
    parser.add_argument("--force", action="store_true", help="filter every file again, done or not")
    return parser


def main(argv=None):
    """python3 -m tarsel batch ...: returns the exit status."""
    parser = _parser()
    options = parser.parse_args(argv)
    if options.workers is not None and options.workers < 1:
        parser.error(f"--workers is {options.workers}: use 1 or more")
    if options.threads is not None and options.threads < 1:
        parser.error(f"-j is {options.threads}: use 1 or more")
    keys = {keyword: getattr(options, keyword) for _, keyword, _ in TOOL_KEYS}
    progress = sys.stderr.isatty()
    reported = set()

    def report_failure(report):
        if report.status == "failed" and id(report) not in reported:
            reported.add(id(report))
            print(f"failed: {report.input}: {report.reason}", file=sys.stderr, flush=True)

    def on_report(report):
        if progress:
            reported.add(id(report))  # the progress bar's own line
        else:
            report_failure(report)

    start = time.perf_counter()
    try:
        reports = filter_files(options.inputs, options.output, guide=options.guide, mask=options.mask,
                               workers=options.workers, scheduler=options.scheduler, threads=options.threads,
                               progress=progress, on_report=on_report, force=options.force, **keys)
    except BatchInterrupted as interruption:
        for report in interruption.reports:
            report_failure(report)
        done = sum(r.status == "done" for r in interruption.reports)
        todo = sum(r.status in ("done", "interrupted") for r in interruption.reports)
        print(f"tarsel batch: interrupted, {done} of {todo} files done; the others are left as they were",
              file=sys.stderr, flush=True)
        return 130
    except KeyboardInterrupt:  # before any file was sent to the cluster
        print("tarsel batch: interrupted before any file was filtered", file=sys.stderr, flush=True)
        return 130
    except BatchError as error:
        print(f"tarsel batch: {error}", file=sys.stderr)
        return 2
    except (OSError, ValueError, TimeoutError) as error:
        print(f"tarsel batch: {' '.join(str(error).split())}", file=sys.stderr)
        return 1
    for report in reports:
        report_failure(report)
    counts = {status: sum(r.status == status for r in reports) for status in ("done", "skipped", "failed")}
    print(f"{counts['done']} done, {counts['skipped']} skipped, {counts['failed']} failed, "
          f"{time.perf_counter() - start:.1f} s", flush=True)
    return 1 if counts["failed"] else 0
