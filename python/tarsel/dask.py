"""One image too large for one machine: the filter on a dask.array, in stripes.

Each output column of a pass depends only on the input columns within radius of
it, over the whole height. So the image is cut into stripes of whole columns,
each stripe is filtered with radius x iterations columns of its neighbours on
either side (dask.array.map_overlap with boundary "none", overlap in columns
only), and the overlap is cut off again. What needs the whole image is computed
once, with Dask's reductions, before the stripes run: the colour clusters of a
colour guide, the intensity levels of uint16 and float channels, and the range
that the self-guide of a 16-bit or float image is stretched by.
"""
import math
import numbers

import dask
import dask.array as da
import numpy as np

from . import _core

# A colour's cell in the 64 x 64 x 64 grid that the colour guide is clustered on:
# the top six bits of each channel, first channel slowest.
_CELL_STEPS = 64


def _cell_numbers(guide):
    g = guide.astype(np.int32) >> 2
    return (g[..., 0] * _CELL_STEPS + g[..., 1]) * _CELL_STEPS + g[..., 2]


def _fused_multiply_add(values, a, b):
    """float32 values x a + b rounded once to float32, as OpenCV's fused
    multiply-add computes it (a and b float32 too).

    The product of two float32 values is exact in float64. Their sum with b is
    not, and rounding it to float64 and then to float32 may round twice the
    wrong way at a float32 tie; rounding to float64 by round-to-odd first (the
    float64 neighbour with an odd last bit wherever the sum is inexact) keeps
    the second rounding correct, since float64 has more than 24 + 1 bits.
    """
    product = values.astype(np.float64) * np.float64(a)
    b = np.float64(b)
    with np.errstate(invalid="ignore", over="ignore"):
        total = product + b
        # The exact error of the sum (Knuth's two-sum).
        b_part = total - product
        error = (product - (total - b_part)) + (b - b_part)
        inexact = np.isfinite(total) & (error != 0) & ((total.view(np.int64) & 1) == 0)
        total = np.where(inexact, np.nextafter(total, np.where(error > 0, np.inf, -np.inf)), total)
        return total.astype(np.float32)


def _stretch_block(block, lowest, highest):
    """One block of the guiding channels (float32) stretched to 8 bits as one
    call stretches them: cv::Mat::convertTo(CV_8U, scale, -lowest x scale).

    convertTo takes scale and shift as float32 and computes in float32 with a
    fused multiply-add where the processor has one (every x86-64 processor
    with AVX2, and AArch64); it rounds to the nearest integer, ties to even,
    and saturates, and a value whose integer overflows int32 (NaN and the
    infinities too) becomes 0.
    """
    value_range = highest - lowest
    scale = 255.0 / value_range if value_range > 0.0 and math.isfinite(value_range) else 0.0
    shift = -lowest * scale
    stretched = _fused_multiply_add(block, np.float32(scale), np.float32(shift))
    with np.errstate(invalid="ignore"):
        fits = stretched < np.float32(2.0 ** 31)
        return np.where(fits, np.clip(np.rint(stretched), 0, 255), 0).astype(np.uint8)


def _stretched_guide(guiding, valid):
    """The 8-bit guide of a 16-bit or float image that guides itself: its
    guiding channels stretched so that their lowest valid finite value becomes
    0 and their highest 255, found over the whole image first."""
    values = guiding.astype(np.float32)
    counted = da.isfinite(values) if valid is None else da.isfinite(values) & valid
    lowest, highest = dask.compute(da.where(counted, values, np.inf).min(),
                                   da.where(counted, values, -np.inf).max())
    if not np.isfinite(lowest):  # no valid finite value: every pixel becomes 0
        lowest = highest = 0.0
    return values.map_blocks(_stretch_block, float(lowest), float(highest), dtype=np.uint8)


