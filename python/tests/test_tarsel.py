import decimal
import fractions
import io
import subprocess
import sys
import threading

import numpy as np
import pytest

import tarsel
from imagefiles import scene

wmf = tarsel.weighted_median_filter


def rgb_to_bgr(image):
    return np.ascontiguousarray(image[..., ::-1])


# The tool sees RGB files as BGR, so the module gets the BGR arrays; a grey
# file loads as three equal channels.
@pytest.mark.parametrize("input_channels, feature_channels, options, kwargs", [
    (0, None, [], {}),
    (0, None, ["-r", 3, "-si", 10, "-w", "l0", "-t", 2], dict(radius=3, sigma=10, weight="l0", iterations=2)),
    (3, None, ["-r", 4, "-nF", 12, "-w", "inv2"], dict(radius=4, feature_levels=12, weight="inv2")),
    (3, 0, ["-r", 2, "-w", "jac"], dict(radius=2, weight="jac")),
    (0, 3, ["-r", 5, "-nF", 20, "-si", 40], dict(radius=5, feature_levels=20, sigma=40)),
])
def test_agrees_with_the_tool(run_tool, input_channels, feature_channels, options, kwargs):
    image = scene(31, 44, input_channels, seed=1)
    feature = None if feature_channels is None else scene(31, 44, feature_channels, seed=2)
    expected = run_tool(image, feature, options)

    # Colour arrays are RGB by default, as the files hold them, so the same
    # arrays give the tool's result; arrays in OpenCV's order say so.
    image3 = image if image.ndim == 3 else np.repeat(image[..., None], 3, axis=2)
    guide = feature
    result = wmf(image3, guide, **kwargs)
    np.testing.assert_array_equal(result, expected)
    bgr_guide = feature if feature is None or feature.ndim == 2 else rgb_to_bgr(feature)
    in_bgr = wmf(rgb_to_bgr(image3), bgr_guide, channel_order="bgr", **kwargs)
    np.testing.assert_array_equal(rgb_to_bgr(in_bgr), expected)
    assert (result != image3).any()
    if image.ndim == 2:
        np.testing.assert_array_equal(wmf(image, guide, **kwargs), expected[..., 0])


def test_grey_shapes_and_equal_channels_agree():
    grey = scene(25, 30, 0, seed=3)
    expected = wmf(grey, radius=3)
    assert expected.shape == grey.shape and expected.dtype == np.uint8

    column = wmf(grey[..., None], radius=3)
    assert column.shape == (25, 30, 1)
    np.testing.assert_array_equal(column[..., 0], expected)

    # Three equal channels make a grey guide, so every channel is the grey result.
    three = np.repeat(grey[..., None], 3, axis=2)
    np.testing.assert_array_equal(wmf(three, radius=3), np.repeat(expected[..., None], 3, axis=2))
    np.testing.assert_array_equal(wmf(grey, three, radius=3), expected)
    np.testing.assert_array_equal(wmf(grey, grey[..., None], radius=3), expected)


def test_three_unequal_channels_are_a_colour_guide():
    grey = scene(25, 30, 0, seed=4)
    nearly = np.repeat(grey[..., None], 3, axis=2)
    nearly[0, 0, 1] ^= 1
    options = dict(radius=3, feature_levels=4)
    assert (wmf(grey, nearly, **options) != wmf(grey, grey, **options)).any()


def test_channels_are_filtered_alone_with_the_same_guide():
    guide = scene(20, 26, 3, seed=5)
    image = scene(20, 26, 5, seed=6)
    result = wmf(image, guide, radius=2, feature_levels=8)
    assert result.shape == image.shape
    for c in range(image.shape[2]):
        np.testing.assert_array_equal(result[..., c], wmf(image[..., c], guide, radius=2, feature_levels=8))


