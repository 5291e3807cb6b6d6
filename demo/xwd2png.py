#!/usr/bin/env python3
"""Turns X window dumps (xwd -root) into a PNG, for the demo's screenshots.

  xwd2png.py OUT.png BASELINE.xwd SHOT.xwd...

Picks the last shot that shows more than the empty screen of BASELINE (the
launcher window was up), or else the busiest one (exit status 3), and writes
it as OUT.png. Reads
the ZPixmap TrueColor dumps that Xvfb gives (24 or 32 bits per pixel).
"""

import struct
import sys
import zlib


def read_xwd(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 100:
        raise ValueError("%s: not a window dump" % path)
    h = struct.unpack(">25I", data[:100])
    header_size, _version, pixmap_format, _depth, width, height = h[:6]
    byte_order, bits_per_pixel, bytes_per_line = h[7], h[11], h[12]
    red_mask, green_mask, blue_mask = h[14], h[15], h[16]
    ncolors = h[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise ValueError("%s: unsupported dump (format %d, %d bits)" % (path, pixmap_format, bits_per_pixel))
    start = header_size + ncolors * 12
    pixels = data[start:start + bytes_per_line * height]
    return width, height, byte_order, bits_per_pixel, bytes_per_line, (red_mask, green_mask, blue_mask), pixels


def to_rgb_rows(dump):
    width, height, byte_order, bpp, stride, masks, pixels = dump
    step = bpp // 8
    fast = (bpp == 32 and byte_order == 0 and masks == (0xFF0000, 0xFF00, 0xFF))
    rows = []
    for y in range(height):
        line = pixels[y * stride:y * stride + width * step]
        row = bytearray(width * 3)
        if fast:  # B G R X in memory
            row[0::3] = line[2::4]
            row[1::3] = line[1::4]
            row[2::3] = line[0::4]
        else:
            for x in range(width):
                chunk = line[x * step:(x + 1) * step]
                v = int.from_bytes(chunk, "little" if byte_order == 0 else "big")
                for i, m in enumerate(masks):
                    shift = (m & -m).bit_length() - 1
                    row[x * 3 + i] = ((v & m) >> shift) & 0xFF
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        data = kind + body
        return struct.pack(">I", len(body)) + data + struct.pack(">I", zlib.crc32(data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def busyness(dump):
    return len(zlib.compress(dump[-1], 1))


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    out, baseline, shots = sys.argv[1], sys.argv[2], sys.argv[3:]
    empty = busyness(read_xwd(baseline))
    best, best_score, last_busy = None, -1, None
    for path in shots:
        try:
            dump = read_xwd(path)
        except (OSError, ValueError):
            continue
        score = busyness(dump)
        if score > best_score:
            best, best_score = dump, score
        if score > empty * 1.5:
            last_busy = dump
    chosen = last_busy or best
    if chosen is None:
        print("no usable screenshot", file=sys.stderr)
        return 1
    write_png(out, *to_rgb_rows(chosen))
    return 0 if last_busy is not None else 3


if __name__ == "__main__":
    sys.exit(main())