def _stripe(image, guide, valid=None, votes=None, *, colour_levels, weights, levels, radius, iterations,
            dtype_out, grow=False, fill_only=False):
    """Filters one stripe (H x w x C image, H x w x 1 or 3 guide, H x w x 1
    validity, H x w x 1 multiplicities) with what the whole image decided, into
    an array of dtype_out."""
    if colour_levels is None:
        feature_index = np.ascontiguousarray(guide[..., 0], dtype=np.int32)
    else:
        feature_index = colour_levels[_cell_numbers(guide)]
    mask = None if valid is None else np.ascontiguousarray(valid[..., 0])
    confidence = None if votes is None else np.ascontiguousarray(votes[..., 0])
    result = np.empty(image.shape, dtype_out)
    for c in range(image.shape[2]):
        channel = image[..., c]
        if levels is None:
            index = channel.astype(np.int32)
            result[..., c] = _core.filter_levels(index, feature_index, weights, radius=radius,
                                                 iterations=iterations, mask=mask, grow=grow,
                                                 fill_only=fill_only, confidence=confidence)
            continue
        starts, values = levels[c]
        channel = channel.astype(np.float32)
        index = (np.searchsorted(starts, channel, side="right") - 1).astype(np.int32)
        # Invalid pixels take the level past the valid ones; one still there
        # after the passes had no valid neighbour of weight and keeps its value.
        kept = len(starts)
        if mask is not None:
            index[~mask] = kept
        filtered = _core.filter_levels(index, feature_index, weights, radius=radius, iterations=iterations,
                                       mask=mask, grow=grow, fill_only=fill_only, confidence=confidence)
        restored = values[np.minimum(filtered, max(kept - 1, 0))] if kept else channel
        result[..., c] = np.where(filtered == kept, channel, restored)
        if fill_only and mask is not None:
            # A level stands for its values by one of them: the pixels that
            # fill-only never writes take their own values back.
            result[..., c] = np.where(mask, channel, result[..., c])
    return result


def _channel_levels(values, counts, intensity_levels):
    """The levels of a channel from its sorted distinct values and their counts:
    (the first value of each level, the value each level stands for).

    Which values share a level depends on the distinct values alone, so the cut
    of them alone shows the grouping. The value a level stands for is its lower
    middle pixel, which the counts locate.
    """
    if len(values) == 0:  # no valid pixel
        return np.zeros(0, np.float32), np.zeros(0, np.float32)
    row = values.astype(np.float32)[None, :]
    grouped = _core.cut_levels(row, intensity_levels=intensity_levels)[0][0]
    first = np.flatnonzero(np.concatenate(([True], grouped[1:] != grouped[:-1])))
    ends = np.cumsum(counts)  # position after the last pixel of each distinct value
    begins = ends - counts
    last = np.concatenate((first[1:], [len(values)])) - 1
    middle = (begins[first] + ends[last] - 1) // 2
    represented = values[np.searchsorted(ends, middle, side="right")]
    return row[0][first], represented.astype(np.float32)


def _check_sums_fit(weights, levels, rows, cols, radius, weight, sigma, most_votes=1):
    """The refusals one call makes of a table whose float sums could overflow
    in the image's largest window, and of windows whose multiplicities (up to
    most_votes each) add up beyond the 32-bit counts: the stripes' windows are
    no larger and their multiplicities no higher, so the whole image decides."""
    largest = float(weights.max())
    side = 2.0 * radius + 1.0
    window = min(side, rows) * min(side, cols)
    bound = largest * 2.0 * window * most_votes * (1.0 + (weights.shape[0] + levels + 1.0) * 2.0 ** -23)
    top = float(np.finfo(np.float32).max)
    if bound >= top and most_votes > 1:
        raise ValueError('weight type "%s" with sigma %g gives weights up to %g, whose sums overflow a float in '
                         "windows of %.0f pixels times multiplicities up to %d: the largest weight x 2 x the pixels "
                         "of a window x the largest multiplicity must stay below %g"
                         % (weight, float(np.float32(sigma)), largest, window, most_votes, top))
    if bound >= top:
        raise ValueError('weight type "%s" with sigma %g gives weights up to %g, whose sums overflow a float in '
                         "windows of %.0f pixels: the largest weight x 2 x the pixels of a window must stay below "
                         "%g" % (weight, float(np.float32(sigma)), largest, window, top))
    # The engine clamps the radius to the larger side, where a window is the
    # whole image already.
    reach = 2 * min(radius, max(rows, cols)) + 1
    pixels = min(reach, rows) * min(reach, cols)
    if most_votes > 1 and pixels * most_votes >= 2 ** 30:
        raise ValueError("windows of %d pixels with multiplicities up to %d add up beyond 2^30: use a smaller "
                         "radius or smaller multiplicities" % (pixels, most_votes))


