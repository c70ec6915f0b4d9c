"""One table of cases through every front end: the C++ API (tarsel_api_runner),
the tool, tarsel.weighted_median_filter and tarsel.dask, on the same inputs.
Every front end must give the same bits, or refuse the same case.

The tool and the runner read the fixture files through OpenCV, so their colour
data is BGR inside; Python gets the RGB arrays that the files were written
from, and the files they write come back as RGB."""
import os
import re
import subprocess

import numpy as np
import pytest

import tarsel
from imagefiles import read_pnm, scene, write_png

ROWS, COLS = 20, 28


def write_pfm(path, image):
    """A little-endian PFM: Pf for one channel, PF for RGB, rows bottom to top."""
    magic = b"PF" if image.ndim == 3 else b"Pf"
    with open(path, "wb") as out:
        out.write(magic + b"\n%d %d\n-1\n" % (image.shape[1], image.shape[0]))
        out.write(np.ascontiguousarray(image[::-1], dtype="<f4").tobytes())


def read_pfm(path):
    with open(path, "rb") as source:
        data = source.read()
    fields = data.split(maxsplit=4)
    cols, rows, scale = int(fields[1]), int(fields[2]), float(fields[3])
    channels = 3 if fields[0] == b"PF" else 1
    count = rows * cols * channels
    pixels = np.frombuffer(data[len(data) - 4 * count:], dtype="<f4" if scale < 0 else ">f4")
    image = pixels.reshape((rows, cols, channels) if channels == 3 else (rows, cols))[::-1]
    return image.astype(np.float32)


