#!/usr/bin/env python3
"""Writes stub.ico: MAINICON of the installers, 16, 32 and 48 pixels, 16 colours each
(an arrow into a tray on a blue tile), kept tiny because every installer carries it."""
import struct
import sys

PALETTE = [(0, 0, 0), (0x1f, 0x5f, 0xbf), (0xff, 0xff, 0xff), (0x0f, 0x3f, 0x8f)] + [(0, 0, 0)] * 12


def pixel(size, x, y):
    """Palette index of a pixel, None when transparent; y counts from the top."""
    u, v = (x + 0.5) / size, (y + 0.5) / size
    r = 0.16  # corner radius of the tile
    cx, cy = min(max(u, r), 1 - r), min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return None
    if u < 0.06 or v < 0.06 or u > 0.94 or v > 0.94:
        return 3
    if 0.42 <= u <= 0.58 and 0.16 <= v <= 0.46:  # arrow shaft
        return 2
    if 0.46 < v <= 0.66 and abs(u - 0.5) <= (0.66 - v) * 1.1:  # arrow head
        return 2
    if 0.74 <= v <= 0.84 and 0.2 <= u <= 0.8:  # tray
        return 2
    if 0.6 <= v < 0.74 and (0.2 <= u <= 0.28 or 0.72 <= u <= 0.8):
        return 2
    return 1


def image(size):
    rows_xor, rows_and = [], []
    for y in reversed(range(size)):  # DIBs are stored bottom-up
        px = [pixel(size, x, y) for x in range(size)]
        xor = bytearray()
        for x in range(0, size, 2):
            xor.append(((px[x] or 0) << 4) | (px[x + 1] or 0))
        xor += b"\0" * (-len(xor) % 4)
        mask = bytearray((size + 31) // 32 * 4)
        for x, p in enumerate(px):
            if p is None:
                mask[x // 8] |= 0x80 >> (x % 8)
        rows_xor.append(bytes(xor))
        rows_and.append(bytes(mask))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    return header + palette + b"".join(rows_xor) + b"".join(rows_and)


def main(path):
    sizes = [16, 32, 48]
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "stub.ico")