# Float and 16-bit images whose distinct values fit the levels are filtered on
# exactly those values, so they agree with the byte image they were made from.
@pytest.mark.parametrize("dtype, scale", [(np.float32, 1.0), (np.float32, 0.01), (np.uint16, 257)])
def test_float_road_keeps_values_that_fit_the_levels(dtype, scale):
    image = scene(24, 28, 2, seed=7)
    guide = scene(24, 28, 0, seed=8)
    expected = wmf(image, guide, radius=3, sigma=15)
    scaled = (image.astype(np.float64) * scale).astype(dtype)
    result = wmf(scaled, guide, radius=3, sigma=15, intensity_levels=256)
    assert result.dtype == dtype and result.shape == image.shape
    np.testing.assert_array_equal(result, (expected.astype(np.float64) * scale).astype(dtype))


def test_uint16_keeps_every_16_bit_value():
    rng = np.random.default_rng(9)
    values = np.array([0, 1, 255, 256, 4097, 40000, 65534, 65535], dtype=np.uint16)
    image = values[rng.integers(0, len(values), size=(18, 21))]
    guide = scene(18, 21, 0, seed=10)
    result = wmf(image, guide, radius=2, intensity_levels=len(values))
    assert result.dtype == np.uint16
    assert set(np.unique(result)) <= set(values.tolist())
    np.testing.assert_array_equal(result, wmf(image.astype(np.float32), guide, radius=2,
                                              intensity_levels=len(values)).astype(np.uint16))
    assert (result != image).any()


def test_result_is_a_new_array_and_the_inputs_stay_unchanged():
    image = scene(12, 15, 3, seed=11)
    before = image.copy()
    for result in (wmf(image, radius=0), wmf(image, iterations=0)):
        np.testing.assert_array_equal(result, image)
        assert not np.shares_memory(result, image)
    wmf(image, radius=4)
    np.testing.assert_array_equal(image, before)


BASE = scene(40, 36, 3, seed=12)
FLOAT_BASE = (scene(40, 36, 3, seed=13) / 7.0).astype(np.float32)


@pytest.mark.parametrize("make_view", [
    lambda a: a[::2, ::3],
    lambda a: a[3:30, 5:20],
    lambda a: a[::-1, ::-1],
    lambda a: np.asfortranarray(a),
    lambda a: a.transpose(1, 0, 2),
    lambda a: a[..., 1],
    lambda a: a[..., ::-1],
    lambda a: a.astype(a.dtype.newbyteorder(">")),
], ids=["step", "crop", "reversed", "fortran", "transposed", "channel", "channel-step", "big-endian"])
@pytest.mark.parametrize("base", [BASE, FLOAT_BASE], ids=["uint8", "float32"])
def test_views_give_the_result_of_their_copy(make_view, base):
    view = make_view(base)
    guide_view = make_view(BASE)
    copy = np.ascontiguousarray(view).astype(view.dtype.newbyteorder("="))
    guide_copy = np.ascontiguousarray(guide_view).astype(np.uint8)
    options = dict(radius=3, feature_levels=10)
    np.testing.assert_array_equal(wmf(view, guide_view, **options), wmf(copy, guide_copy, **options))


def test_concurrent_calls_match_sequential_ones():
    images = [scene(60, 70, 3, seed=20 + k) for k in range(4)]
    expected = [wmf(image, radius=4, feature_levels=16) for image in images]
    results = [None] * len(images)

    def work(k):
        results[k] = wmf(images[k], radius=4, feature_levels=16)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(images))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result, want in zip(results, expected):
        np.testing.assert_array_equal(result, want)


def test_verbose_prints_the_pass_lines_and_quiet_prints_nothing(capfd):
    image = scene(10, 12, 3, seed=14)
    wmf(image, radius=1, iterations=2)
    assert capfd.readouterr().out == ""
    wmf(image, radius=1, iterations=2, verbose=True)
    lines = capfd.readouterr().out.splitlines()
    assert [line.split(" (")[0] for line in lines[:6]] == ["Filtering channel %d ... " % c for c in (1, 1, 2, 2, 3, 3)]
    assert lines[6] == "" and lines[7].startswith("Overall: ")


def test_verbose_writes_through_sys_stdout(monkeypatch):
    # A notebook replaces sys.stdout; the pass lines must reach it, not the
    # process's file descriptor 1.
    written = io.StringIO()
    monkeypatch.setattr(sys, "stdout", written)
    wmf(scene(10, 12, 0, seed=14), radius=1, verbose=True)
    assert written.getvalue().startswith("Filtering channel 1 ... ")
    assert "\nOverall: " in written.getvalue()


