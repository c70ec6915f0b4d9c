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
