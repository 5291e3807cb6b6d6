#!/usr/bin/env python3
"""Demo content for scripts/run.

  make_game.py game --out DIR --version N --velk PATH
      writes a small demo game build (about 30 MiB: large incompressible
      textures and sounds, compressible maps and data, velk.dylib and
      duskdata.bin). Contents and modification times depend only on N, so
      publishing the same version again changes nothing; version N+1 changes
      three files (a map, a texture and the game configuration).

  make_game.py branding --out DIR
      writes logo.png and settings.json for `publish bootstrap`.
"""

import argparse
import os
import random
import shutil
import struct
import sys
import zlib

BASE_TIME = 1767225600  # 2026-01-01 00:00 UTC
DAY = 86400
MIB = 1024 * 1024


def put(root, rel, data, mtime):
    path = os.path.join(root, *rel.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, "rb") as f:
            same = f.read() == data
    except OSError:
        same = False
    if not same:
        with open(path, "wb") as f:
            f.write(data)
    os.utime(path, (mtime, mtime))


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def text(size, word, seed):
    rng = random.Random(seed)
    lines = []
    total = 0
    i = 0
    while total < size:
        line = "%s %06d x=%d y=%d tile=%s\n" % (word, i, rng.randrange(4096), rng.randrange(4096),
                                               rng.choice(["grass", "rock", "water", "sand", "snow"]))
        lines.append(line)
        total += len(line)
        i += 1
    return "".join(lines).encode()[:size]


def records(size, seed):
    rng = random.Random(seed)
    out = bytearray()
    n = 0
    while len(out) < size:
        out += struct.pack("<IIHH16s", n, rng.randrange(1000), rng.randrange(100), 7,
                           ("item-%d" % (n % 500)).encode().ljust(16, b"\0"))
        n += 1
    return bytes(out[:size])


def make_game(out, version, velk):
    changed = BASE_TIME + version * DAY
    files = {
        "duskdata.bin": (records(6 * MIB, 1), BASE_TIME + 1),
        "textures/terrain.tex": (noise(8 * MIB, 2), BASE_TIME + 2),
        "textures/sky.tex": (noise(4 * MIB, 100 + version), changed + 3),
        "sound/ambience.ogg": (noise(3 * MIB, 4), BASE_TIME + 4),
        "sound/ui/click.ogg": (noise(40 * 1024, 5), BASE_TIME + 5),
        "maps/zone1.map": (text(1 * MIB, "zone1-v%d" % version, 6), changed + 6),
        "config/game.cfg": (("# Duskmoor demo\nbuild = %d\nlanguage = tr\n" % version).encode(), changed + 7),
        "docs/OKUBENİ.txt": ("Duskmoor demo oyunu: yerel sunucudan güncellenir.\n".encode(), BASE_TIME + 8),
    }
    for i in range(2, 7):
        files["maps/zone%d.map" % i] = (text((200 + 150 * i) * 1024, "zone%d" % i, 10 + i), BASE_TIME + 10 + i)
    os.makedirs(out, exist_ok=True)
    for rel, (data, mtime) in files.items():
        put(out, rel, data, mtime)
    target = os.path.join(out, "velk.dylib")
    shutil.copyfile(velk, target)
    os.utime(target, (BASE_TIME, BASE_TIME))
    total = sum(len(d) for d, _ in files.values()) + os.path.getsize(target)
    print("demo game build %d: %d files, %.1f MiB in %s" % (version, len(files) + 1, total / MIB, out))


def png(width, height, rgba_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + row for row in rgba_rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def make_branding(out):
    size = 96
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            dx, dy = x - size / 2 + 0.5, y - size / 2 + 0.5
            inside = dx * dx + dy * dy <= (size / 2 - 2) ** 2
            moon = (dx + 14) ** 2 + (dy - 10) ** 2 <= 22 ** 2
            if not inside:
                row += bytes((0, 0, 0, 0))
            elif moon:
                row += bytes((240, 226, 180, 255))
            else:
                row += bytes((40 + y, 60 + y // 2, 110 + y, 255))
        rows.append(bytes(row))
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "logo.png"), "wb") as f:
        f.write(png(size, size, rows))
    with open(os.path.join(out, "settings.json"), "w", encoding="utf-8") as f:
        f.write('{\n  "server_name": "Duskmoor Demo",\n  "title": "Duskmoor",\n  "logo": "logo.png",\n'
                '  "colors": {"primary": "#F0E2B4", "secondary": "#6E7FA0", "accent": "#3C4A6E"}\n}\n')


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("game")
    g.add_argument("--out", required=True)
    g.add_argument("--version", type=int, required=True)
    g.add_argument("--velk", required=True)
    b = sub.add_parser("branding")
    b.add_argument("--out", required=True)
    args = parser.parse_args()
    if args.command == "game":
        if args.version < 1:
            parser.error("--version must be 1 or more")
        make_game(args.out, args.version, args.velk)
    else:
        make_branding(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
