"""The package's Python layer: integer dtypes beyond 16 bits, keyword errors,
thread counts, and the signatures that help() and the stubs show."""
import ast
import inspect
import os
import typing

import numpy as np
import pytest

import tarsel
from imagefiles import scene

wmf = tarsel.weighted_median_filter

GUIDE = scene(24, 30, 0, seed=31)


def depth(low, high, seed):
    """A map with holes (zeros where 0 is in range) and both ends of its range."""
    rng = np.random.default_rng(seed)
    values = rng.integers(low, high + 1, size=GUIDE.shape, dtype=np.int64)
    values[GUIDE > 180] = high
    values[:3, :4] = low
    if low <= 0 <= high:
        values[rng.random(GUIDE.shape) < 0.2] = 0
    return values


UNSIGNED = depth(0, 65535, seed=32)
SIGNED = depth(-32768, 32767, seed=33)


# PIL gives 16-bit PNGs as int32: every wide integer dtype whose values fit 16
# bits gives, value for value, the result of the 16-bit array.
@pytest.mark.parametrize("dtype", [np.int32, np.uint32, np.int64, np.uint64, ">i4", ">u8"])
@pytest.mark.parametrize("values, narrow", [(UNSIGNED, np.uint16), (SIGNED, np.int16)],
                         ids=["0..65535", "-32768..32767"])
@pytest.mark.parametrize("kwargs", [dict(radius=3), dict(radius=2, invalid=0, iterations=2),
                                    dict(radius=2, mask=GUIDE > 40)], ids=["plain", "invalid", "mask"])
def test_wide_integers_are_filtered_as_sixteen_bit_data(dtype, values, narrow, kwargs):
    dtype = np.dtype(dtype)
    if dtype.kind == "u" and values.min() < 0:
        pytest.skip("an unsigned dtype holds no negative value")
    expected = wmf(values.astype(narrow), GUIDE, **kwargs)
    result = wmf(values.astype(dtype), GUIDE, **kwargs)
    assert result.dtype == dtype.newbyteorder("=") and result.shape == values.shape
    np.testing.assert_array_equal(result, expected)
    assert (result != values).any()


