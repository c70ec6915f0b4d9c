"""Many image files on a Dask cluster: ``python3 -m tarsel batch`` and filter_files.

Each file is one task: a worker runs the tarsel tool's own flow on it, in its
process, so every output is the file the tool writes for that input, written
the way the tool writes it (to a temporary file beside the target, then renamed
over it). Dask schedules the tasks, and runs a task again on another worker
when its worker dies. A re-run skips every output that exists and is newer
than its input, guide and mask, so a stopped batch resumes where it stopped.
"""
import argparse
import dataclasses
import glob
import os
import sys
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


@dataclasses.dataclass
class FileReport:
    """What became of one input: status is "done", "skipped" or "failed";
    reason says why a file failed; seconds is the time its task took."""
    input: str
    output: str
    status: str
    reason: str = ""
    seconds: float = 0.0


def _pattern_path(pattern, path):
    """The path that pattern names for input path: {stem} is its name without
    the extension, {name} its whole name, {ext} the extension with its dot and
    {dir} its folder."""
    name = os.path.basename(path)
    stem, ext = os.path.splitext(name)
    return pattern.format(stem=stem, name=name, ext=ext, dir=os.path.dirname(path) or ".")


def _expand(inputs):
    """Paths and glob patterns to files, in order, each once. A pattern that
    matches nothing is returned as (pattern, None)."""
    seen = set()
    for item in inputs:
        item = os.fspath(item)
        matches = sorted(glob.glob(item, recursive=True)) if glob.has_magic(item) else [item]
        if not matches:
            yield item, "no file matches this pattern"
        for path in matches:
            key = os.path.realpath(path)
            if key not in seen:
                seen.add(key)
                yield path, None


def _mtime(path):
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


def _up_to_date(output, sources):
    out = _mtime(output)
    if out is None or os.path.getsize(output) == 0:
        return False
    times = [_mtime(path) for path in sources]
    return all(t is not None and out > t for t in times)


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


def _run_one(job):
    """One file on a worker: the tool's flow, quiet. Returns (status, reason,
    seconds)."""
    _share_cores(job["threads"])
    start = time.perf_counter()
    status, _, errors = _core.run_tool(job["args"])
    reason = " ".join(errors.split()) or f"the tool ended with status {status}"
    return status, "" if status == 0 else reason, time.perf_counter() - start


def _leftovers(output):
    """Temporary files that a write to output left when its process was killed:
    .NAME.XXXXXX beside it."""
    folder, name = os.path.split(output)
    return [path for path in glob.glob(os.path.join(glob.escape(folder or "."), "." + glob.escape(name) + ".*"))
            if len(os.path.basename(path)) == len(name) + 8]


class _ProgressBar:
    def __init__(self, total, stream):
        self.total, self.stream, self.count, self.failed = total, stream, 0, 0
        self.start = time.perf_counter()

    def step(self, report):
        self.count += 1
        self.failed += report.status == "failed"
        width = 30
        filled = width * self.count // max(self.total, 1)
        elapsed = time.perf_counter() - self.start
        self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.count}/{self.total} files, "
                          f"{self.failed} failed, {elapsed:.1f} s ")
        self.stream.flush()

    def close(self):
        if self.count:
            self.stream.write("\n")
            self.stream.flush()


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


