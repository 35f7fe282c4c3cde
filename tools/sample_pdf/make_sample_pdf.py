#!/usr/bin/env python3
"""Writes the test page's PDF sample as Base64: one 300 x 300 pt page of PDF 1.1 with
"Hello Zebra!" in 24 pt Helvetica, centred, 699 bytes (932 Base64 characters).

Usage: make_sample_pdf.py [--pdf FILE]   (Base64 on standard output; --pdf also writes the bytes)
"""

import argparse
import base64
import sys

TEXT = b"Hello Zebra!"
# Helvetica advance widths (1/1000 em) of the characters of TEXT, from the standard metrics.
WIDTHS = {"H": 722, "e": 556, "l": 222, "o": 556, " ": 278, "Z": 611, "b": 556, "r": 333, "a": 556, "!": 278}
SIZE = 24
PAGE = 300
TARGET_BYTES = 699  # 932 Base64 characters, no padding


def content_stream():
    width = sum(WIDTHS[c] for c in TEXT.decode()) * SIZE / 1000
    x = (PAGE - width) / 2
    y = PAGE / 2 - 718 * SIZE / 1000 / 2  # cap height 718: the capitals sit on the middle
    return b"BT\n/F1 %d Tf\n%.2f %.2f Td\n(%s) Tj\nET\n" % (SIZE, x, y, TEXT)


def build(comment_pad=0):
    stream = content_stream()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents 4 0 R\n"
        b"   /Resources << /ProcSet [/PDF /Text] /Font << /F1 5 0 R >> >> >>" % (PAGE, PAGE),
        b"<< /Length %d >>\nstream\n%sendstream" % (len(stream), stream),
        b"<< /Type /Font /Subtype /Type1 /Name /F1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    ]
    out = bytearray(b"%PDF-1.1\n")
    # A comment line of the length that brings the file to its fixed size.
    out += b"%" + b"-" * comment_pad + b"\n"
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def sample():
    bare = len(build(0))
    if bare > TARGET_BYTES:
        sys.exit("the sample is %d bytes, over %d" % (bare, TARGET_BYTES))
    pdf = build(TARGET_BYTES - bare)
    assert len(pdf) == TARGET_BYTES
    return pdf


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pdf", help="also write the PDF bytes to this file")
    args = parser.parse_args()
    pdf = sample()
    if args.pdf:
        with open(args.pdf, "wb") as f:
            f.write(pdf)
    print(base64.b64encode(pdf).decode("ascii"))


if __name__ == "__main__":
    main()
