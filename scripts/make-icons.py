#!/usr/bin/env python3
"""Draws the application icon MAINICON: a parcel on a blue tile.

Writes packager/resources/MAINICON/<size>.png for 256, 48, 40, 32, 24, 20 and 16 pixels
(RGBA, 32 bits per pixel) and packager/resources/velmora.ico holding all of them, the
256-pixel image stored as PNG, the others as 32-bit DIBs. Output is byte-for-byte the same
on every run: no time stamps, fixed drawing, plain zlib at level 9.
"""
import os
import struct
import sys
import zlib

SIZES = [256, 48, 40, 32, 24, 20, 16]
SS = 4  # samples per pixel along each axis


def lerp(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def shade(x, y):
    """Colour (r, g, b, a) at unit-square point (x, y), y downwards."""
    if not in_round_rect(x, y, 0.03, 0.03, 0.97, 0.97, 0.18):
        return (0, 0, 0, 0)
    tile = lerp((66, 133, 230), (28, 72, 160), y)
    # Parcel: a lid band over a box, a tape strip down the middle.
    if 0.22 <= x <= 0.78 and 0.40 <= y <= 0.80:
        if 0.45 <= x <= 0.55:
            return (196, 132, 46, 255)
        return (242, 192, 104, 255)
    if 0.18 <= x <= 0.82 and 0.27 <= y <= 0.40:
        if 0.45 <= x <= 0.55:
            return (176, 116, 38, 255)
        return (222, 164, 72, 255)
    return tile + (255,)


def render(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = shade((px + (sx + 0.5) / SS) / size, (py + (sy + 0.5) / SS) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if acc[3]:
                rgb = [round(c / acc[3]) for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(alpha)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def dib(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for r in reversed(rows):  # bottom-up, BGRA
        for i in range(0, len(r), 4):
            pixels += bytes((r[i + 2], r[i + 1], r[i], r[i + 3]))
    mask_row = ((size + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_row * size)  # alpha decides; the mask stays clear


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packager", "resources")
    out_dir = os.path.join(root, "MAINICON")
    os.makedirs(out_dir, exist_ok=True)
    images = []
    for size in SIZES:
        rows = render(size)
        data = png(size, rows)
        with open(os.path.join(out_dir, f"{size}.png"), "wb") as f:
            f.write(data)
        images.append((size, data if size == 256 else dib(size, rows)))
    offset = 6 + 16 * len(images)
    ico = struct.pack("<HHH", 0, 1, len(images))
    for size, data in images:
        dim = 0 if size == 256 else size
        ico += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    ico += b"".join(data for _, data in images)
    with open(os.path.join(root, "velmora.ico"), "wb") as f:
        f.write(ico)
    return 0


if __name__ == "__main__":
    sys.exit(main())
