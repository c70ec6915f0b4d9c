"""Benchmark of tarsel on Dask (a script, not a test).

1. Many files: N one-megapixel colour frames, filtered by the tool in a shell
   loop and by ``python3 -m tarsel batch`` on a local cluster; both write the
   same files, which the script checks byte for byte.
2. One large image: a SIDE x SIDE grey image with a grey guide, filtered by one
   call of tarsel.weighted_median_filter (in a process of its own) and by
   tarsel.dask.weighted_median_filter on a local cluster; the script checks that
   the results are equal and reports the time and the peak memory of the one
   call and of each worker.

Run from the top folder after building (build/ with the Python package):

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py --frames 100 --side 16384

--cores limits everything to the first N cores (taskset), so that both sides
have the same machine; the workers share those cores.
"""
import argparse
import hashlib
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np


def write_png(path, image):
    rows, cols = image.shape[:2]
    colour_type = 0 if image.ndim == 2 else 2
    raw = b"".join(b"\x00" + image[y].tobytes() for y in range(rows))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", cols, rows, 8, colour_type, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 1)) +
                  chunk(b"IEND", b""))


def frame(rows, cols, seed):
    """A photo-like colour frame: smooth shapes, edges, noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float32)
    image = np.empty((rows, cols, 3), np.float32)
    for c in range(3):
        a, b, phase = rng.uniform(0.002, 0.02, 2).tolist() + [rng.uniform(0, 6)]
        image[..., c] = 128 + 80 * np.sin(a * x + phase) * np.cos(b * y)
    image[(x - cols / 2) ** 2 + (y - rows / 2) ** 2 < (rows / 4) ** 2] *= 0.5
    image += rng.normal(0, 12, image.shape)
    return np.clip(image, 0, 255).astype(np.uint8)


def grey_stripe(rows, cols0, cols1, seed):
    """Columns cols0..cols1 of a large grey test image, made the same way for
    any cut into stripes."""
    y, x = np.mgrid[0:rows, cols0:cols1]
    base = ((x // 97 + y // 89) % 5 * 50).astype(np.int32)
    noise = ((x * 7919 + y * 104729 + seed) * 2654435761 % 4294967296 >> 24).astype(np.int32) % 41 - 20
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def best_of(runs, work):
    """The best wall time of runs runs, and the CPU time (user + system, of
    every process the work started) of that run."""
    best = None
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        work()
        seconds = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
        if best is None or seconds < best[0]:
            best = (seconds, cpu)
    return best


def frames_benchmark(args, tool, folder):
    frames = os.path.join(folder, "frames")
    os.makedirs(frames)
    for k in range(args.frames):
        write_png(os.path.join(frames, f"frame{k:04d}.png"), frame(args.rows, args.cols, k))
    keys = ["-r", str(args.radius)]

    def tool_loop():
        out = os.path.join(folder, "tool")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        script = f'for f in "{frames}"/*.png; do "{tool}" -i "$f" -o "{out}/$(basename "$f")" {" ".join(keys)} ' \
                 f'>/dev/null || exit 1; done'
        subprocess.run(["bash", "-c", script], check=True)

    def batch(workers=None):
        out = os.path.join(folder, "batch")
        shutil.rmtree(out, ignore_errors=True)
        split = ["--workers", str(workers)] if workers else []
        subprocess.run([sys.executable, "-m", "tarsel", "batch", os.path.join(frames, "*.png"), "-o", out] +
                       split + keys, check=True, stdout=subprocess.DEVNULL)

    def ceiling():
        # The machine's ceiling for many files: one single-worker tool run per
        # core at once, each taking the next file as soon as it is done.
        out = os.path.join(folder, "ceiling")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        script = f'printf "%s\\n" "{frames}"/*.png | xargs -P {args.cores_used} -I@ sh -c ' \
                 f'\'"{tool}" -j 1 -i "$1" -o "{out}/$(basename "$1")" {" ".join(keys)} >/dev/null\' _ @'
        subprocess.run(["bash", "-c", script], check=True)

    # Rounds take turns over the ceiling, the batch's default split of workers
    # and threads and the splits asked for, so that a change in the machine's
    # load falls on all of them; each time is the median of its rounds.
    splits = [None] + [w for w in args.splits if w]
    times = {"ceiling": []}
    times.update({w: [] for w in splits})
    for _ in range(args.runs):
        start = time.perf_counter()
        ceiling()
        times["ceiling"].append(time.perf_counter() - start)
        for w in splits:
            start = time.perf_counter()
            batch(w)
            times[w].append(time.perf_counter() - start)
    loop_time, loop_cpu = best_of(1, tool_loop) if args.loop else (None, None)
    same = all(open(os.path.join(folder, "ceiling", name), "rb").read() ==
               open(os.path.join(folder, "batch", name), "rb").read() for name in os.listdir(frames))
    top = median(times["ceiling"])
    print(f"frames: {args.frames} x {args.cols}x{args.rows} colour, r = {args.radius}, median of {args.runs} rounds")
    if loop_time:
        print(f"  tool in a shell loop      {loop_time:8.2f} s  {args.frames / loop_time:6.2f} frames/s"
              f"  CPU {loop_cpu:8.1f} s")
    print(f"  ceiling: {args.cores_used} tool runs at once, -j 1  {top:8.2f} s  {args.frames / top:6.2f} frames/s")
    for w in splits:
        t = median(times[w])
        workers = w or max(1, min(args.frames, args.cores_used))
        what = f"batch, {workers} workers x {max(1, args.cores_used // workers)} threads" + \
            (" (default)" if w is None else "")
        print(f"  {what:38s} {t:8.2f} s  {args.frames / t:6.2f} frames/s  efficiency {top / t:.2f}")
    print(f"  outputs byte for byte equal: {same}", flush=True)


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 2] if n % 2 else 0.5 * (ordered[n // 2 - 1] + ordered[n // 2])


ONE_CALL = r"""
import hashlib, resource, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import dask_bench, tarsel
side, radius = int(sys.argv[2]), int(sys.argv[3])
image = dask_bench.grey_stripe(side, 0, side, 1)
guide = dask_bench.grey_stripe(side, 0, side, 2)
start = time.perf_counter()
result = tarsel.weighted_median_filter(image, guide, radius=radius)
seconds = time.perf_counter() - start
print(seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, hashlib.md5(result.tobytes()).hexdigest())
"""


def peak_rss_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def large_benchmark(args):
    import dask
    import dask.array as da
    import distributed

    import tarsel
    import tarsel.dask

    side = args.side
    completed = subprocess.run([sys.executable, "-c", ONE_CALL, os.path.dirname(os.path.abspath(__file__)),
                                str(side), str(args.radius)], check=True, capture_output=True, text=True)
    one_seconds, one_peak, one_hash = completed.stdout.split()

    width = -(-side // args.stripes)
    bounds = [(s * width, min(side, (s + 1) * width)) for s in range(args.stripes)]

    def lazy(seed):
        # Each stripe is made on its worker, so the client never holds the image.
        parts = [da.from_delayed(dask.delayed(grey_stripe)(side, a, b, seed), shape=(side, b - a), dtype=np.uint8)
                 for a, b in bounds]
        return da.concatenate(parts, axis=1)

    cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=":0", silence_logs=50)
    client = distributed.Client(cluster)
    try:
        client.wait_for_workers(args.workers)
        threads = max(1, args.cores_used // args.workers)
        client.run(tarsel.set_num_threads, threads)
        start = time.perf_counter()
        result = tarsel.dask.weighted_median_filter(lazy(1), lazy(2), radius=args.radius)
        computed = client.compute(result).result()
        dask_seconds = time.perf_counter() - start
        peaks = client.run(peak_rss_kib)
    finally:
        client.close()
        cluster.close()
    same = hashlib.md5(computed.tobytes()).hexdigest() == one_hash
    print(f"large: {side}x{side} grey, grey guide, r = {args.radius}, {args.stripes} stripes")
    print(f"  one call                  {float(one_seconds):8.2f} s  peak {int(one_peak) / 1024:8.0f} MiB")
    print(f"  dask, {args.workers} workers x {threads} threads {dask_seconds:6.2f} s  peak per worker "
          + ", ".join(f"{p / 1024:.0f}" for p in sorted(peaks.values())) + " MiB")
    print(f"  results equal: {same}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--cols", type=int, default=1000)
    parser.add_argument("--side", type=int, default=16384, help="side of the large image (0: skip it)")
    parser.add_argument("--stripes", type=int, default=32)
    parser.add_argument("--radius", type=int, default=10)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--runs", type=int, default=1, help="rounds of the frames (medians are reported)")
    parser.add_argument("--splits", type=int, nargs="*", default=[],
                        help="worker counts to time beside the batch's default (threads: the cores shared)")
    parser.add_argument("--loop", action="store_true", help="also time the tool in a shell loop")
    parser.add_argument("--cores", type=int, default=0, help="run on the first N cores only (0: all)")
    parser.add_argument("--tool", default="build/tool/tarsel")
    args = parser.parse_args()
    if args.cores:
        os.sched_setaffinity(0, range(args.cores))
    args.cores_used = len(os.sched_getaffinity(0))
    load = os.getloadavg()[0]
    print(f"{args.cores_used} cores, load average {load:.1f} at the start", flush=True)
    folder = tempfile.mkdtemp(prefix="tarsel-dask-bench-")
    try:
        if args.frames:
            frames_benchmark(args, os.path.abspath(args.tool), folder)
        if args.side:
            large_benchmark(args)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
