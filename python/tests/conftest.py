import os
import subprocess

import pytest

from imagefiles import read_ppm, write_png


@pytest.fixture
def run_tool(tmp_path):
    """Runs the tarsel tool on RGB images written as PNG and returns its result
    as RGB; the tool reads and writes colour files in BGR order internally."""
    binary = os.environ.get("TARSEL_BINARY")
    if not binary:
        pytest.skip("TARSEL_BINARY names no tarsel tool")

    def run(image, feature=None, options=()):
        input_path = tmp_path / "input.png"
        output_path = tmp_path / "output.ppm"
        write_png(input_path, image)
        command = [binary, "-i", str(input_path), "-o", str(output_path)]
        if feature is not None:
            feature_path = tmp_path / "feature.png"
            write_png(feature_path, feature)
            command += ["-f", str(feature_path)]
        command += [str(option) for option in options]
        completed = subprocess.run(command, capture_output=True, text=True)
        assert completed.returncode == 0, completed.stdout + completed.stderr
        return read_ppm(output_path)

    return run


@pytest.fixture(scope="session")
def local_client():
    """A Dask client on a local cluster of three worker processes, each with one
    thread for Dask and two for the filter, on free ports of 127.0.0.1."""
    distributed = pytest.importorskip("distributed")
    import tarsel

    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       scheduler_port=0, dashboard_address=":0", silence_logs=40)
    client = distributed.Client(cluster, timeout=60)
    try:
        client.wait_for_workers(3, timeout=60)
        client.run(tarsel.set_num_threads, 2)
        yield client
    finally:
        client.close()
        cluster.close()
