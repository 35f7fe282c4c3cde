"""The icon script's output decodes as the formats the platforms read, and matches the committed set."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
ICONS = os.path.join(ROOT, "icons")
FILES = ("32x32.png", "128x128.png", "128x128@2x.png", "icon.ico", "icon.icns")
PNG_SIZES = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}
ICO_SIZES = [16, 24, 32, 48, 64, 128, 256]
ICNS_SIZES = {b"icp4": 16, b"icp5": 32, b"icp6": 64, b"ic07": 128, b"ic08": 256, b"ic09": 512,
              b"ic11": 32, b"ic12": 64, b"ic13": 256, b"ic14": 512}


def decode_png(data):
    """Returns (width, height, rows of RGBA bytes); checks the signature, CRCs and layout."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while True:
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in {kind}"
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    assert pos == len(data), "bytes after IEND"
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 6, 0), "expected 8-bit RGBA, not interlaced"
    raw = zlib.decompress(idat)
    stride = width * 4
    assert len(raw) == height * (stride + 1), "image data does not fit the header"
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            else:
                assert kind == 0, f"unknown filter {kind}"
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def luminance(rgb):
    def lin(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = map(lin, rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)))
    return (lb + 0.05) / (la + 0.05)


class IconSetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([sys.executable, os.path.join(ICONS, "draw_icons.py"), "--out", cls.tmp.name],
                       check=True)
        cls.files = {}
        for name in FILES:
            with open(os.path.join(cls.tmp.name, name), "rb") as f:
                cls.files[name] = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_committed_set_is_what_the_script_draws(self):
        # Same bytes as the committed files: the script is deterministic and the set is not stale.
        for name in FILES:
            with self.subTest(name), open(os.path.join(ICONS, name), "rb") as f:
                self.assertEqual(f.read(), self.files[name], f"{name}: rerun icons/draw_icons.py")

    def test_pngs_have_their_sizes(self):
        for name, size in PNG_SIZES.items():
            with self.subTest(name):
                width, height, _ = decode_png(self.files[name])
                self.assertEqual((width, height), (size, size))

    def test_ico_directory_points_at_each_size(self):
        data = self.files["icon.ico"]
        reserved, kind, count = struct.unpack("<HHH", data[:6])
        self.assertEqual((reserved, kind, count), (0, 1, len(ICO_SIZES)))
        end = 6 + 16 * count
        for i, size in enumerate(ICO_SIZES):
            w, h, colours, _, planes, bits, length, offset = struct.unpack(
                "<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
            with self.subTest(size=size):
                self.assertEqual((w or 256, h or 256, colours, planes, bits), (size, size, 0, 1, 32))
                self.assertEqual(offset, end, "images must follow each other without gaps")
                self.assertEqual(decode_png(data[offset:offset + length])[:2], (size, size))
                end = offset + length
        self.assertEqual(end, len(data))

    def test_icns_elements_cover_the_file(self):
        data = self.files["icon.icns"]
        magic, total = struct.unpack(">4sI", data[:8])
        self.assertEqual((magic, total), (b"icns", len(data)))
        pos, seen = 8, []
        while pos < len(data):
            kind, length = struct.unpack(">4sI", data[pos:pos + 8])
            self.assertGreater(length, 8)
            self.assertLessEqual(pos + length, len(data), f"{kind} runs past the end")
            with self.subTest(kind=kind):
                self.assertIn(kind, ICNS_SIZES)
                size = ICNS_SIZES[kind]
                self.assertEqual(decode_png(data[pos + 8:pos + length])[:2], (size, size))
            seen.append(kind)
            pos += length
        self.assertEqual(sorted(seen), sorted(ICNS_SIZES))

    def test_tray_sizes_stand_out_on_dark_and_light_panels(self):
        # The badge's outermost opaque pixels must keep their distance from either panel colour,
        # and the white printer must stand out from the badge.
        ico = self.files["icon.ico"]
        images = {"32x32.png": self.files["32x32.png"]}
        _, length, offset = struct.unpack("<HII", ico[12:22])  # first entry: 16 px
        images["16 px"] = ico[offset:offset + length]
        for name, data in images.items():
            width, height, rows = decode_png(data)
            px = [[tuple(row[x * 4:x * 4 + 4]) for x in range(width)] for row in rows]
            with self.subTest(name):
                self.assertEqual(px[0][0][3], 0, "corners are transparent (rounded badge)")
                edge = [px[y][x][:3] for y in range(height) for x in range(width)
                        if px[y][x][3] == 255 and (x in (0, width - 1) or y in (0, height - 1)
                                                   or min(px[y + dy][x + dx][3] for dy, dx in
                                                          ((0, 1), (1, 0), (0, -1), (-1, 0))) < 255)]
                self.assertGreater(len(edge), width, "badge outline")
                for panel in ((0x20, 0x20, 0x20), (0xF0, 0xF0, 0xF0)):
                    worst = min(contrast(c, panel) for c in edge)
                    self.assertGreaterEqual(worst, 2.0, f"badge edge against {panel}")
                centre = [px[y][x][:3] for y in range(height // 4, height // 2)
                          for x in range(width // 4, 3 * width // 4)]
                self.assertGreaterEqual(max(contrast(c, max(edge, key=luminance)) for c in centre), 3.0)


if __name__ == "__main__":
    unittest.main()