def test_threads_can_be_set_and_read():
    previous = tarsel.get_num_threads()
    try:
        tarsel.set_num_threads(3)
        assert tarsel.get_num_threads() == 3
        image = scene(20, 20, 3, seed=15)
        expected = wmf(image, radius=2)
        tarsel.set_num_threads(1)
        np.testing.assert_array_equal(wmf(image, radius=2), expected)
    finally:
        tarsel.set_num_threads(previous)


def test_help_explains_every_argument():
    doc = tarsel.weighted_median_filter.__doc__
    for name in ["image", "feature", "radius", "sigma", "feature_levels", "intensity_levels", "iterations",
                 "weight", "verbose", "mask", "invalid", "channel_order"]:
        assert "\n  " + name + " " in doc, name


GREY = scene(8, 9, 0, seed=16)
COLOUR = scene(8, 9, 3, seed=17)
FLOAT = GREY.astype(np.float32)


@pytest.mark.parametrize("args, kwargs, error, words", [
    ((GREY.tolist(),), {}, TypeError, "image must be a numpy array"),
    ((GREY.astype(np.int8),), {}, TypeError, "image has dtype int8"),
    ((GREY.astype(np.float16),), {}, TypeError, "image has dtype float16"),
    ((GREY.astype(bool),), {}, TypeError, "image has dtype bool"),
    ((GREY, GREY.astype(np.uint16)), {}, TypeError, "feature has dtype uint16"),
    ((GREY, "guide"), {}, TypeError, "feature must be a numpy array"),
    ((GREY[0],), {}, ValueError, "image has shape (9,)"),
    ((COLOUR[..., None],), {}, ValueError, "image has shape (8, 9, 3, 1)"),
    ((GREY[:0],), {}, ValueError, "image has shape (0, 9)"),
    ((COLOUR[..., :0], GREY), {}, ValueError, "image has shape (8, 9, 0)"),
    ((np.zeros((4, 4, 513), np.uint8), GREY[:4, :4]), {}, ValueError, "image has shape (4, 4, 513)"),
    ((GREY, COLOUR[..., :2]), {}, ValueError, "feature has shape (8, 9, 2)"),
    ((GREY, GREY[:7]), {}, ValueError, "feature has shape (7, 9)"),
    ((GREY, GREY.T), {}, ValueError, "feature has shape (9, 8)"),
    ((GREY, GREY[..., None, None]), {}, ValueError, "feature has shape (8, 9, 1, 1)"),
    ((GREY,), dict(radius=-1), ValueError, "radius is -1"),
    ((GREY,), dict(radius=1.5), TypeError, "radius must be an integer"),
    ((GREY,), dict(radius=True), TypeError, "radius must be an integer"),
    ((GREY,), dict(sigma="25"), TypeError, "sigma must be a number"),
    ((GREY,), dict(sigma=float("nan")), ValueError, "sigma is nan"),
    ((GREY,), dict(sigma=1e39), ValueError, "sigma is 1e+39"),
    ((GREY,), dict(sigma=0), ValueError, "sigma 0"),
    ((GREY,), dict(weight="inv1", sigma=-2), ValueError, "sigma -2"),
    ((GREY,), dict(weight="EXP"), ValueError, 'weight type "EXP" is unknown'),
    ((GREY,), dict(weight=3), TypeError, "weight must be a str"),
    ((GREY,), dict(feature_levels=0), ValueError, "feature_levels is 0"),
    ((GREY,), dict(feature_levels=2 ** 31), ValueError, "feature_levels is 2147483648"),
    ((FLOAT, GREY), dict(intensity_levels=0), ValueError, "intensity_levels is 0"),
    ((FLOAT, GREY), dict(intensity_levels=-2 ** 70), ValueError, "intensity_levels is"),
    ((GREY,), dict(iterations="2"), TypeError, "iterations must be an integer"),
    ((GREY,), dict(iterations=2 ** 31), ValueError, "iterations is 2147483648: use a 32-bit integer"),
    ((GREY,), dict(iterations=2 ** 64), ValueError, "iterations is 18446744073709551616"),
    ((GREY,), dict(iterations=-(2 ** 31) - 1), ValueError, "iterations is -2147483649"),
    ((GREY,), dict(iterations=-(2 ** 70)), ValueError, "iterations is -"),
    # A NUL byte in the name is shown, not taken for the end of the message.
    ((GREY,), dict(weight="ex\0p"), ValueError, 'weight type "ex\\x00p" is unknown: use one of exp'),
    ((COLOUR,), dict(channel_order="RGB"), ValueError, "channel_order is 'RGB'"),
    ((COLOUR,), dict(channel_order=None), TypeError, "channel_order must be a str"),
    ((GREY,), dict(verbose=1), TypeError, "verbose must be a bool"),
    ((np.where(GREY > 100, np.inf, 1).astype(np.float32), GREY), {}, ValueError, "NaN or infinite"),
])
def test_errors_name_the_argument(args, kwargs, error, words):
    with pytest.raises(error) as caught:
        wmf(*args, **kwargs)
    assert words in str(caught.value)