def _confidence_bytes(block):
    """Float confidences in [0, 1] as one call takes them: 255 c rounded half up,
    in float64. Values outside [0, 1] give any byte: they are refused before
    any stripe runs."""
    with np.errstate(invalid="ignore"):
        return np.floor(255.0 * block.astype(np.float64) + 0.5).astype(np.uint8)


def _present_confidences(confidence, valid):
    """How many valid pixels of a block hold each confidence 0..255."""
    return np.bincount(confidence[valid], minlength=256)


def _vote_divisor(counts):
    """The greatest common divisor of the confidences present at valid pixels,
    and the largest of them divided by it; a divisor of 0 where fewer than two
    values are present, which makes the confidence the plain mask."""
    present = [v for v in range(1, 256) if counts[v] > 0]
    if len(present) <= 1:
        return 0, 1
    divisor = 0
    for v in present:
        divisor = math.gcd(divisor, v)
    return divisor, present[-1] // divisor


def _distinct(block, valid=None):
    return np.unique(block if valid is None else block[valid[..., 0]], return_counts=True)


def _merge_distinct(*parts):
    values, where = np.unique(np.concatenate([v for v, _ in parts]), return_inverse=True)
    counts = np.bincount(where, weights=np.concatenate([c for _, c in parts]), minlength=len(values))
    return values, counts.astype(np.int64)


def _distinct_with_counts(array, valid=None, fan_in=8):
    """The sorted distinct values of a dask.array (where valid, when given)
    with their counts, as one delayed (values, counts): per block, then merged
    in a tree."""
    blocks = array.to_delayed().ravel()
    masks = [None] * len(blocks) if valid is None else valid.to_delayed().ravel()
    parts = [dask.delayed(_distinct)(block, mask) for block, mask in zip(blocks, masks)]
    while len(parts) > 1:
        parts = [dask.delayed(_merge_distinct)(*parts[i:i + fan_in]) for i in range(0, len(parts), fan_in)]
    return parts[0]


def _as_dask(array, name):
    if isinstance(array, da.Array):
        return array
    if isinstance(array, np.ndarray):
        return da.from_array(array, chunks=(-1,) + ("auto",) + (-1,) * (array.ndim - 2))
    raise TypeError(f"{name} must be a dask or numpy array, not {type(array).__name__}")


