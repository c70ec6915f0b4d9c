"""tarsel.dask.weighted_median_filter against one call on the whole image."""
from fractions import Fraction

import numpy as np
import pytest

da = pytest.importorskip("dask.array")

import tarsel
import tarsel.dask
from imagefiles import scene


def large_scene(rows, cols, channels, seed):
    """A scene tiled to a large size, with noise of its own everywhere, so that
    no two stripes see the same pixels."""
    tile = scene(500, 700, channels, seed)
    reps = (-(-rows // 500), -(-cols // 700)) + ((1,) if channels else ())
    big = np.tile(tile, reps)[:rows, :cols].astype(np.int32)
    noise = np.random.default_rng(seed).integers(-6, 7, size=big.shape)
    return np.clip(big + noise, 0, 255).astype(np.uint8)


@pytest.fixture(scope="module")
def large_images():
    rows, cols = 3000, 4000
    grey = large_scene(rows, cols, 0, seed=3)
    colour = large_scene(rows, cols, 3, seed=4)
    depth = (grey.astype(np.uint16) * 211 + np.random.default_rng(5).integers(0, 3, size=grey.shape)).astype(
        np.uint16)
    return grey, colour, depth


# 4000 x 3000 in 8 stripes on three worker processes, two passes, so every
# stripe borrows 2 x radius columns from each neighbour.
@pytest.mark.parametrize("dtype, guide", [("uint8", "grey"), ("uint8", "colour"), ("uint16", "grey"),
                                          ("uint16", "colour")])
def test_large_image_in_stripes_equals_one_call(local_client, large_images, dtype, guide):
    grey, colour, depth = large_images
    image = grey if dtype == "uint8" else depth
    feature = None if (dtype, guide) == ("uint8", "grey") else (grey if guide == "grey" else colour)
    kwargs = dict(radius=4, iterations=2, feature_levels=64, sigma=30)
    if dtype == "uint16":
        kwargs["intensity_levels"] = 600
    expected = tarsel.weighted_median_filter(image, feature, **kwargs)

    lazy_image = da.from_array(image, chunks=(1000, 500))
    lazy_feature = None if feature is None else da.from_array(feature, chunks=(1000, 500) + feature.shape[2:])
    result = tarsel.dask.weighted_median_filter(lazy_image, lazy_feature, **kwargs)
    assert result.numblocks == (1, 8)
    computed = local_client.compute(result).result(timeout=240)
    assert computed.dtype == image.dtype
    np.testing.assert_array_equal(computed, expected)
    assert (computed != image).mean() > 0.05


@pytest.mark.parametrize("image_kind, feature_kind, kwargs, stripes", [
    ("grey", None, dict(radius=3), 5),
    ("rgb", None, dict(radius=2, feature_levels=9, weight="inv2"), 4),
    ("rgb", "grey", dict(radius=4, iterations=3, weight="l0", sigma=12), 3),
    ("float", "rgb", dict(radius=3, intensity_levels=40, iterations=2), 6),
    ("float", "grey", dict(radius=5, iterations=0), 2),
    ("uint16", "rgb", dict(radius=30, iterations=2), 6),  # overlap wider than a stripe
    ("grey", "grey", dict(radius=2, weight="off"), 64),  # one column a stripe before merging
])
def test_small_images_equal_one_call(image_kind, feature_kind, kwargs, stripes):
    rng = np.random.default_rng(7)
    images = {
        "grey": scene(40, 64, 0, seed=1),
        "rgb": scene(40, 64, 3, seed=2),
        "float": (rng.random((40, 64, 2)) * 9).round(2).astype(np.float32),
        "uint16": (scene(40, 64, 0, seed=3).astype(np.uint16) * 257),
    }
    image = images[image_kind]
    feature = None if feature_kind is None else images[feature_kind]
    expected = tarsel.weighted_median_filter(image, feature, **kwargs)
    result = tarsel.dask.weighted_median_filter(image, feature, stripes=stripes, **kwargs)
    np.testing.assert_array_equal(result.compute(scheduler="threads"), expected)


def test_colour_guide_whose_cells_all_have_equal_coordinates():
    # Every colour here is off the grey axis, but its cell (the top six bits of
    # each channel) lies on it. The guide is still a colour guide.
    rng = np.random.default_rng(8)
    base = rng.integers(0, 64, size=(30, 48)) * 4
    guide = np.stack([base, base + 1, base + 2], axis=-1).astype(np.uint8)
    image = scene(30, 48, 0, seed=9)
    expected = tarsel.weighted_median_filter(image, guide, radius=3, feature_levels=5)
    result = tarsel.dask.weighted_median_filter(image, guide, radius=3, feature_levels=5, stripes=4)
    np.testing.assert_array_equal(result.compute(scheduler="threads"), expected)
    assert (expected != tarsel.weighted_median_filter(image, guide[..., 0], radius=3)).any()


def test_level_values_count_every_pixel():
    # Most pixels hold the low value of a wide level: one call represents the
    # level by its lower middle pixel, which only the counts find.
    image = np.full((20, 30), 1.0, np.float32)
    image[:, :3] = 1.5
    image[0, 0] = 100.0
    expected = tarsel.weighted_median_filter(image, np.zeros(image.shape, np.uint8), radius=1, intensity_levels=2)
    result = tarsel.dask.weighted_median_filter(da.from_array(image, chunks=(5, 7)), np.zeros(image.shape, np.uint8),
                                                radius=1, intensity_levels=2)
    np.testing.assert_array_equal(result.compute(scheduler="threads"), expected)
    assert set(np.unique(expected)) == {1.0}


@pytest.mark.parametrize("args, kwargs, error, words", [
    ((np.zeros((4, 5), np.int64),), {}, TypeError, "dtype int64"),
    ((np.zeros((4, 5), np.uint8), np.zeros((4, 6), np.uint8)), {}, ValueError, "same height and width"),
    ((np.zeros((4, 5), np.uint8), np.zeros((4, 5, 2), np.uint8)), {}, ValueError, "H x W x 3"),
    ((np.zeros((4, 5), np.uint8),), dict(weight="gauss"), ValueError, "weight"),
    ((np.zeros((4, 5), np.uint8),), dict(radius=-1), ValueError, "radius"),
    ((np.zeros((4, 5), np.uint8),), dict(radius=1.5), TypeError, "radius"),
    ((np.zeros((4, 5), np.uint8),), dict(stripes=9), ValueError, "stripes"),
    (([[1, 2]],), {}, TypeError, "dask or numpy array"),
    # Weights that fit a window of one pixel overflow in the image's windows.
    ((np.zeros((6, 7), np.uint8),), dict(weight="inv1", sigma=1e-38, radius=2), ValueError, "overflow a float"),
    ((np.full((4, 5), np.nan, np.float32), np.zeros((4, 5), np.uint8)), {}, ValueError, "NaN"),
])
def test_errors_name_the_argument(args, kwargs, error, words):
    with pytest.raises(error, match=words):
        tarsel.dask.weighted_median_filter(*args, **kwargs)


def depth_map(dtype, seed):
    """A 16-bit-like depth map with many distinct values, 30 % holes (0, or NaN
    for float) and one hole wider than any window here."""
    rng = np.random.default_rng(seed)
    base = scene(50, 72, 0, seed=seed).astype(np.float64) * 53 + rng.integers(0, 40, size=(50, 72))
    holes = rng.random(base.shape) < 0.3
    holes[10:30, 20:45] = True
    if dtype in ("float32", "float64"):
        depth = (base / 7).astype(dtype)
        depth[holes] = np.nan
    else:
        depth = (base - (10000 if dtype == "int16" else 0)).astype(dtype)
        depth[holes] = 0
    return depth, ~holes


@pytest.mark.parametrize("dtype, guide_kind, kwargs", [
    ("uint8", "rgb", dict(invalid=0, radius=3)),
    ("uint16", "grey", dict(invalid=0, radius=4, iterations=2)),  # exact levels: one per distinct value
    ("uint16", "rgb", dict(radius=3, intensity_levels=300, mask=True)),
    ("int16", "grey", dict(radius=3, invalid=0, mask=True)),
    ("float32", "rgb", dict(invalid=float("nan"), radius=3, iterations=2)),
    ("float64", "grey", dict(mask=True, radius=2, intensity_levels=1000)),
])
def test_depth_maps_with_holes_equal_one_call(dtype, guide_kind, kwargs):
    image, holes_free = depth_map(dtype if dtype != "uint8" else "uint16", seed=21)
    if dtype == "uint8":
        image = (image >> 8).astype(np.uint8)
    guide = scene(50, 72, 3 if guide_kind == "rgb" else 0, seed=22)
    if kwargs.get("mask") is True:
        kwargs = dict(kwargs, mask=holes_free | (np.arange(72) % 5 == 0))
        if "invalid" not in kwargs and image.dtype.kind == "f":
            image = np.nan_to_num(image, nan=-1.0)
    expected = tarsel.weighted_median_filter(image, guide, **kwargs)
    result = tarsel.dask.weighted_median_filter(da.from_array(image, chunks=(25, 9)), guide, stripes=6, **kwargs)
    computed = result.compute(scheduler="threads")
    assert computed.dtype == image.dtype
    np.testing.assert_array_equal(computed, expected)


def self_guided_map(dtype, channels, seed):
    """A depth map of channels channels, each spread differently, with holes
    (NaN, or 0 for integers) where the first channel has them."""
    planes = []
    for c in range(channels):
        plane, valid = depth_map("float32" if dtype.startswith("float") else "uint16", seed + c)
        if c == 0:
            holes = ~valid
        planes.append(plane * (c + 1) if dtype.startswith("float") else plane // (c + 1))
    image = np.stack(planes, axis=-1).astype(dtype)
    image[holes] = np.nan if dtype.startswith("float") else 0
    return image[..., 0] if channels == 1 else image, ~holes


# No feature: the image guides itself through its guiding channels stretched
# to 8 bits by the range of the whole image, which no stripe sees alone.
@pytest.mark.parametrize("dtype, channels, kwargs", [
    ("uint16", 1, dict(invalid=0, radius=4, iterations=2)),
    ("int16", 1, dict(invalid=0, radius=3, mask=True)),
    ("float32", 1, dict(invalid=float("nan"), radius=3, intensity_levels=500)),
    ("float32", 2, dict(invalid=float("nan"), radius=2, mask=True)),  # the first channel guides
    ("float32", 3, dict(invalid=float("nan"), radius=3, feature_levels=20)),
    ("float32", 3, dict(invalid=float("nan"), radius=3, feature_levels=20, channel_order="bgr")),
    ("float64", 4, dict(invalid=float("nan"), radius=2, weight="inv1")),  # the first three guide
])
def test_self_guided_depth_maps_equal_one_call(dtype, channels, kwargs):
    image, valid = self_guided_map(dtype, channels, seed=31)
    if kwargs.get("mask") is True:
        kwargs = dict(kwargs, mask=valid | (np.arange(72) % 7 == 0))
    expected = tarsel.weighted_median_filter(image, **kwargs)
    result = tarsel.dask.weighted_median_filter(da.from_array(image, chunks=(20, 15) + image.shape[2:]), stripes=5,
                                                **kwargs)
    np.testing.assert_array_equal(result.compute(scheduler="threads"), expected)
    assert (expected[valid] != image[valid]).mean() > 0.2


def test_self_guide_without_a_valid_value():
    # Nothing valid sets the range, so every pixel guides as 0 and keeps its value.
    image = np.full((6, 9), np.nan, np.float32)
    image[2, 3] = 5.0
    result = tarsel.dask.weighted_median_filter(image, radius=1, mask=np.zeros((6, 9), bool), stripes=3)
    np.testing.assert_array_equal(result.compute(scheduler="threads"),
                                  tarsel.weighted_median_filter(image, radius=1, mask=np.zeros((6, 9), bool)))


def near_ties(lowest, highest, count, rng):
    """count float32 values that the stretch from lowest..highest takes to
    within 2^-18 of a half-integer: there one call's float32 fused
    multiply-add and a float64 or unfused float32 computation round to
    different integers."""
    scale = 255.0 / (float(highest) - float(lowest))
    shift = -float(lowest) * scale
    exact_scale, exact_shift = Fraction(float(np.float32(scale))), Fraction(float(np.float32(shift)))
    near = []
    for level in range(255):
        value = np.float32((level + 0.5 - shift) / scale)
        for direction in (np.float32(np.inf), np.float32(-np.inf)):
            candidate = value
            for _ in range(12):
                if abs(Fraction(float(candidate)) * exact_scale + exact_shift - Fraction(2 * level + 1, 2)) < \
                        Fraction(1, 2 ** 18):
                    near.append(candidate)
                candidate = np.nextafter(candidate, direction)
    return rng.choice(np.unique(np.array(near, np.float32)), size=count)


# The first channel guides (stretched) and the second carries labels: with l0
# weights of sigma 0.5 only pixels of the same guide level vote for each other,
# so a guide level rounded the other way changes the labels' medians.
@pytest.mark.parametrize("dtype", ["float32", "uint16"])
def test_stretch_rounds_as_one_call_at_ties(dtype):
    rng = np.random.default_rng(3)
    rows, cols = 24, 40
    if dtype == "float32":
        lowest, highest = np.float32(-3.7), np.float32(1000.3)
        values = near_ties(lowest, highest, rows * cols, rng).reshape(rows, cols)
    else:
        # A scale of 1/4: every value 4k + 2 above the lowest is an exact tie,
        # which goes to the even level.
        lowest, highest = 100, 1120
        values = (lowest + 4 * rng.choice([40, 41, 90], size=(rows, cols)) +
                  rng.integers(1, 4, size=(rows, cols))).astype(np.uint16)
    values[0, 0], values[-1, -1] = lowest, highest
    image = np.stack([values, rng.integers(0, 50, size=values.shape).astype(values.dtype)], axis=-1)
    kwargs = dict(radius=1, weight="l0", sigma=0.5)
    expected = tarsel.weighted_median_filter(image, **kwargs)
    result = tarsel.dask.weighted_median_filter(image, stripes=3, **kwargs)
    np.testing.assert_array_equal(result.compute(scheduler="threads"), expected)


# The guide's channels in either order, as the one call takes them: an RGB
# guide and its BGR copy guide alike, and the order is not ignored.
def test_channel_order_of_a_colour_guide():
    image = scene(30, 48, 0, seed=41)
    guide = scene(30, 48, 3, seed=42)
    kwargs = dict(radius=3, feature_levels=6)
    results = {}
    for order, feature in (("rgb", guide), ("bgr", guide[..., ::-1])):
        expected = tarsel.weighted_median_filter(image, feature, channel_order=order, **kwargs)
        result = tarsel.dask.weighted_median_filter(image, feature, channel_order=order, stripes=4, **kwargs)
        results[order] = result.compute(scheduler="threads")
        np.testing.assert_array_equal(results[order], expected)
    np.testing.assert_array_equal(results["bgr"], results["rgb"])
    unordered = tarsel.dask.weighted_median_filter(image, guide, channel_order="bgr", stripes=4, **kwargs)
    assert (unordered.compute(scheduler="threads") != results["rgb"]).any()


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("grow, fill_only", [(True, False), (False, True), (True, True)])
def test_growing_fill_and_fill_only_equal_one_call(dtype, grow, fill_only):
    rng = np.random.default_rng(11)
    image = (rng.random((40, 70)) * 200).astype(dtype)
    guide = scene(40, 70, 0, seed=12)
    mask = rng.random((40, 70)) > 0.7
    kwargs = dict(radius=2, iterations=3, mask=mask, grow=grow, fill_only=fill_only)
    expected = tarsel.weighted_median_filter(image, guide, **kwargs)
    result = tarsel.dask.weighted_median_filter(image, guide, stripes=4, **kwargs).compute()
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("kwargs, words", [
    ({"grow": "all"}, "grow=True with the iterations"),
    ({"upsample": 2}, "an upsampled result is larger"),
])
def test_keys_that_need_the_whole_image_are_refused(kwargs, words):
    image = np.zeros((8, 8), np.uint8)
    with pytest.raises(ValueError, match=words):
        tarsel.dask.weighted_median_filter(image, image, **kwargs)


# Data in a byte order of its own is the same data: the result has the dtype
# one call gives (native order), its levels are those of its kind (all 65536
# of 16-bit data), and its pixels are one call's.
@pytest.mark.parametrize("dtype", [">f4", ">u2", ">i2", ">f8", "<u2"])
@pytest.mark.parametrize("radius", [2, 0])
def test_any_byte_order_gives_what_one_call_gives(dtype, radius):
    rng = np.random.default_rng(11)
    image = rng.integers(0, 3000, size=(30, 40)).astype(dtype)  # more values than 256 levels
    feature = scene(30, 40, 0, seed=12)
    expected = tarsel.weighted_median_filter(image, feature, radius=radius)
    result = tarsel.dask.weighted_median_filter(image, feature, radius=radius, stripes=3)
    assert result.dtype == expected.dtype and result.dtype.isnative
    computed = result.compute(scheduler="threads")
    assert computed.dtype == expected.dtype
    np.testing.assert_array_equal(computed, expected)


def confidence_map(rows, cols, seed, step):
    """Confidences in multiples of step (0 a hole), with the left third in
    multiples of 2 x step only, so that a stripe there alone has a larger common
    divisor than the whole image."""
    rng = np.random.default_rng(seed)
    confidence = (rng.integers(0, 255 // step + 1, size=(rows, cols)) * step).astype(np.uint8)
    left = confidence[:, :cols // 3]
    left[...] = left // (2 * step) * (2 * step)
    confidence[rng.random((rows, cols)) < 0.2] = 0
    return confidence


# The divisor comes from the whole image: it decides how much a filled pixel
# votes (once, as the divisor) against the measured ones, so a stripe dividing
# by its own would fill its holes otherwise.
@pytest.mark.parametrize("dtype, step, kwargs", [
    (np.uint8, 1, dict(radius=3)),
    (np.uint16, 17, dict(radius=2, iterations=3, grow=True)),
    (np.uint16, 5, dict(radius=3, iterations=2, grow=True, fill_only=True, invalid=0)),
    (np.float32, 15, dict(radius=2, iterations=2, grow=True, intensity_levels=50)),
    (np.float32, 3, dict(radius=3, mask=True)),
])
def test_confidence_equals_one_call(dtype, step, kwargs):
    rng = np.random.default_rng(41)
    image = (rng.random((40, 72)) * 3000).astype(dtype)
    image[rng.random(image.shape) < 0.1] = 0
    guide = scene(40, 72, 0, seed=42)
    confidence = confidence_map(40, 72, 43, step)
    if kwargs.get("mask") is True:
        kwargs = dict(kwargs, mask=np.tile(np.arange(72) % 6 != 0, (40, 1)))
    expected = tarsel.weighted_median_filter(image, guide, confidence=confidence, **kwargs)
    result = tarsel.dask.weighted_median_filter(da.from_array(image, chunks=(20, 12)), guide,
                                                confidence=da.from_array(confidence, chunks=(20, 12)), stripes=6,
                                                **kwargs)
    np.testing.assert_array_equal(result.compute(scheduler="threads"), expected)
    plain = tarsel.weighted_median_filter(image, guide, mask=(confidence > 0) & kwargs.get("mask", True), **{
        k: v for k, v in kwargs.items() if k != "mask"})
    assert (plain != expected).any()


def test_float_confidence_and_one_value_equal_one_call():
    image = scene(30, 50, 0, seed=44)
    guide = scene(30, 50, 0, seed=45)
    confidence = confidence_map(30, 50, 46, 1)
    floats = confidence / 255.0
    for given in (floats, floats.astype(np.float32), np.where(confidence > 0, 0.2, 0.0)):
        kwargs = dict(radius=2, iterations=2, grow=True, confidence=given)
        expected = tarsel.weighted_median_filter(image, guide, **kwargs)
        result = tarsel.dask.weighted_median_filter(image, guide, stripes=5, **kwargs)
        np.testing.assert_array_equal(result.compute(scheduler="threads"), expected)


@pytest.mark.parametrize("confidence, kwargs, error, words", [
    (np.full((6, 7), 1.5), {}, ValueError, r"holds 1.5: float confidences must lie in \[0, 1\]"),
    (np.full((6, 7), np.nan), {}, ValueError, r"holds nan"),
    (np.ones((6, 7), np.int32), {}, TypeError, "uint8"),
    (np.ones((6, 8), np.uint8), {}, ValueError, "confidence has shape"),
    # Weights that fit the windows overflow once a vote counts 255 times.
    (np.array([[1] * 7] + [[255] * 7] * 5, np.uint8), dict(weight="inv1", sigma=1e-36, radius=2), ValueError,
     "times multiplicities up to 255"),
])
def test_confidence_refusals(confidence, kwargs, error, words):
    image = np.zeros((6, 7), np.uint8)
    with pytest.raises(error, match=words):
        tarsel.weighted_median_filter(image, confidence=confidence, **kwargs)
    with pytest.raises(error, match=words):
        tarsel.dask.weighted_median_filter(image, confidence=confidence, stripes=3, **kwargs)


def test_multiplicities_beyond_the_counts_are_refused_before_any_stripe_runs():
    # 2053 x 2053 windows of votes up to 255 add up beyond 2^30; no stripe's
    # window is that large.
    image = np.zeros((2053, 2053), np.uint8)
    confidence = np.full(image.shape, 255, np.uint8)
    confidence[0, 0] = 1
    with pytest.raises(ValueError, match="beyond 2\\^30") as one:
        tarsel.weighted_median_filter(image, confidence=confidence, radius=1100, weight="off")
    with pytest.raises(ValueError, match="beyond 2\\^30") as striped:
        tarsel.dask.weighted_median_filter(image, confidence=confidence, radius=1100, weight="off", stripes=4)
    assert str(striped.value) == str(one.value)
