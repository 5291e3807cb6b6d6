#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ (small, deterministic).

Run from anywhere: python3 fuzz/make_seeds.py. The fuzz runs only read these
folders; what a run finds stays in the build tree.
"""
import io
import os
import stat
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# File list.
def item(original, zip_file='{"url": "https://cdn.example/p.zip", "size": 120}'):
    return '{"zip_file": %s, "original_file": %s}' % (zip_file, original)


put("file_list_fuzzer", "empty_list", '{"zip_files": []}')
put("file_list_fuzzer", "null_list", '{"zip_files": null}')
put("file_list_fuzzer", "two_items", '{"zip_files": [%s, %s]}' % (
    item('{"name": "bin/game.dat", "crc32": "1a2B3c4D", "size": 4096, "last_modified": 1700000000}'),
    item('{"name": "data\\\\ui.pak", "size": 7, "last_modified": 0}',
         '{"url": "https://cdn.example/ui.zip?x=1", "version": "v 2", "delta": {"mode": "m", "data_offset": 7}}')))
put("file_list_fuzzer", "unusable_names", '{"zip_files": [%s, %s, %s]}' % (
    item('{"name": "../evil", "size": 1, "last_modified": 1}'),
    item('{"name": "_update/x", "size": 1, "last_modified": 1}'),
    item('{"name": "", "size": 1, "last_modified": 1}')))
put("file_list_fuzzer", "unknown_keys",
    '{"v": 3, "extra": [1, {"y": null}], "zip_files": [%s]}' %
    item('{"name": "n", "crc32": "+FFFFFFFF", "size": 18446744073709551615, "last_modified": 4, "w": "x"}'))

# Self-update answer (first line: the local version).
put("tagged_text_fuzzer", "offer", "3.1.2\n<update><version>3.2.0</version><url>https://example.com/l.zip"
    "</url><size>123456</size><crc32>DEADBEEF</crc32><mandatory>true</mandatory></update>")
put("tagged_text_fuzzer", "entities", "3.1.2\n<version> 4.0 </version><url>https://e.com/a?x=1&amp;y=2&lt;&#39;"
    "</url><size>+7</size><crc32>&amp;lt;</crc32><mandatory>1</mandatory>")
put("tagged_text_fuzzer", "older", "3.1.2.0\n<version>3.1.1</version><url>u</url>")
put("tagged_text_fuzzer", "unicode_space", "1\n<version>\u00a03.1.3\u3000</version><url>\u2003x\u2003</url>")
put("tagged_text_fuzzer", "missing_close", "3.1.2\n<version>9<url>x</url>")

# Content-Range values.
for i, v in enumerate(["bytes 1000-4999/5000", "bytes */5000", "bytes 0-0/*", "bytes 5-9/10 ",
                       "bytes 18446744073709551615-18446744073709551615/18446744073709551616",
                       "BYTES 1-2/3", "bytes -1-2/3"]):
    put("content_range_fuzzer", "range%d" % i, v)

# Names for the path validator.
for i, v in enumerate(["a/b.txt", "..\\x", "C:/x", "_UPDATE/x", "./a//b/", "/abs", "a/./b/../c",
                       "dir\\sub\\file.bin", "a\x00b", " ", "_update", "__update/x"]):
    put("entry_path_fuzzer", "name%d" % i, v)

# Colours.
for i, v in enumerate(["#1E90FF", "#ff1e90ff", "#1e9", "#000", "1E90FF", "#12g", "#", " #ABCDEF "]):
    put("colour_fuzzer", "colour%d" % i, v)

# Appearance cache texts.
put("appearance_cache_fuzzer", "full", """{
  "title": "Kuzey \u015eehri",
  "display_name": "Kuzey",
  "primary": [
    30,
    144,
    255
  ],
  "secondary": [
    0,
    1,
    2
  ],
  "accent": null,
  "logo_url": "https://example.com/logo.png",
  "logo_modified": "Wed, 21 Oct 2015 07:28:00 GMT"
}""")
put("appearance_cache_fuzzer", "sparse", '{"accent": [255, 0, 7], "unknown": {"a": [1]}, "title": null}')
put("appearance_cache_fuzzer", "escapes", '{"title": "a\\u00e7\\n\\"q\\"", "logo_url": "\\/x"}')


# Icons.
def png(w, h, rgba):
    raw = b"".join(b"\x00" + rgba[y * w * 4:(y + 1) * w * 4] for y in range(h))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    dirs, body = b"", b""
    for w, h, bpp, data in images:
        dirs += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, bpp, len(data), offset + len(body))
        body += data
    return head + dirs + body


def bmp(w, h, bpp, palette=b""):
    stride = ((w * bpp + 31) // 32) * 4
    mask_stride = ((w + 31) // 32) * 4
    pixels = bytes((x * 37 + y * 11) & 0xff for y in range(h) for x in range(stride))
    mask = bytes(0x55 for _ in range(h * mask_stride))
    header = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, bpp, 0, 0, 0, 0, len(palette) // 4, 0)
    return header + palette + pixels + mask


put("ico_fuzzer", "png_in_ico", ico([(2, 2, 32, png(2, 2, bytes(range(16))))]))
put("ico_fuzzer", "bmp32", ico([(4, 4, 32, bmp(4, 4, 32))]))
put("ico_fuzzer", "bmp24_and_8", ico([(3, 3, 24, bmp(3, 3, 24)),
                                      (4, 4, 8, bmp(4, 4, 8, bytes(range(256)) * 4))]))
put("ico_fuzzer", "bmp1_and_4", ico([(8, 2, 1, bmp(8, 2, 1, b"\x00\x00\x00\x00\xff\xff\xff\x00")),
                                     (2, 2, 4, bmp(2, 2, 4, bytes(64)))]))
put("ico_fuzzer", "bare_png", png(1, 1, b"\x01\x02\x03\x04"))
builtin = os.path.join(HERE, "..", "resources", "builtin_icon.ico")
if os.path.exists(builtin):
    with open(builtin, "rb") as f:
        put("ico_fuzzer", "builtin_icon", f.read())

# Texts to scrub.
for i, v in enumerate([
        "Authorization: Bearer abc.def-ghi",
        "password=hunter2 token: 'abc' secret=\"x y\"",
        "key 0123456789abcdef0123456789abcdef end",
        "zip a\u00e7\u0131lamad\u0131: 12 bytes at 0x1F in /Users/ali/Oyun/_update/a.zip.part",
        "C:\\Games\\x.dll 550e8400-e29b-41d4-a716-446655440000 'quoted' \"double\"",
        "tavrik-filelist-v3-u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8dKLzdocJ2isAjIh leaked",
        "tavrik-client-updater-KtJ0RlgLKOmxgJTeKdNnFRIBXuDL7DxtpYlSXpfKtHF4vUCsMe",
        "bad \xff\xfe utf-8 \xe2\x82",
        "\u015f" * 130 + " 123",
        # Decomposed, as macOS gives file names: marks after one- and
        # two-byte letters, a sign that NFC maps to a letter.
        "Dosya /Users/oyuncu/Masau\u0308stu\u0308/s\u0327ifre.bin \u00e7\u0301 \u2126 \u0308x"]):
    put("scrub_fuzzer", "text%d" % i, v.encode("utf-8", "surrogateescape") if isinstance(v, str) else v)


# Packs: 9 header bytes (flags, size, crc32) and a ZIP archive.
def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, method, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2021, 6, 15, 13, 45, 30))
            info.compress_type = method
            if mode is not None:
                info.create_system = 3
                info.external_attr = mode << 16
            z.writestr(info, data)
    return buf.getvalue()


def pack(flags, primary, entries):
    return struct.pack("<BII", flags, len(primary), zlib.crc32(primary) & 0xffffffff) + zip_bytes(entries)


S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
data = b"hello pack " * 20
put("extract_pack_fuzzer", "stored", pack(3, data, [("pack/file.bin", data, S, None)]))
put("extract_pack_fuzzer", "deflated_extra", pack(1, data, [("dir/", b"", S, None), ("PACK/FILE.BIN", data, D, None),
                                                             ("extra/readme.txt", b"hi", D, None)]))
put("extract_pack_fuzzer", "hostile", pack(0, data, [("pack/file.bin", data, S, None), ("../evil.txt", b"x", S, None)]))
put("extract_pack_fuzzer", "absolute", pack(0, data, [("/abs.txt", b"x", S, None), ("pack/file.bin", data, S, None)]))
put("extract_pack_fuzzer", "staging_name", pack(0, data, [("pack/file.bin", data, S, None),
                                                           ("_UPDATE/x", b"x", S, None)]))
put("extract_pack_fuzzer", "symlink", pack(0, data, [("pack", b"../..", S, stat.S_IFLNK | 0o777),
                                                      ("pack/file.bin", data, S, None)]))
put("extract_pack_fuzzer", "duplicate", pack(0, data, [("pack/file.bin", data, S, None),
                                                        ("pack/FILE.bin", data, S, None)]))
put("extract_pack_fuzzer", "wrong_crc", struct.pack("<BII", 1, len(data), 1) +
    zip_bytes([("pack/file.bin", data, D, None)]))
put("extract_pack_fuzzer", "marker_name", pack(0, data, [("pack/file.bin", data, S, None),
                                                          ("./.complete", b"pack/file.bin\r\n", S, None)]))

# ".complete" markers (the staging folder holds pack/file.bin, a.txt, dir/b.txt).
# Each line: the path, a tab, the size recorded at extraction.
put("staged_marker_fuzzer", "complete", "pack/file.bin\t5\r\na.txt\t1\r\ndir/b.txt\t1\r\n")
put("staged_marker_fuzzer", "case_and_slashes", "PACK\\FILE.BIN\t5\n./a.txt\t1\n\ndir//b.txt\t1")
put("staged_marker_fuzzer", "missing_file", "pack/file.bin\t5\r\nnot-there\t1\r\n")
put("staged_marker_fuzzer", "escapes", "../outside.txt\t7\r\npack/file.bin\t5\r\n")
put("staged_marker_fuzzer", "marker_itself", ".complete\t0\r\npack/file.bin\t5\r\n")
put("staged_marker_fuzzer", "cut_short", "pack/file.bin\t5\r\na.txt\t9\r\n")

# Launcher update packages: 9 header bytes (flags, offered size, offered CRC-32) and a ZIP archive.
launcher = b"#!new launcher\n" * 10
put("self_update_package_fuzzer", "checked", pack(3, launcher, [("client", launcher, D, None)]))
put("self_update_package_fuzzer", "unchecked_stored", struct.pack("<BII", 0, 0, 0) +
    zip_bytes([("readme", b"x", S, None), ("client", launcher, S, None)]))
put("self_update_package_fuzzer", "wrong_crc", struct.pack("<BII", 1, 0, 7) + zip_bytes([("client", launcher, D, None)]))
put("self_update_package_fuzzer", "wrong_size", struct.pack("<BII", 2, 3, 0) + zip_bytes([("client", launcher, D, None)]))
put("self_update_package_fuzzer", "no_client", pack(0, launcher, [("bin/client", launcher, S, None),
                                                                   ("CLIENT", launcher, S, None)]))
put("self_update_package_fuzzer", "symlink_client", pack(0, b"/etc/passwd", [("client", b"/etc/passwd", S,
                                                                               stat.S_IFLNK | 0o777)]))