@pytest.mark.parametrize("value", [2.0, "2", True, None])
def test_thread_count_errors(value):
    with pytest.raises(TypeError, match="^n must be an integer"):
        tarsel.set_num_threads(value)


def test_extreme_counts_that_mean_the_same_filter_are_accepted():
    np.testing.assert_array_equal(wmf(GREY, radius=2 ** 70), wmf(GREY, radius=100))
    np.testing.assert_array_equal(wmf(GREY, iterations=-(2 ** 31)), GREY)
    np.testing.assert_array_equal(wmf(GREY, radius=np.int64(2)), wmf(GREY, radius=2))
    np.testing.assert_array_equal(wmf(GREY, sigma=np.float32(12.5)), wmf(GREY, sigma=12.5))


def test_quantize_feature_shows_a_nul_byte_in_the_weight_name():
    with pytest.raises(ValueError, match=r'weight type "ex\\x00p" is unknown: use one of exp'):
        tarsel.quantize_feature(GREY, weight="ex\0p")


@pytest.mark.parametrize("iterations", [2 ** 31, -(2 ** 31) - 1, 2 ** 64])
def test_filter_levels_refuses_pass_counts_beyond_32_bits(iterations):
    levels = GREY.astype(np.int32)
    index, weights = tarsel.quantize_feature(GREY)
    with pytest.raises(ValueError, match="iterations is"):
        tarsel.filter_levels(levels, index, weights, iterations=iterations)


# The three functions read their shared arguments through the same checks:
# a sigma refused by one is refused by the others with the same words, and
# one taken by one is taken by all.
SIGMA_FUNCTIONS = {
    "weighted_median_filter": lambda sigma: wmf(GREY, sigma=sigma),
    "quantize_feature": lambda sigma: tarsel.quantize_feature(GREY, sigma=sigma)[1],
}


@pytest.mark.parametrize("function", SIGMA_FUNCTIONS)
@pytest.mark.parametrize("sigma, error, words", [
    ("25", TypeError, "sigma must be a number, not str"),
    (True, TypeError, "sigma must be a number, not bool"),
    (None, TypeError, "sigma must be a number, not NoneType"),
    (fractions.Fraction(51, 2), TypeError, "sigma must be a number, not Fraction"),
    (decimal.Decimal("25.5"), TypeError, "sigma must be a number, not Decimal"),
    (float("nan"), ValueError, "sigma is nan"),
    (1e39, ValueError, "sigma is 1e+39: use a finite number within float32 range"),
    (-np.inf, ValueError, "sigma is -inf"),
])
def test_sigma_is_checked_alike_everywhere(function, sigma, error, words):
    with pytest.raises(error) as caught:
        SIGMA_FUNCTIONS[function](sigma)
    assert words in str(caught.value)


