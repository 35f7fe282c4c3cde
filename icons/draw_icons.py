#!/usr/bin/env python3
"""Draws the application's icon set: a label printer on a blue badge.

Standard library only, so any machine with python3 can regenerate the set. Every size is drawn
from the shapes below rather than scaled from one big bitmap, so edges land on whole pixels and
the tray sizes stay sharp. The output is deterministic: the same bytes on every run.

    python3 icons/draw_icons.py                   # rewrites the set beside this script
    python3 icons/draw_icons.py --out DIR         # writes it into DIR instead
    python3 icons/draw_icons.py --preview FILE    # 16/24/32 px on dark and light panels, 8x
"""

import argparse
import math
import os
import struct
import sys
import zlib


def rgb(hex_colour):
    v = int(hex_colour.lstrip("#"), 16)
    return ((v >> 16) / 255, ((v >> 8) & 255) / 255, (v & 255) / 255)


BADGE_TOP = rgb("#3f8cff")
BADGE_BOTTOM = rgb("#1c55d0")
BADGE_RIM = rgb("#123a94")
SHADOW = rgb("#0b2a70")
WHITE = rgb("#ffffff")
COVER = rgb("#dde7f7")
FRONT = rgb("#c9d6ea")
INK = rgb("#12224a")
LED = rgb("#22c55e")

# Bar, gap, bar, ... in modules; the first pattern that fits the label in whole pixels is drawn.
BARCODES = ((1, 1, 2, 1, 1, 1, 3, 1, 1, 2, 1, 1, 2, 1, 1), (1, 1, 2, 1, 1, 1, 1), (1, 1, 2, 1, 1),
            (1, 1, 2))

ICO_SIZES = (16, 24, 32, 48, 64, 128, 256)
ICNS_TYPES = ((b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256),
              (b"ic09", 512), (b"ic11", 32), (b"ic12", 64), (b"ic13", 256), (b"ic14", 512))
PNG_FILES = (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256))

SUPERSAMPLE = 8  # samples per axis, taken only on pixels that an edge crosses

# --- Shapes: a signed distance (negative inside) and a bounding box, in pixels -------------------


def rounded_rect(x0, y0, x1, y1, radius=0.0):
    """radius is one number or (top-left, top-right, bottom-right, bottom-left)."""
    radii = radius if isinstance(radius, tuple) else (radius,) * 4
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2, (y1 - y0) / 2

    def sd(px, py):
        dx, dy = px - cx, py - cy
        r = radii[(0 if dx < 0 else 1) if dy < 0 else (3 if dx < 0 else 2)]
        qx, qy = abs(dx) - hx + r, abs(dy) - hy + r
        ox, oy = max(qx, 0.0), max(qy, 0.0)
        return math.sqrt(ox * ox + oy * oy) + min(max(qx, qy), 0.0) - r

    return sd, (x0, y0, x1, y1)


def circle(cx, cy, r):
    def sd(px, py):
        dx, dy = px - cx, py - cy
        return math.sqrt(dx * dx + dy * dy) - r

    return sd, (cx - r, cy - r, cx + r, cy + r)


def ring(shape, inner_shape):
    (outer, box), (inner, _) = shape, inner_shape
    return (lambda px, py: max(outer(px, py), -inner(px, py))), box


# --- Rasteriser ----------------------------------------------------------------------------------


class Canvas:
    """Square, premultiplied RGBA floats; every fill is composited source-over."""

    def __init__(self, size):
        self.size = size
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]

    def fill(self, shape, colour, alpha=1.0):
        """colour is an (r, g, b) or a function of the row's height (0 top, 1 bottom)."""
        sd, (x0, y0, x1, y1) = shape
        n = self.size
        offsets = [(i + 0.5) / SUPERSAMPLE for i in range(SUPERSAMPLE)]
        for y in range(max(0, math.floor(y0)), min(n, math.ceil(y1))):
            c = colour((y + 0.5) / n) if callable(colour) else colour
            for x in range(max(0, math.floor(x0)), min(n, math.ceil(x1))):
                d = sd(x + 0.5, y + 0.5)
                if d <= -0.75:  # farther inside than a pixel's half diagonal
                    cover = 1.0
                elif d >= 0.75:
                    continue
                else:
                    hits = sum(1 for oy in offsets for ox in offsets if sd(x + ox, y + oy) < 0)
                    if not hits:
                        continue
                    cover = hits / (SUPERSAMPLE * SUPERSAMPLE)
                a = alpha * cover
                keep = 1.0 - a
                p = self.px[y * n + x]
                p[0] = c[0] * a + p[0] * keep
                p[1] = c[1] * a + p[1] * keep
                p[2] = c[2] * a + p[2] * keep
                p[3] = a + p[3] * keep

    def rgba(self):
        """Straight (not premultiplied) 8-bit RGBA, row by row."""
        out = bytearray()
        for r, g, b, a in self.px:
            out += bytes((byte(r / a), byte(g / a), byte(b / a), byte(a))) if a > 0 else bytes(4)
        return bytes(out)


