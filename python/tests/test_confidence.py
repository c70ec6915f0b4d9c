"""confidence=: uint8 maps as they are, float maps in [0, 1] rounded to 256
steps, and the refusals of what cannot be a confidence."""
import numpy as np
import pytest

import tarsel

wmf = tarsel.weighted_median_filter


def depth_scene(seed=3, rows=30, cols=34):
    rng = np.random.default_rng(seed)
    guide = rng.integers(0, 256, (rows, cols), dtype=np.uint8)
    image = (rng.integers(0, 4000, (rows, cols))).astype(np.uint16)
    confidence = rng.integers(0, 256, (rows, cols), dtype=np.uint8)
    confidence[confidence < 50] = 0
    return image, guide, confidence


def test_float_confidence_is_255_c_rounded_half_up():
    image, guide, confidence = depth_scene()
    steps = confidence.astype(np.float64) / 255.0
    halves = np.clip((confidence.astype(np.float64) - 0.5) / 255.0, 0.0, 1.0)
    for floats in (steps, np.clip(steps + 0.4 / 255.0, 0.0, 1.0), halves):
        for dtype in (np.float64, np.float32):
            given = floats.astype(dtype)
            # The value as given, in double: a float32 half may lie below it.
            rounded = np.floor(255.0 * given.astype(np.float64) + 0.5).astype(np.uint8)
            np.testing.assert_array_equal(wmf(image, guide, radius=2, confidence=rounded),
                                          wmf(image, guide, radius=2, confidence=given))
    # Exact halves round up: (k - 0.5) / 255 is the step k.
    assert np.floor(255.0 * halves + 0.5)[confidence > 0].tolist() == confidence[confidence > 0].tolist()


def test_zero_and_255_is_the_mask_and_other_values_weigh():
    image, guide, confidence = depth_scene(5)
    binary = np.where(confidence > 120, 255, 0).astype(np.uint8)
    for kwargs in ({}, {"weight": "off"}, {"grow": True, "iterations": 3}, {"fill_only": True}):
        np.testing.assert_array_equal(wmf(image, guide, radius=3, mask=binary > 0, **kwargs),
                                      wmf(image, guide, radius=3, confidence=binary, **kwargs))
        np.testing.assert_array_equal(wmf(image, guide, radius=3, mask=binary > 0, **kwargs),
                                      wmf(image, guide, radius=3, confidence=binary / 255.0, **kwargs))
    assert not np.array_equal(wmf(image, guide, radius=3, mask=confidence > 0),
                              wmf(image, guide, radius=3, confidence=confidence))


@pytest.mark.parametrize("confidence, error, words", [
    (np.full((30, 34), 1.5), ValueError, "[0, 1]"),
    (np.full((30, 34), -0.01), ValueError, "[0, 1]"),
    (np.full((30, 34), np.nan), ValueError, "NaN"),
    (np.ones((30, 34), dtype=bool), TypeError, "uint8"),
    (np.ones((30, 34), dtype=np.int32), TypeError, "uint8"),
    (np.ones((30, 33), dtype=np.uint8), ValueError, "shape"),
])
def test_refusals(confidence, error, words):
    image, guide, _ = depth_scene()
    with pytest.raises(error, match=words.replace("[", r"\[").replace("]", r"\]")):
        wmf(image, guide, radius=2, confidence=confidence)
