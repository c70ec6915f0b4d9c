"""Test images and the two file formats the tests exchange with the tool."""
import struct
import zlib

import numpy as np

def scene(rows, cols, channels, seed):
    """A uint8 test image with flat regions, sharp edges and noise: the filter
    has to keep the edges and remove the noise, so its weights matter."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    shape = (rows, cols) if channels == 0 else (rows, cols, channels)
    base = np.zeros(shape, dtype=np.int32)
    regions = [(x < cols // 3), (y > rows // 2) & (x >= cols // 3), (x - y) % 17 < 5]
    for region in regions:
        level = rng.integers(0, 256, size=None if channels == 0 else channels)
        base[region] = level
    noise = rng.integers(-30, 31, size=shape)
    salt = rng.random(shape[:2]) < 0.05
    image = np.clip(base + noise, 0, 255)
    image[salt] = 255
    return image.astype(np.uint8)


def write_png(path, image):
    """An 8- or 16-bit grey (H x W) or RGB (H x W x 3) PNG, rows unfiltered."""
    rows, cols = image.shape[:2]
    colour_type = 0 if image.ndim == 2 else 2
    depth = 16 if image.dtype == np.uint16 else 8
    big_endian = image.astype(">u2") if depth == 16 else image
    raw = b"".join(b"\x00" + big_endian[y].tobytes() for y in range(rows))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", cols, rows, depth, colour_type, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) +
                  chunk(b"IEND", b""))


def read_pnm(path):
    """A binary PGM (P5, H x W) or PPM (P6, H x W x 3, RGB), 8- or 16-bit."""
    with open(path, "rb") as source:
        data = source.read()
    fields = []
    position = 0
    while len(fields) < 4:
        while data[position:position + 1].isspace():
            position += 1
        if data[position:position + 1] == b"#":
            position = data.index(b"\n", position) + 1
            continue
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    assert fields[0] in (b"P5", b"P6") and fields[3] in (b"255", b"65535")
    cols, rows = int(fields[1]), int(fields[2])
    channels = 3 if fields[0] == b"P6" else 1
    dtype = np.dtype(">u2") if fields[3] == b"65535" else np.dtype(np.uint8)
    count = rows * cols * channels
    pixels = np.frombuffer(data[position + 1:position + 1 + count * dtype.itemsize], dtype=dtype)
    shape = (rows, cols, 3) if channels == 3 else (rows, cols)
    return pixels.reshape(shape).astype(dtype.newbyteorder("="))


def read_ppm(path):
    """A binary 8-bit PPM (P6) as an H x W x 3 RGB array."""
    image = read_pnm(path)
    assert image.ndim == 3 and image.dtype == np.uint8
    return image