def byte(v):
    return max(0, min(255, int(v * 255 + 0.5)))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


# --- The artwork ---------------------------------------------------------------------------------
#
# Laid out on a 32-unit grid: a rounded badge, the paper cover at the back of the printer, the body
# with its paper slot, and a label with a barcode coming out of the slot. The white printer on the
# blue badge reads on dark and light panels alike.


def layout(size):
    """Boxes (x0, y0, x1, y1) of the parts, their edges on whole pixels."""
    if size == 16:  # hand-placed: at this size every pixel is a decision
        return {"badge": (0, 0, 16, 16), "cover": (4, 2, 12, 5), "body": (2, 4, 14, 9),
                "slot": (3, 8, 13, 9), "label": (4, 9, 12, 14)}
    s = size / 32

    def snap(v):
        return math.floor(v * s + 0.5)

    def centred(half, y0, y1):  # symmetric about the middle even when half * s is fractional
        return size // 2 - snap(half), y0, size // 2 + snap(half), y1

    # Large sizes have a shaded front face below the slot; small ones put the slot on the bottom
    # edge, so that a dark line parts the white body from the white label.
    slot_height = max(1, snap(1.5))
    slot_top = snap(17) if size >= 48 else snap(21) - slot_height
    return {"badge": centred(15, snap(1), snap(31)), "cover": centred(7, snap(6), snap(12)),
            "body": centred(11, snap(11), snap(21)),
            "slot": centred(7, slot_top, slot_top + slot_height),
            "label": centred(6, slot_top + slot_height, snap(28))}


def draw(size):
    canvas = Canvas(size)
    s = size / 32
    full = size >= 48  # room for shading, the status light and the address lines
    parts = layout(size)

    badge = parts["badge"]
    canvas.fill(rounded_rect(*badge, 3.5 if size == 16 else 7 * s),
                lambda t: mix(BADGE_TOP, BADGE_BOTTOM, t))
    if full:  # a darker rim gives the badge an edge on light panels
        w = max(1.0, s / 2)
        inner = rounded_rect(badge[0] + w, badge[1] + w, badge[2] - w, badge[3] - w, 7 * s - w)
        canvas.fill(ring(rounded_rect(*badge, 7 * s), inner), BADGE_RIM, alpha=0.55)

    cr = max(1.0, 1.5 * s)
    canvas.fill(rounded_rect(*parts["cover"], (cr, cr, 0, 0)), COVER)

    x0, y0, x1, y1 = parts["body"]
    br = max(1.0, 2.5 * s)
    if full:  # soft shadow under the printer: two offset layers
        for spread, a in ((1.2 * s, 0.10), (0.6 * s, 0.14)):
            canvas.fill(rounded_rect(x0 - spread / 2, y0 + spread * 1.5, x1 + spread / 2,
                                     y1 + spread * 1.5, br + spread), SHADOW, alpha=a)
    canvas.fill(rounded_rect(x0, y0, x1, y1, br), WHITE)

    slot = parts["slot"]
    if full:
        canvas.fill(rounded_rect(x0, slot[1], x1, y1, (0, 0, br, br)), FRONT)
        canvas.fill(circle(x1 - 3.2 * s, y0 + 2.8 * s, 1.1 * s), LED)
    canvas.fill(rounded_rect(*slot), INK)

    lx0, ly0, lx1, ly1 = parts["label"]
    lr = max(0.5, s)
    canvas.fill(rounded_rect(lx0, ly0, lx1, ly1, (0, 0, lr, lr)), WHITE)
    if full:  # the label's edges where it lies over the pale front face
        edge = max(1, round(s / 2))
        canvas.fill(rounded_rect(lx0 - edge, ly0, lx0, y1), INK, alpha=0.25)
        canvas.fill(rounded_rect(lx1, ly0, lx1 + edge, y1), INK, alpha=0.25)
    print_label(canvas, parts["label"], s, full)
    return canvas