def images():
    """The inputs, as Python sees them (colour in RGB)."""
    rng = np.random.default_rng(11)
    grey, colour = scene(ROWS, COLS, 0, seed=1), scene(ROWS, COLS, 3, seed=2)
    holes = rng.random((ROWS, COLS)) < 0.25
    holes[5:12, 8:16] = True  # wider than some windows here
    depth = (scene(ROWS, COLS, 0, seed=3).astype(np.uint16) * 211 + rng.integers(0, 200, size=holes.shape)).astype(
        np.uint16)
    depth[holes] = 0
    depth3 = np.stack([depth, depth // 3 + 7, 60000 - depth], axis=-1).astype(np.uint16)
    field = (depth.astype(np.float32) / 97.0 - 20.0).astype(np.float32)
    field[holes] = np.nan
    other = scene(ROWS, COLS, 0, seed=6).astype(np.float32) * 0.75
    field3 = np.stack([field, other, field * -0.5 + other], axis=-1).astype(np.float32)
    # NaN in one channel only, and infinite values: the pixel is invalid under
    # the NaN mark all the same.
    field3[holes] = 1.0
    field3[holes & (rng.random(holes.shape) < 0.5), 1] = np.nan
    field3[holes & (rng.random(holes.shape) < 0.3), 2] = np.inf
    return {
        "grey8": grey, "colour8": colour, "depth16": depth, "depth16x3": depth3, "float": field,
        "float3": field3, "grey guide": scene(ROWS, COLS, 0, seed=4), "colour guide": scene(ROWS, COLS, 3, seed=5),
        "mask": ~holes | (np.arange(COLS) % 5 == 0),
    }


# (image, guide, mask, options, tool -d): options by their C++ names, and for
# a case that every front end refuses, refused= the words of the refusal.
NAN = float("nan")
CASES = [
    ("grey8", None, False, dict(radius=3), "keep"),
    ("grey8", None, False, dict(radius=2, invalid=255, passes=2), "keep"),
    ("colour8", None, False, dict(radius=2, featureLevels=12), "8"),  # the colour self-guide, BGR vs RGB
    ("colour8", "grey guide", False, dict(radius=3, weight="l0", sigma=12, passes=2), "8"),
    ("grey8", "colour guide", True, dict(radius=3, weight="inv2", featureLevels=16), "keep"),
    ("depth16", None, False, dict(radius=3, invalid=0, passes=2), "keep"),  # stretched self-guide, exact levels
    ("depth16", "colour guide", True, dict(radius=2, intensityLevels=40, featureLevels=24), "keep"),
    ("depth16", "grey guide", False, dict(radius=4, weight="jac", invalid=0), "keep"),
    ("depth16x3", None, False, dict(radius=2, intensityLevels=100, featureLevels=10), "keep"),
    ("float", None, False, dict(radius=3, invalid=NAN), "keep"),
    ("float", "grey guide", True, dict(radius=2, weight="off", intensityLevels=30, invalid=NAN), "keep"),
    ("float3", None, False, dict(radius=2, invalid=NAN, featureLevels=8, passes=2), "keep"),
    ("float3", "colour guide", False, dict(radius=3, invalid=NAN, weight="cos", sigma=40), "keep"),
    ("float", "colour guide", True, dict(radius=2, invalid=NAN, passes=2), "keep"),
    # Nothing to do returns the input, unquantized even with one level.
    ("float", None, False, dict(radius=0, intensityLevels=1, invalid=NAN), "keep"),
    ("depth16", "grey guide", True, dict(passes=0, intensityLevels=1), "keep"),
    ("colour8", "colour guide", False, dict(radius=0), "8"),
    # Refused everywhere: a valid NaN (the mask leaves some holes valid), and
    # an invalid value that the data cannot hold.
    ("float", "grey guide", True, dict(radius=2, refused="NaN or infinite"), "keep"),
    ("float", None, False, dict(radius=2, invalid=1e39, refused="1e.39 cannot occur in 32-bit float"),
     "keep"),
    ("depth16", None, False, dict(radius=2, invalid=70000, refused="cannot occur in 16-bit data"),
     "keep"),
]

TOOL_KEYS = {"radius": "-r", "sigma": "-si", "weight": "-w", "featureLevels": "-nF", "intensityLevels": "-nI",
             "passes": "-t", "invalid": "-iv"}
PYTHON_KEYS = {"radius": "radius", "sigma": "sigma", "weight": "weight", "featureLevels": "feature_levels",
               "intensityLevels": "intensity_levels", "passes": "iterations", "invalid": "invalid"}


def spelled(value):
    return "nan" if value != value else str(value)


def run(command):
    completed = subprocess.run(command, capture_output=True, text=True, timeout=120)
    return completed.returncode, completed.stdout + completed.stderr


def bits(image):
    """The bytes of an array, so that NaN payloads and the sign of zero count."""
    return np.ascontiguousarray(image).view(np.uint8)


def case_id(case):
    image, guide, mask, options, depth = case
    words = [image, guide or "self"] + (["mask"] if mask else []) + ["%s=%s" % item for item in options.items()]
    return " ".join(words + (["-d8"] if depth == "8" else []))


@pytest.fixture(scope="module")
def front_ends():
    binary, runner = os.environ.get("TARSEL_BINARY"), os.environ.get("TARSEL_API_RUNNER")
    if not binary or not runner:
        pytest.skip("TARSEL_BINARY or TARSEL_API_RUNNER names no program")
    return binary, runner


@pytest.mark.parametrize("case", CASES, ids=[case_id(case) for case in CASES])
def test_every_front_end_gives_the_same_bits(case, front_ends, tmp_path):
    binary, runner = front_ends
    image_name, guide_name, with_mask, options, depth = case
    options = dict(options)
    refused = options.pop("refused", False)
    arrays = images()
    image = arrays[image_name]
    guide = None if guide_name is None else arrays[guide_name]
    mask = arrays["mask"] if with_mask else None

    floating = image.dtype == np.float32
    suffix = ".pfm" if floating else ".png"
    files = {"image": tmp_path / ("image" + suffix)}
    (write_pfm if floating else write_png)(files["image"], image)
    if guide is not None:
        files["guide"] = tmp_path / "guide.png"
        write_png(files["guide"], guide)
    if mask is not None:
        files["mask"] = tmp_path / "mask.png"
        write_png(files["mask"], mask.astype(np.uint8) * 255)
    out_suffix = ".pfm" if floating else ".ppm" if image.ndim == 3 or depth == "8" else ".pgm"

    tool_out, api_out = tmp_path / ("tool" + out_suffix), tmp_path / ("api" + out_suffix)
    tool = [binary, "-i", str(files["image"]), "-o", str(tool_out)] + (["-d", "keep"] if depth == "keep" else [])
    api = [runner, "image=%s" % files["image"], "out=%s" % api_out]
    if guide is not None:
        tool += ["-f", str(files["guide"])]
        api.append("guide=%s" % files["guide"])
    if mask is not None:
        tool += ["-m", str(files["mask"])]
        api.append("mask=%s" % files["mask"])
    for key, value in options.items():
        tool += [TOOL_KEYS[key], spelled(value)]
        api.append("%s=%s" % (key, spelled(value)))
    python_options = {PYTHON_KEYS[key]: value for key, value in options.items()}

    def in_python():
        return tarsel.weighted_median_filter(image, guide, mask=mask, **python_options)

    def in_dask():
        dask_module = pytest.importorskip("tarsel.dask")
        return dask_module.weighted_median_filter(image, guide, mask=mask, stripes=3, **python_options).compute(
            scheduler="threads")

    tool_status, tool_text = run(tool)
    api_status, api_text = run(api)
    if refused:
        assert tool_status == 1 and "Invalid input." in tool_text and re.search(refused, tool_text), tool_text
        assert api_status == 1 and re.search(refused, api_text), api_text
        for call in (in_python, in_dask):
            with pytest.raises(ValueError, match=refused):
                call()
        return

    assert tool_status == 0, tool_text
    assert api_status == 0, api_text
    read = read_pfm if floating else read_pnm
    expected = in_python()
    if depth == "8" and image.ndim == 2:
        expected = np.repeat(expected[..., None], 3, axis=2)
    results = {"tool": read(tool_out), "C++ API": read(api_out), "dask": in_dask()}
    for name, result in results.items():
        assert result.shape == expected.shape and result.dtype == expected.dtype, name
        assert (bits(result) == bits(expected)).all(), "%s differs from Python in %d of %d samples" % (
            name, (bits(result) != bits(expected)).sum(), bits(expected).size)
    if options.get("radius") == 0 or options.get("passes") == 0:
        assert (bits(expected) == bits(image)).all()
    else:
        changed = ~((expected == image) | (np.isnan(expected) & np.isnan(image)))
        assert changed.mean() > 0.05