def _column_chunks(cols, chunks, stripes, depth):
    """Column widths for the stripes: the array's own chunks, or stripes equal
    ones, merged where a stripe is narrower than the overlap it lends."""
    if stripes is not None:
        widths = [cols * (s + 1) // stripes - cols * s // stripes for s in range(stripes)]
    else:
        widths = list(chunks)
    if depth == 0 or min(widths) >= depth:
        return tuple(widths)
    count = max(1, min(len(widths), cols // depth))
    return tuple(cols * (s + 1) // count - cols * s // count for s in range(count))


def weighted_median_filter(image, feature=None, *, radius=10, sigma=25.5, feature_levels=256,
                           intensity_levels=None, iterations=1, weight="exp", verbose=False, mask=None,
                           invalid=None, channel_order="rgb", grow=False, fill_only=False, upsample=1,
                           confidence=None, stripes=None):
    """Joint weighted median filter of a dask.array image, stripe by stripe.

    The arguments are those of tarsel.weighted_median_filter, and the result is
    the same bit for bit as one call of it on the whole image: a lazy dask.array
    with the shape, dtype and column chunks of the stripes, which
    .compute() (or dask.array.store / to_zarr for results that do not fit) turns
    into pixels.

    image, feature and mask are dask.arrays (or numpy arrays): the image H x W
    or H x W x C, the guide H x W (x 1 or 3), the mask H x W. They
    are cut into stripes of whole columns: the image's column chunks, or
    stripes equal stripes when given; chunks along the rows are joined, since
    a stripe needs the whole height. Each stripe is filtered with
    radius x iterations columns of overlap on either side, so a worker holds
    only its stripes with their overlap (and the working memory of one call on
    them). Stripes narrower than the overlap are merged.

    What the whole image decides is computed first, with Dask's reductions:
    - a uint16, int16 or float image without a feature guides itself through
      its values stretched to 8 bits, by the lowest and highest valid finite
      value of its guiding channels over the whole image;
    - a three-channel guide is grey when its channels are equal at every pixel;
      otherwise its occupied colour cells are gathered and clustered once, and
      each stripe takes its pixels' levels from those clusters;
    - uint16, int16 and float channels take their intensity levels from the
      whole channel (its valid pixels): its distinct values and their counts
      are gathered on the client (at most 65536 for 16-bit data; for float up
      to one per pixel, about 12 bytes each, which is the limit of this
      function for float data), and the levels are cut from them as one call
      would cut them.
    A float channel that holds both -0.0 and +0.0 may get the other sign of
    zero where a zero stands for its level.

    grow=True and fill_only act as in one call, with the same overlap: what a
    pass fills depends on the pixels within radius of it, as its value does.
    Two keys of one call are refused here: grow="all", whose count of passes
    depends on whether any hole of the whole image can still fill, which no
    stripe sees (one call with verbose=True says how many passes it ran; give
    that count with grow=True), and upsample, whose result is larger than the
    image, which map_overlap's stripes of the image's own size cannot hold.

    confidence (uint8, or float in [0, 1], H x W) votes as in one call: its
    zeros are invalid, and the other confidences are divided by their greatest
    common divisor over the valid pixels of the whole image, found with the
    other reductions, before each stripe takes them as multiplicities.

    verbose prints the stripes and levels found, on the caller's standard
    output; the passes themselves run quietly on the workers. Each worker
    filters on tarsel.get_num_threads() threads: with several workers per
    machine set it per worker (client.run(tarsel.set_num_threads, n)).
    """
    for name, value in (("radius", radius), ("iterations", iterations)):
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if stripes is not None and (isinstance(stripes, bool) or not isinstance(stripes, numbers.Integral)):
        raise TypeError(f"stripes must be an integer or None, not {type(stripes).__name__}")
    if isinstance(grow, str) and grow == "all":
        raise ValueError('grow="all" ends the passes once no hole of the whole image can fill, which no stripe '
                         "sees: give grow=True with the iterations that one call with verbose=True reports")
    if not (isinstance(upsample, numbers.Integral) and not isinstance(upsample, bool) and upsample == 1):
        if isinstance(upsample, bool) or not isinstance(upsample, numbers.Integral):
            raise TypeError(f"upsample must be an integer, not {type(upsample).__name__}")
        raise ValueError(f"upsample is {upsample}: tarsel.dask filters stripes of the image's own size, and an "
                         "upsampled result is larger; use tarsel.weighted_median_filter")
    image = _as_dask(image, "image")
    if image.ndim not in (2, 3) or 0 in image.shape:
        raise ValueError(f"image has shape {image.shape}: use H x W or H x W x C with pixels")
    rows, cols = image.shape[:2]
    image3 = image if image.ndim == 3 else image[..., None]
    channels = image3.shape[2]
    if stripes is not None and not 1 <= stripes <= cols:
        raise ValueError(f"stripes is {stripes}: use 1 to {cols}, the image's columns")

    if feature is None:
        guide = image3
    else:
        guide = _as_dask(feature, "feature")
        if guide.ndim == 2:
            guide = guide[..., None]
        if guide.ndim != 3 or guide.shape[2] not in (1, 3) or 0 in guide.shape:
            raise ValueError(f"feature has shape {guide.shape}: use H x W, H x W x 1 or H x W x 3")
    if mask is not None:
        mask = _as_dask(mask, "mask")
        if mask.shape != (rows, cols):
            raise ValueError(f"mask has shape {mask.shape} but image has shape {image.shape}: use an H x W mask "
                             "of the same height and width")
    # One call on a pixel of each checks every argument as the whole call would.
    probe = np.zeros((1, 1, channels), image.dtype)
    probe_guide = None if feature is None else np.zeros((1, 1) + guide.shape[2:], guide.dtype)
    probe_mask = None if mask is None else np.ones((1, 1), mask.dtype)
    if confidence is not None:
        confidence = _as_dask(confidence, "confidence")
        if confidence.shape != (rows, cols):
            raise ValueError(f"confidence has shape {confidence.shape} but image has shape {image.shape}: use an "
                             "H x W map of the same height and width")
    probe_confidence = None if confidence is None else np.ones((1, 1), confidence.dtype)
    # Its result has the dtype of one call, native byte order included.
    dtype = _core.weighted_median_filter(probe, probe_guide, radius=radius, sigma=sigma,
                                         feature_levels=feature_levels, intensity_levels=intensity_levels,
                                         iterations=iterations, weight=weight, verbose=False, mask=probe_mask,
                                         invalid=invalid, channel_order=channel_order, grow=grow,
                                         fill_only=fill_only, confidence=probe_confidence).dtype
    if feature is None:
        # The guiding channels of an image that guides itself: the first three, or the first.
        guide = image3[..., :3] if channels >= 3 else image3[..., :1]
    if guide.shape[2] == 3 and channel_order == "rgb":
        # Colour cells and clusters are worked out in OpenCV's order.
        guide = guide[..., ::-1]
    if radius == 0 or iterations <= 0:
        # No pass: every value as it was, as one call returns it.
        return image.astype(dtype)
    if guide.shape[:2] != (rows, cols):
        raise ValueError(f"feature has shape {feature.shape} but image has shape {image.shape}: both need the "
                         "same height and width")

    depth = max(0, min(radius * iterations, cols)) if iterations > 0 else 0
    widths = _column_chunks(cols, image3.chunks[1], stripes, depth)
    image3 = image3.rechunk((rows, widths, channels))
    guide = guide.rechunk((rows, widths, guide.shape[2]))

    # Valid pixels: the mask's, less those whose every channel is the invalid
    # value (NaN: any channel not finite), compared in the image's own dtype.
    valid = None if mask is None else (mask.rechunk((rows, widths)) != 0)[..., None]
    if invalid is not None:
        if invalid != invalid:
            hole = (~da.isfinite(image3)).any(axis=2, keepdims=True)
        else:
            hole = (image3 == image.dtype.type(invalid)).all(axis=2, keepdims=True)
        valid = ~hole if valid is None else valid & ~hole
    # A confidence of 0 is invalid too; the others are the valid pixels'
    # multiplicities, divided below by their divisor over the whole image.
    votes = outside = None
    if confidence is not None:
        confidence = confidence.rechunk((rows, widths))
        votes = confidence
        if votes.dtype.kind == "f":
            outside = ~((votes >= 0) & (votes <= 1))
            votes = votes.map_blocks(_confidence_bytes, dtype=np.uint8)
        votes = votes[..., None]
        valid = votes != 0 if valid is None else valid & (votes != 0)
    # The kind of data, whatever its byte order: a big-endian uint16 is 16-bit data.
    native = image.dtype.newbyteorder("=")
    if feature is None and native != np.uint8:
        guide = _stretched_guide(guide, valid)

    # Everything the whole image decides, in one pass of Dask over it.
    wanted = {}
    if guide.shape[2] == 3:
        wanted["colour"] = ((guide[..., 0] != guide[..., 1]) | (guide[..., 0] != guide[..., 2])).any()
        wanted["cells"] = da.unique(guide.map_blocks(_cell_numbers, drop_axis=2, dtype=np.int32))
    floating = native != np.uint8
    if valid is not None:
        wanted["all valid"] = valid.all()
    if floating:
        channel_data = [image3[..., c].astype(np.float32) for c in range(channels)]
        counted = [ch if valid is None else da.where(valid[..., 0], ch, 0) for ch in channel_data]
        wanted["finite"] = da.stack([da.isfinite(ch).all() for ch in counted]).all()
        if native == np.float64:
            wide = da.isfinite(image3) & ~da.isfinite(image3.astype(np.float32))
            wanted["too wide"] = (wide if valid is None else wide & valid).any()
        wanted["distinct"] = [_distinct_with_counts(ch, valid) for ch in channel_data]
    if votes is not None:
        if outside is not None:
            wanted["outside"] = outside.any()
        counts = [dask.delayed(_present_confidences)(c, v)
                  for c, v in zip(votes.to_delayed().ravel(), valid.to_delayed().ravel())]
        wanted["confidences"] = dask.delayed(sum)(counts)
    (found,) = dask.compute(wanted)
    if found.get("outside"):
        # The first in row order, as one call names it.
        y = int(np.argmax(outside.any(axis=1).compute()))
        row, bad = dask.compute(confidence[y], outside[y])
        first = row[np.argmax(bad)]
        raise ValueError(f"confidence holds {float(first)!r}: float confidences must lie in [0, 1] (NaN is none)")
    divisor, most_votes = (0, 1) if votes is None else _vote_divisor(found["confidences"])
    if divisor == 0:
        votes = None
    elif divisor > 1:
        votes = votes // np.uint8(divisor)
    if floating and not found["finite"]:
        raise ValueError("image holds a value that is NaN or infinite")
    if found.get("too wide"):
        raise ValueError("image holds a value beyond float32 range: float64 images are filtered as float32")
    any_invalid = valid is not None and not found["all valid"]

    colour_levels = None
    if found.get("colour"):
        cells = found["cells"]
        sample = np.stack([cells // (_CELL_STEPS * _CELL_STEPS), cells // _CELL_STEPS % _CELL_STEPS,
                           cells % _CELL_STEPS], axis=-1).astype(np.uint8)[None] * 4
        cell_levels, weights = _core.quantize_feature(sample, feature_levels=feature_levels, sigma=sigma,
                                                      weight=weight, channel_order="bgr")
        colour_levels = np.zeros(_CELL_STEPS ** 3, np.int32)
        colour_levels[cells] = cell_levels[0]
    else:
        _, weights = _core.quantize_feature(np.zeros((1, 1), np.uint8), sigma=sigma, weight=weight)
    # None: one level per distinct value of 16-bit data, 256 for float.
    if intensity_levels is None:
        intensity_levels = 65536 if native in (np.uint16, np.int16) else 256
    most_levels = min(intensity_levels, rows * cols) + (1 if any_invalid else 0) if floating else 256
    _check_sums_fit(weights, most_levels, rows, cols, radius, weight, sigma, most_votes)
    levels = None
    if floating:
        levels = [_channel_levels(values, counts, intensity_levels) for values, counts in found["distinct"]]

    if verbose:
        print(f"tarsel.dask: {len(widths)} stripes of {min(widths)} to {max(widths)} columns, {depth} columns of "
              f"overlap; {weights.shape[0]} feature levels" +
              ("" if levels is None else "; intensity levels " + ", ".join(str(len(s)) for s, _ in levels)),
              flush=True)

    arrays = [image3, guide] + ([] if valid is None else [valid]) + ([] if votes is None else [votes])
    result = da.map_overlap(_stripe, *arrays, depth={0: 0, 1: depth, 2: 0}, boundary="none", dtype=dtype,
                            trim=True, align_arrays=False, colour_levels=colour_levels, weights=weights,
                            levels=levels, radius=radius, iterations=iterations, dtype_out=dtype, grow=grow,
                            fill_only=fill_only)
    return result if image.ndim == 3 else result[..., 0]