def print_label(canvas, label, s, full):
    """Two address lines (large sizes only) above a barcode."""
    x0, y0, x1, y1 = label
    pad = max(1, math.floor(s * 1.5 + 0.5))
    inner = x1 - x0 - 2 * pad
    top = y0 + max(1, math.floor(s + 0.5))
    bottom = y1 - pad
    if full:
        line = max(1, math.floor(s * 0.7 + 0.5))
        gap = max(1, math.floor(s * 0.8 + 0.5))
        for length in (inner, inner * 0.6):
            canvas.fill(rounded_rect(x0 + pad, top, x0 + pad + length, top + line, line / 2), INK,
                        alpha=0.75)
            top += line + gap
        top += math.floor(s * 0.4 + 0.5)
    pattern = next(p for p in BARCODES if inner // sum(p) >= 1 or p is BARCODES[-1])
    module = max(1, inner // sum(pattern))
    x = x0 + pad + (inner - sum(pattern) * module) // 2
    for i, w in enumerate(pattern):
        if i % 2 == 0:
            canvas.fill(rounded_rect(x, top, x + w * module, bottom), INK)
        x += w * module


# --- File formats --------------------------------------------------------------------------------


def png(width, height, rgba):
    """8-bit RGBA PNG. No row filter: on flat artwork plain rows pack smaller than filtered ones."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    stride = width * 4
    raw = b"".join(b"\0" + rgba[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    """Windows icon: a directory entry per size, each image a PNG (Vista and later read them)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for size, data in images:
        dim = size % 256  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b"".join(data for _, data in images)


def icns(elements):
    """macOS icon family: big-endian type and length records, here all PNG payloads."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in elements)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def icon_set():
    """File name -> bytes for the whole set."""
    sizes = sorted(set(ICO_SIZES) | {n for _, n in ICNS_TYPES} | {n for _, n in PNG_FILES})
    pngs = {n: png(n, n, draw(n).rgba()) for n in sizes}
    files = {name: pngs[n] for name, n in PNG_FILES}
    files["icon.ico"] = ico([(n, pngs[n]) for n in ICO_SIZES])
    files["icon.icns"] = icns([(kind, pngs[n]) for kind, n in ICNS_TYPES])
    return files


def preview(scale=8, sizes=(16, 24, 32), panels=("#202020", "#f0f0f0"), gap=4):
    """The tray sizes over each panel colour, enlarged pixel for pixel (nearest neighbour)."""
    icons = {n: draw(n).px for n in sizes}
    width = sum(sizes) + gap * (len(sizes) + 1)
    band = max(sizes) + 2 * gap
    out = bytearray()
    for panel in map(rgb, panels):
        for y in range(band):
            row = bytearray()
            for i in range(width):
                colour = panel
                left = gap
                for n in sizes:
                    if left <= i < left + n and gap <= y < gap + n:
                        r, g, b, a = icons[n][(y - gap) * n + i - left]
                        colour = (r + panel[0] * (1 - a), g + panel[1] * (1 - a),
                                  b + panel[2] * (1 - a))
                    left += n + gap
                row += bytes((*map(byte, colour), 255)) * scale
            out += bytes(row) * scale
    return png(width * scale, band * len(panels) * scale, bytes(out))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)),
                        help="folder for the icon set (default: beside this script)")
    parser.add_argument("--preview", metavar="FILE",
                        help="write only a preview of the tray sizes on dark and light panels")
    args = parser.parse_args(argv)
    if args.preview:
        with open(args.preview, "wb") as f:
            f.write(preview())
        return 0
    os.makedirs(args.out, exist_ok=True)
    for name, data in icon_set().items():
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