def filter_files(inputs, output_folder, *, guide=None, mask=None, workers=None, scheduler=None, client=None,
                 threads=None, on_report=None, progress=False, **keys):
    """Filters many image files on a Dask cluster; returns a FileReport per input.

    inputs          paths and glob patterns (recursive ** included).
    output_folder   the folder of the outputs, made if missing; each output has
                    its input's name, and so its format.
    guide, mask     None, or a pattern naming each input's guide (the tool's
                    -f) or mask (-m) from the input's name: {stem}, {name},
                    {ext} and {dir}, as in "left/{stem}.png".
    radius, sigma, feature_levels, intensity_levels, iterations, weight,
    depth, invalid
                    the tool's -r, -si, -nF, -nI, -t, -w, -d and -iv, with the
                    tool's defaults where not given (None).
    workers         worker processes of the local cluster started when neither
                    scheduler nor client is given (default: half the cores).
    scheduler       the address of a running Dask scheduler to use instead.
    client          a distributed.Client to use instead.
    threads         filter threads of each worker (default: each machine's
                    cores shared by its workers).
    on_report       called with each FileReport as its file is finished.
    progress        show a progress bar on standard error.

    A file that fails (unreadable, a missing guide, a refused option, ...) gets
    status "failed" and the tool's reason, and the other files go on. An output
    that exists and is newer than its input, guide and mask is skipped. An output
    whose path another input already has, or that would replace its own input,
    fails without running. Temporary files left by a killed worker are removed.
    """
    unknown = set(keys) - {keyword for _, keyword, _ in TOOL_KEYS}
    if unknown:
        raise TypeError(f"filter_files got unexpected keyword arguments: {', '.join(sorted(unknown))}")
    options = []
    for key, keyword, _ in TOOL_KEYS:
        value = keys.get(keyword)
        if value is not None:
            options += [key, str(value)]
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    output_folder = os.fspath(output_folder)
    os.makedirs(output_folder, exist_ok=True)

    reports, jobs = [], []
    taken = {}
    for path, problem in _expand(inputs):
        output = os.path.join(output_folder, os.path.basename(path))
        report = FileReport(path, output, "failed", problem or "")
        reports.append(report)
        # Workers may run elsewhere (another folder, another machine with the
        # same file system), so they get absolute paths.
        sources = [path]
        args = ["-i", os.path.abspath(path), "-o", os.path.abspath(output)]
        for pattern, key in ((guide, "-f"), (mask, "-m")):
            if pattern is not None:
                sources.append(_pattern_path(pattern, path))
                args += [key, os.path.abspath(sources[-1])]
        if problem:
            continue
        if not os.path.isfile(path):
            report.reason = "no such file"
            continue
        out_key = os.path.realpath(output)
        if out_key in taken:
            report.reason = f"its output {output} is also the output of {taken[out_key]}"
            continue
        taken[out_key] = path
        if out_key in {os.path.realpath(source) for source in sources}:
            report.reason = f"its output {output} would replace one of its own files"
            continue
        if _up_to_date(output, sources):
            report.status = "skipped"
            continue
        jobs.append((report, args + options))

    bar = _ProgressBar(len(jobs), sys.stderr) if progress and jobs else None
    own_cluster = None
    try:
        if jobs:
            from distributed import Client, LocalCluster, as_completed

            if client is None and scheduler is None:
                count = workers or max(1, min(len(jobs), _usable_cores() // 2))
                own_cluster = LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=":0", silence_logs=50)
                client = Client(own_cluster)
            elif client is None:
                client = Client(scheduler, timeout=30)
                own_cluster = client  # closed at the end, the cluster stays
            share = {"*": threads} if threads else _cluster_threads(client)
            futures = {client.submit(_run_one, {"args": args, "threads": share}, pure=False): report
                       for report, args in jobs}
            for future in as_completed(futures):
                report = futures[future]
                try:
                    status, reason, report.seconds = future.result()
                    report.status = "done" if status == 0 else "failed"
                    report.reason = reason
                except Exception as error:  # the task itself failed (a lost worker too often, ...)
                    report.reason = f"{type(error).__name__}: {error}"
                if bar:
                    bar.step(report)
                if on_report:
                    on_report(report)
    finally:
        if bar:
            bar.close()
        if own_cluster is not None:
            if client is not own_cluster:
                client.close()
            own_cluster.close()
        for report, _ in jobs:
            for leftover in _leftovers(report.output):
                try:
                    os.remove(leftover)
                except OSError:
                    pass
    return reports


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m tarsel batch",
        description="Filters many image files on a Dask cluster, each as the tarsel tool filters it.",
        epilog="A re-run skips outputs that exist and are newer than their inputs: delete them, or name "
               "another -o, to filter again with other settings.")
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
                        help="worker processes of the local cluster (default: half the cores)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="use the Dask scheduler at ADDRESS instead")
    return parser


def main(argv=None):
    """python3 -m tarsel batch ...: returns the exit status."""
    options = _parser().parse_args(argv)
    if options.workers is not None and options.workers < 1:
        _parser().error(f"--workers is {options.workers}: use 1 or more")
    if options.threads is not None and options.threads < 1:
        _parser().error(f"-j is {options.threads}: use 1 or more")
    keys = {keyword: getattr(options, keyword) for _, keyword, _ in TOOL_KEYS}

    reported = set()

    def report_failure(report):
        if report.status == "failed" and id(report) not in reported:
            reported.add(id(report))
            print(f"failed: {report.input}: {report.reason}", file=sys.stderr, flush=True)

    start = time.perf_counter()
    try:
        reports = filter_files(options.inputs, options.output, guide=options.guide, mask=options.mask,
                               workers=options.workers, scheduler=options.scheduler, threads=options.threads,
                               progress=sys.stderr.isatty(), on_report=report_failure, **keys)
    except (OSError, ValueError, TimeoutError) as error:
        print(f"tarsel batch: {error}", file=sys.stderr)
        return 1
    for report in reports:
        report_failure(report)
    counts = {status: sum(r.status == status for r in reports) for status in ("done", "skipped", "failed")}
    print(f"{counts['done']} done, {counts['skipped']} skipped, {counts['failed']} failed, "
          f"{time.perf_counter() - start:.1f} s", flush=True)
    return 1 if counts["failed"] else 0
