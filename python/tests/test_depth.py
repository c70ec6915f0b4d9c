"""Depth maps: invalid pixels through mask= and invalid=, exact 16-bit levels,
int16 and float64 images."""
import contextlib
import io
import os
import subprocess

import numpy as np
import pytest

import tarsel
from imagefiles import read_pnm, scene, write_png

wmf = tarsel.weighted_median_filter


def disparity(rows, cols, seed, distinct=3000):
    """A 16-bit map with many distinct values in smooth slopes, and its guide."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    values = 1000 + 37 * x + 11 * y + rng.integers(0, distinct // 10, size=(rows, cols))
    values[:, cols // 2:] += 20000
    guide = scene(rows, cols, 0, seed=seed + 1)
    guide[:, cols // 2:] //= 2
    return values.astype(np.uint16), guide


def test_sixteen_bit_images_keep_every_value_by_default():
    image, guide = disparity(40, 50, seed=1)
    distinct = len(np.unique(image))
    assert distinct > 1000
    result = wmf(image, guide, radius=3)
    assert result.dtype == np.uint16
    assert set(np.unique(result).tolist()) <= set(np.unique(image).tolist())
    # The same as a float image with a level for every value.
    as_float = wmf(image.astype(np.float32), guide, radius=3, intensity_levels=distinct)
    np.testing.assert_array_equal(result, as_float.astype(np.uint16))
    # An explicit count still cuts into at most that many levels.
    coarse = wmf(image, guide, radius=3, intensity_levels=256)
    assert len(np.unique(coarse)) <= 256
    assert (coarse != result).any()


def test_int16_is_exact_like_uint16():
    image, guide = disparity(30, 36, seed=3)
    shifted = (image.astype(np.int32) - 21000).astype(np.int16)
    result = wmf(shifted, guide, radius=2)
    assert result.dtype == np.int16
    np.testing.assert_array_equal(result.astype(np.int32) + 21000, wmf(image, guide, radius=2))


def test_float64_goes_through_float32():
    guide = scene(30, 34, 0, seed=5)
    image = np.random.default_rng(6).normal(size=(30, 34, 2)) * 1000
    result = wmf(image, guide, radius=2, intensity_levels=64)
    assert result.dtype == np.float64 and result.shape == image.shape
    expected = wmf(image.astype(np.float32), guide, radius=2, intensity_levels=64)
    np.testing.assert_array_equal(result, expected.astype(np.float64))


def holes_and_guide(seed):
    image, guide = disparity(36, 40, seed=seed)
    rng = np.random.default_rng(seed + 7)
    image[rng.random(image.shape) < 0.3] = 0
    image[5:16, 8:20] = 0  # a hole wider than the windows of r = 2
    return image, guide


def test_invalid_zero_fills_holes_from_valid_pixels_only():
    image, guide = holes_and_guide(seed=9)
    result = wmf(image, guide, radius=2, invalid=0)
    np.testing.assert_array_equal(result, wmf(image, guide, radius=2, mask=image != 0))
    # Zeros never vote: every filled pixel holds a valid value, and only the
    # inside of the wide hole, where no window reaches a valid pixel, stays 0.
    assert set(np.unique(result[result != 0]).tolist()) <= set(np.unique(image[image != 0]).tolist())
    zeros = np.argwhere(result == 0)
    assert len(zeros) > 0
    assert all(7 <= y <= 13 and 10 <= x <= 17 for y, x in zeros)
    # A mask of ones and no mask are the same filter.
    ones = np.ones(image.shape, bool)
    np.testing.assert_array_equal(wmf(image, guide, radius=2, mask=ones), wmf(image, guide, radius=2))


def test_mask_and_invalid_together_need_both():
    image, guide = holes_and_guide(seed=11)
    extra = np.zeros(image.shape, np.uint8)
    extra[::3, ::2] = 0
    extra[1::3] = 255
    extra[2::3] = 1
    both = wmf(image, guide, radius=2, mask=extra, invalid=0)
    np.testing.assert_array_equal(both, wmf(image, guide, radius=2, mask=(extra != 0) & (image != 0)))


def test_nan_marks_nan_and_infinite_pixels_which_keep_their_value():
    guide = scene(30, 32, 0, seed=13)
    image = (scene(30, 32, 0, seed=14) / 4.0).astype(np.float32)
    holes = image.copy()
    holes[3:14, 4:16] = np.nan
    holes[8, 8] = np.inf
    holes[20, 25] = -np.inf
    result = wmf(holes, guide, radius=2, invalid=float("nan"))
    np.testing.assert_array_equal(result, wmf(holes, guide, radius=2, mask=np.isfinite(holes)))
    # The inside of the hole keeps NaN (and its one infinity) bit for bit.
    kept = ~np.isfinite(result)
    assert kept[7:10, 8:12].all()
    np.testing.assert_array_equal(result[kept], holes[kept])
    assert np.isfinite(result[20, 25])
    # Without invalid= a NaN is refused, as before.
    with pytest.raises(ValueError, match="NaN or infinite"):
        wmf(holes, guide, radius=2)


def test_a_pixel_is_invalid_only_when_every_channel_equals_the_value():
    guide = scene(20, 24, 0, seed=15)
    image = scene(20, 24, 2, seed=16)
    image[2:6, 3:9] = 7
    image[10:14, 3:9, 0] = 7  # one channel only: still valid
    mask = ~(image == 7).all(axis=2)
    np.testing.assert_array_equal(wmf(image, guide, radius=2, invalid=7),
                                  wmf(image, guide, radius=2, mask=mask))


IMAGE16, GUIDE16 = disparity(8, 9, seed=17)


@pytest.mark.parametrize("args, kwargs, error, words", [
    ((IMAGE16, GUIDE16), dict(mask=np.ones((8, 9), np.float32)), TypeError, "mask has dtype float32"),
    ((IMAGE16, GUIDE16), dict(mask=[[True] * 9] * 8), TypeError, "mask must be a numpy array"),
    ((IMAGE16, GUIDE16), dict(mask=np.ones((9, 8), bool)), ValueError, "mask has shape (9, 8)"),
    ((IMAGE16, GUIDE16), dict(mask=np.ones((8, 9, 1), bool)), ValueError, "mask has shape (8, 9, 1)"),
    ((IMAGE16, GUIDE16), dict(invalid="0"), TypeError, "invalid must be a number"),
    ((IMAGE16, GUIDE16), dict(invalid=True), TypeError, "invalid must be a number"),
    ((IMAGE16, GUIDE16), dict(invalid=-1), ValueError, "invalid value -1 cannot occur in 16-bit data"),
    ((IMAGE16, GUIDE16), dict(invalid=2.5), ValueError, "invalid value 2.5 cannot occur"),
    ((IMAGE16, GUIDE16), dict(invalid=float("nan")), ValueError, "invalid nan marks NaN"),
    ((IMAGE16.astype(np.float64) * 1e300, GUIDE16), {}, ValueError, "beyond the float32 range"),
    ((IMAGE16.astype(np.float32), GUIDE16), dict(invalid=1e39), ValueError, "invalid value 1e+39 cannot occur in 32-bit float"),
])
def test_errors_name_the_argument(args, kwargs, error, words):
    with pytest.raises(error) as caught:
        wmf(*args, **kwargs)
    assert words in str(caught.value)


@pytest.mark.parametrize("colour_guide", [False, True], ids=["grey guide", "colour guide"])
def test_invalid_zero_gives_the_tools_pixels(tmp_path, colour_guide):
    binary = os.environ.get("TARSEL_BINARY")
    if not binary:
        pytest.skip("TARSEL_BINARY names no tarsel tool")
    rng = np.random.default_rng(23)
    depth, grey = disparity(48, 64, seed=21)
    depth[rng.random(depth.shape) < 0.3] = 0
    photo = scene(48, 64, 3, seed=22) if colour_guide else grey
    write_png(tmp_path / "depth.png", depth)
    write_png(tmp_path / "photo.png", photo)
    output = tmp_path / "clean.pgm"
    completed = subprocess.run([binary, "-d", "keep", "-iv", "0", "-i", str(tmp_path / "depth.png"), "-f",
                                str(tmp_path / "photo.png"), "-r", "4", "-o", str(output)],
                               capture_output=True, text=True)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    # The file holds the photo's RGB array, as Python holds it.
    expected = wmf(depth, photo, radius=4, invalid=0)
    np.testing.assert_array_equal(read_pnm(output), expected)
    assert (expected == 0).sum() < (depth == 0).sum()


def holed_map(seed=3, rows=48, cols=60):
    """A 16-bit map with random holes and a block of holes wider than small windows."""
    image, guide = disparity(rows, cols, seed)
    rng = np.random.default_rng(seed)
    valid = rng.random((rows, cols)) > 0.4
    valid[10:30, 12:34] = False
    return image, guide, valid


def test_growing_fill_and_fill_only():
    image, guide, valid = holed_map()
    fixed = wmf(image, guide, radius=1, iterations=6, mask=valid, weight="off")
    grown = wmf(image, guide, radius=1, iterations=6, mask=valid, weight="off", grow=True)
    # A 20 x 22 hole at radius 1 keeps its middle under the fixed mask and
    # closes ring by ring in 10 passes of the growing fill (its middle lies 10
    # pixels from the nearest valid one).
    assert (fixed != grown).any()
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        wmf(image, guide, radius=1, iterations=50, mask=valid, weight="off", grow="all", verbose=True)
    assert "Filling holes: 10 of 50 passes" in text.getvalue()
    kept = wmf(image, guide, radius=2, iterations=3, mask=valid, fill_only=True, grow=True)
    np.testing.assert_array_equal(kept[valid], image[valid])
    assert (kept[~valid] != image[~valid]).any()


@pytest.mark.parametrize("kwargs, error, words", [
    ({"grow": 1}, TypeError, "grow must be a bool"),
    ({"grow": "always"}, ValueError, 'use False, True or "all"'),
    ({"fill_only": 1}, TypeError, "fill_only must be a bool"),
    ({"upsample": 0}, ValueError, "upsample is 0"),
    ({"upsample": 2}, ValueError, "need upsample 4"),
    ({"upsample": 4, "radius": 1}, ValueError, "use 2 or more"),
])
def test_fill_and_upsampling_refusals(kwargs, error, words):
    low = np.zeros((6, 7), np.uint16)
    guide = np.zeros((24, 28), np.uint8)
    with pytest.raises(error, match=words):
        wmf(low, guide, **{"radius": 3, **kwargs})


def test_upsampling_gives_the_guides_size_and_sample_values():
    image, guide = disparity(12, 15, seed=5)
    big = np.kron(guide, np.ones((3, 3), np.uint8))
    for channels in (None, 2):
        low = image if channels is None else np.stack([image, image // 2], axis=-1)
        out = wmf(low, big, radius=1, upsample=3)
        assert out.shape == (36, 45) + low.shape[2:]
        assert out.dtype == np.uint16
        assert set(np.unique(out).tolist()) <= set(np.unique(low).tolist())
    # At a sample's own position the window of radius 1 lies within its block,
    # so the sample comes back as it was.
    flat = np.kron((np.arange(12 * 15).reshape(12, 15) * 7 % 256).astype(np.uint8),
                   np.ones((3, 3), np.uint8))
    out = wmf(image, flat, radius=1, upsample=3, weight="l0", sigma=1)
    np.testing.assert_array_equal(out[1::3, 1::3], image)
