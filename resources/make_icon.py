#!/usr/bin/env python3
"""Writes the built-in window icon: one 32 x 32, 16-colour image in the
classic BMP-in-ICO form (766 bytes). Run it again only to change the pixels;
the build embeds the checked-in result (resources/builtin_icon.ico)."""
import struct
import sys

SIZE = 32
# 16-entry palette, (r, g, b); index 0 is what masked pixels hold.
PALETTE = [
    (0, 0, 0), (15, 17, 21), (31, 41, 55), (55, 65, 81),
    (59, 130, 246), (96, 165, 250), (227, 227, 227), (255, 255, 255),
] + [(0, 0, 0)] * 8


def pixel(x, y):
    """Palette index and whether the pixel is shown, y from the top."""
    # Rounded square: corners of radius 6 are cut away.
    r = 6
    cx = min(max(x, r), SIZE - 1 - r)
    cy = min(max(y, r), SIZE - 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return 0, False
    if x in (0, SIZE - 1) or y in (0, SIZE - 1) or (x - cx) ** 2 + (y - cy) ** 2 > (r - 1) ** 2:
        return 3, True
    # Down arrow: a shaft and a head.
    if 14 <= x <= 17 and 6 <= y <= 17:
        return 4, True
    if 16 <= y <= 24 and abs(x - 15.5) <= (24 - y) + 0.5:
        return 5, True
    if 26 <= y <= 27 and 8 <= x <= 23:
        return 6, True
    return 1, True


def build():
    header = struct.pack("<HHH", 0, 1, 1)
    xor_stride = SIZE // 2
    and_stride = 4
    xor = bytearray()
    mask = bytearray()
    for y in range(SIZE - 1, -1, -1):  # bottom-up rows
        row = bytearray(xor_stride)
        mrow = bytearray(and_stride)
        for x in range(SIZE):
            idx, shown = pixel(x, y)
            if x % 2 == 0:
                row[x // 2] |= idx << 4
            else:
                row[x // 2] |= idx
            if not shown:
                mrow[x // 8] |= 0x80 >> (x % 8)
        xor += row
        mask += mrow
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    image = info + palette + bytes(xor) + bytes(mask)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return header + entry + image


if __name__ == "__main__":
    data = build()
    assert len(data) == 766, len(data)
    with open(sys.argv[1] if len(sys.argv) > 1 else "builtin_icon.ico", "wb") as f:
        f.write(data)