@pytest.mark.parametrize("function", SIGMA_FUNCTIONS)
def test_numpy_numbers_are_sigmas_everywhere(function):
    call = SIGMA_FUNCTIONS[function]
    for given, plain in [(np.float32(12.5), 12.5), (np.float16(12.5), 12.5), (np.int64(12), 12.0)]:
        np.testing.assert_array_equal(call(given), call(plain))


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(radius=-1), ValueError, "radius is -1: use 0 or more"),
    (dict(radius=2.0), TypeError, "radius must be an integer, not float"),
    (dict(iterations=2 ** 31), ValueError, "iterations is 2147483648: use a 32-bit integer"),
    (dict(mask=np.ones((8, 8), bool)), ValueError,
     "mask has shape (8, 8) but levels has shape (8, 9): use an H x W mask of the same height and width"),
    (dict(mask=np.ones((8, 9), np.int32)), TypeError, "mask has dtype int32: use bool or uint8"),
    (dict(mask=[[1]]), TypeError, "mask must be a numpy array, not list"),
])
def test_filter_levels_names_the_argument(kwargs, error, words):
    index, weights = tarsel.quantize_feature(GREY)
    with pytest.raises(error) as caught:
        tarsel.filter_levels(GREY.astype(np.int32), index, weights, **kwargs)
    assert words in str(caught.value)


def test_quantize_feature_refuses_level_counts_beyond_32_bits():
    with pytest.raises(ValueError, match=r"feature_levels is >= 2\*\*63: use 1 to 2147483647"):
        tarsel.quantize_feature(COLOUR, feature_levels=2 ** 70)
    with pytest.raises(ValueError, match="feature_levels is 0: use 1 to"):
        tarsel.quantize_feature(COLOUR, feature_levels=0)


# Ctrl-C during a call that would run for minutes: KeyboardInterrupt arrives
# within a fraction of a second, the interpreter goes on working, and repeated
# interruptions leave no memory behind. Run in a child process, so that a
# signal that missed its call cannot end the test session.
INTERRUPTED_CALLS = r"""
import os, signal, sys, threading, time
import numpy as np
import tarsel

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

rng = np.random.default_rng(5)
image = (rng.random((600, 700, 3)) * 255).astype(np.uint8)
grey = image[..., 1].copy()
# Few colours, so that the clustering, which cannot stop halfway, is short.
colours = (rng.integers(0, 6, (600, 700, 1)) * np.array([40, 20, 30])).astype(np.uint8)
levels = image[..., 0].astype(np.int32)
index, weights = tarsel.quantize_feature(grey)
calls = [
    lambda: tarsel.weighted_median_filter(image, grey, radius=20, iterations=100000),
    lambda: tarsel.weighted_median_filter(image, colours, radius=20, iterations=100000),
    lambda: tarsel.weighted_median_filter(grey, radius=20, weight="off", iterations=100000),
    lambda: tarsel.weighted_median_filter(image.astype(np.float32), grey, radius=20, iterations=100000),
    lambda: tarsel.filter_levels(levels, index, weights, radius=20, iterations=100000),
]
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

latencies, memory = [], []
for round in range(5):
    for call in calls:
        timer = threading.Timer(0.3, interrupt)
        timer.start()
        try:
            call()
            print("a call ran to its end")
            sys.exit(1)
        except KeyboardInterrupt:
            latencies.append(time.monotonic() - sent[-1])
        timer.join()
    memory.append(resident())
small = tarsel.weighted_median_filter(image[:30, :40], radius=2)
assert small.shape == (30, 40, 3)
# The first round warms up the allocator and OpenCV's threads.
latencies.sort()
print(latencies[len(latencies) // 2], latencies[-1], memory[-1] - memory[1])
"""


def test_ctrl_c_stops_a_long_call_soon_and_leaves_the_interpreter_usable():
    import os
    import subprocess
    import sys

    # With an arena a thread, glibc's heap grows by 1 to 2 MB a round of calls
    # for a dozen rounds as its arenas settle (8.7 MB over the four rounds
    # measured, once), with or without a leak; two arenas keep that below 3 MB,
    # where a leaked image a call would still add about 20 MB.
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_CALLS], capture_output=True, text=True,
                           timeout=120, env={**os.environ, "MALLOC_ARENA_MAX": "2"})
    assert child.returncode == 0, child.stdout + child.stderr
    typical, slowest, growth = (float(word) for word in child.stdout.split())
    # The calls would take hours. A typical interrupt comes within a fraction
    # of a second; the slowest one is given room for a heavily loaded machine.
    assert typical < 1.0, f"KeyboardInterrupt came typically {typical:.2f} s after the signal"
    assert slowest < 10.0, f"KeyboardInterrupt came {slowest:.2f} s after the signal"
    # A call holds images of 1.3 MB and more, so a leak would show.
    assert growth < 8e6, f"resident memory grew by {growth / 1e6:.1f} MB over 20 interrupted calls"