def test_wide_integer_colour_channels_and_views():
    image = np.stack([UNSIGNED, UNSIGNED // 3, 65535 - UNSIGNED], axis=2)
    wide = np.asfortranarray(image.astype(np.int64))[::2, 1:]
    result = wmf(wide, GUIDE[::2, 1:], radius=2)
    np.testing.assert_array_equal(result, wmf(image[::2, 1:].astype(np.uint16), GUIDE[::2, 1:], radius=2))


@pytest.mark.parametrize("image, kwargs, words", [
    (UNSIGNED.astype(np.int32) + 1, {}, "image holds values from 1 to 65536: int32 images"),
    (SIGNED.astype(np.int32) - 1, {}, "image holds values from -32769 to 32766"),
    # Each end fits one 16-bit type, but no 16-bit type holds both.
    (np.where(GUIDE > 100, 40000, -1).astype(np.int64), {}, "values from -1 to 40000: int64 images"),
    (np.full(GUIDE.shape, 2 ** 32 - 1, np.uint32), {}, "values from 4294967295 to 4294967295"),
    # A hole marker outside 16 bits is a value like any other.
    (np.where(UNSIGNED == 0, -1, UNSIGNED).astype(np.int32), dict(invalid=-1),
     "within 0..65535 or -32768..32767 (invalid pixels too: give them a value within the range)"),
])
def test_values_beyond_sixteen_bits_are_refused_with_the_ranges(image, kwargs, words):
    with pytest.raises(ValueError) as caught:
        wmf(image, GUIDE, **kwargs)
    assert words in str(caught.value)


# invalid= compares in the image's dtype: a value that dtype holds but 16 bits
# do not matches no pixel; one the dtype cannot hold is refused as for every
# other dtype.
@pytest.mark.parametrize("dtype, invalid, marks", [
    (np.int32, 0, 0), (np.int32, 0.0, 0), (np.int64, np.int16(0), 0), (np.uint32, np.float64(0), 0),
    (np.int32, -1, None), (np.int32, 70000, None), (np.int64, 2 ** 40, None), (np.uint64, 2 ** 63, None),
])
def test_invalid_is_compared_in_the_images_dtype(dtype, invalid, marks):
    image = UNSIGNED.astype(dtype)
    expected = wmf(UNSIGNED.astype(np.uint16), GUIDE, radius=2, invalid=marks)
    np.testing.assert_array_equal(wmf(image, GUIDE, radius=2, invalid=invalid), expected)


@pytest.mark.parametrize("dtype, invalid, error, words", [
    (np.int32, 2 ** 31, ValueError, "invalid is 2147483648, which no int32 pixel can hold"),
    (np.uint32, -1, ValueError, "invalid is -1, which no uint32 pixel can hold"),
    (np.int64, 2 ** 63, ValueError, "invalid is 9223372036854775808, which no int64 pixel"),
    (np.int32, 2.5, ValueError, "invalid is 2.5, which no int32 pixel can hold"),
    (np.int32, float("inf"), ValueError, "invalid is inf, which no int32 pixel can hold"),
    (np.int32, float("nan"), ValueError, "invalid is nan, which no int32 pixel can hold: nan marks NaN"),
    (np.int32, "0", TypeError, "invalid must be a number or None, not str"),
    (np.int32, True, TypeError, "invalid must be a number or None, not bool"),
])
def test_invalid_values_no_pixel_of_the_dtype_holds_are_refused(dtype, invalid, error, words):
    with pytest.raises(error) as caught:
        wmf(UNSIGNED.astype(dtype), GUIDE, invalid=invalid)
    assert words in str(caught.value)


def test_wide_integer_shapes_are_checked_as_for_every_dtype():
    with pytest.raises(ValueError, match=r"image has shape \(0, 9\)"):
        wmf(np.zeros((0, 9), np.int32), np.zeros((0, 9), np.uint8))
    with pytest.raises(ValueError, match=r"image has shape \(9,\)"):
        wmf(np.zeros(9, np.int64))


IMAGE = GUIDE.astype(np.uint16)
INDEX, WEIGHTS = tarsel.quantize_feature(GUIDE)
LEVELS = GUIDE.astype(np.int32)


# Python itself names the keyword, and the message holds no array.
@pytest.mark.parametrize("call, words", [
    (lambda: wmf(IMAGE, GUIDE, radus=3), "unexpected keyword argument 'radus'"),
    (lambda: wmf(IMAGE, GUIDE, Radius=3), "unexpected keyword argument 'Radius'"),
    (lambda: wmf(IMAGE, GUIDE, 3), "takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: wmf(image=IMAGE, guide=GUIDE), "unexpected keyword argument 'guide'"),
    (lambda: tarsel.quantize_feature(GUIDE, levels=8), "unexpected keyword argument 'levels'"),
    (lambda: tarsel.quantize_feature(GUIDE, 8), "takes 1 positional argument but 2 were given"),
    (lambda: tarsel.filter_levels(LEVELS, INDEX, WEIGHTS, radiuss=2), "unexpected keyword argument 'radiuss'"),
    (lambda: tarsel.filter_levels(LEVELS, INDEX, WEIGHTS, 2), "takes 3 positional arguments but 4 were given"),
])
def test_a_wrong_keyword_is_named_without_the_arrays(call, words):
    with pytest.raises(TypeError) as caught:
        call()
    message = str(caught.value)
    assert words in message
    assert len(message) < 120 and "array" not in message and "[" not in message


PUBLIC = ["weighted_median_filter", "quantize_feature", "filter_levels", "set_num_threads", "get_num_threads"]


def stub_signatures(path):
    """Name -> (parameter names and kinds, default texts) of the functions of a .pyi."""
    tree = ast.parse(open(path).read())
    signatures = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            arguments = node.args
            positional = arguments.posonlyargs + arguments.args
            names = [(a.arg, "positional") for a in positional] + [(a.arg, "keyword") for a in arguments.kwonlyargs]
            defaults = [ast.literal_eval(d) for d in arguments.defaults]
            defaults += [None if d is None else ast.literal_eval(d) for d in arguments.kw_defaults]
            signatures[node.name] = (names, defaults)
    return signatures


def runtime_signature(function):
    names, defaults = [], []
    for parameter in inspect.signature(function).parameters.values():
        keyword = parameter.kind is inspect.Parameter.KEYWORD_ONLY
        names.append((parameter.name, "keyword" if keyword else "positional"))
        if parameter.default is not inspect.Parameter.empty:
            defaults.append(parameter.default)
    return names, defaults


def test_the_stub_of_the_core_describes_the_package_functions():
    stubs = stub_signatures(os.path.join(os.path.dirname(tarsel.__file__), "_core.pyi"))
    assert set(stubs) == {name for name in dir(tarsel._core) if callable(getattr(tarsel._core, name))
                          and not name.startswith("_")}
    for name in PUBLIC:
        assert stubs[name] == runtime_signature(getattr(tarsel, name)), name
    assert os.path.isfile(os.path.join(os.path.dirname(tarsel.__file__), "py.typed"))


def test_help_shows_the_real_signature_types_and_doc():
    parameters = inspect.signature(wmf).parameters
    assert [p.name for p in parameters.values() if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD] == \
        ["image", "feature"]
    assert parameters["channel_order"].default == "rgb"
    hints = typing.get_type_hints(wmf)
    assert hints["channel_order"] == typing.Literal["rgb", "bgr"]
    assert typing.get_args(hints["weight"]) == ("exp", "l0", "inv1", "inv2", "cos", "jac", "off")
    for name in PUBLIC:
        function = getattr(tarsel, name)
        typing.get_type_hints(function)
        assert function.__doc__ and "--\n" not in function.__doc__, name
    assert wmf.__doc__.startswith("Joint weighted median filter.")
    assert "int32, uint32, int64 and uint64 images are filtered as 16-bit data" in wmf.__doc__


@pytest.fixture
def threads():
    previous = tarsel.get_num_threads()
    yield
    tarsel.set_num_threads(previous)


def cores():
    return len(os.sched_getaffinity(0))


@pytest.mark.parametrize("wanted, reported", [
    (0, lambda: 1), (1, lambda: 1), (2, lambda: min(2, cores())), (10 ** 6, cores), (2 ** 70, cores),
    (-1, cores), (-(2 ** 70), cores), (np.int64(0), lambda: 1),
])
def test_thread_counts_read_back_as_they_run(threads, wanted, reported):
    tarsel.set_num_threads(wanted)
    assert tarsel.get_num_threads() == reported()


def test_one_thread_and_every_core_give_the_same_bits(threads):
    image = scene(40, 50, 3, seed=34)
    tarsel.set_num_threads(0)
    alone = wmf(image, radius=4)
    tarsel.set_num_threads(10 ** 6)
    np.testing.assert_array_equal(wmf(image, radius=4), alone)