# Under a limit on the address space, OpenCV's pool used to abort the process
# (status 134, "pthread_create has failed") when it started one thread per
# core. The tool and the module now start only the threads that have room, so
# a run ends with its result, or fails with one clean line, never by a signal.
ADDRESS_LIMITS_KB = [450000, 600000, 800000]

LIMITED_MODULE_RUN = r"""
import numpy as np
import tarsel
rng = np.random.default_rng(1)
image = (rng.random((300, 400, 3)) * 255).astype(np.uint8)
np.save("grey.npy", tarsel.weighted_median_filter(image, image[..., 1].copy(), radius=5))
np.save("colour.npy", tarsel.weighted_median_filter(image[:120, :160].copy(), radius=3, feature_levels=16))
"""


def limited(kilobytes):
    import resource

    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (kilobytes * 1024, resource.RLIM_INFINITY))

    return apply


@pytest.mark.parametrize("kilobytes", ADDRESS_LIMITS_KB)
def test_module_under_an_address_space_limit_starts_the_threads_that_fit(tmp_path, kilobytes):
    import subprocess
    import sys

    child = subprocess.run([sys.executable, "-c", LIMITED_MODULE_RUN], cwd=tmp_path, capture_output=True,
                           text=True, preexec_fn=limited(kilobytes), timeout=120)
    assert child.returncode == 0, f"status {child.returncode}: {child.stderr[-2000:]}"
    rng = np.random.default_rng(1)
    image = (rng.random((300, 400, 3)) * 255).astype(np.uint8)
    np.testing.assert_array_equal(np.load(tmp_path / "grey.npy"),
                                  wmf(image, image[..., 1].copy(), radius=5))
    np.testing.assert_array_equal(np.load(tmp_path / "colour.npy"),
                                  wmf(image[:120, :160].copy(), radius=3, feature_levels=16))


@pytest.mark.parametrize("kilobytes", ADDRESS_LIMITS_KB)
def test_tool_under_an_address_space_limit_starts_the_threads_that_fit(tmp_path, kilobytes):
    import os
    import subprocess

    from imagefiles import read_ppm, write_png

    binary = os.environ.get("TARSEL_BINARY")
    if not binary:
        pytest.skip("TARSEL_BINARY names no tarsel tool")
    image = scene(300, 400, 3, seed=9)
    write_png(tmp_path / "in.png", image)
    results = {}
    for name, limit in (("limited", limited(kilobytes)), ("free", None)):
        run = subprocess.run([binary, "-i", "in.png", "-r", "5", "-o", name + ".ppm"], cwd=tmp_path,
                             capture_output=True, text=True, preexec_fn=limit, timeout=120)
        assert run.returncode == 0, f"{name}: status {run.returncode}: {run.stderr[-2000:]}"
        results[name] = read_ppm(tmp_path / (name + ".ppm"))
    np.testing.assert_array_equal(results["limited"], results["free"])


# A copy of an argument that cannot be made (here 1 TiB each, from views that
# repeat one byte) raises numpy's MemoryError; it once ended the interpreter.
@pytest.mark.parametrize("arguments", [
    "huge",
    "huge, huge",
    "huge, mask=huge",
    "np.zeros((8, 9), np.uint8), mask=np.lib.stride_tricks.as_strided(np.ones(1, bool), (8, 9), (0, 0))",
])
def test_copies_that_cannot_be_made_raise(arguments):
    script = (
        "import numpy as np, tarsel\n"
        "huge = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), (2**20, 2**20), (0, 0))\n"
        "try:\n"
        f"    tarsel.weighted_median_filter({arguments}, radius=0)\n"
        "    print('filtered')\n"
        "except MemoryError as error:\n"
        "    print('MemoryError', error)\n")
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    expected = "filtered" if arguments.startswith("np.zeros") else "MemoryError"
    assert child.stdout.startswith(expected), child.stdout
