#!/usr/bin/env python3
"""Draws Icon.png (32 px) and Icon@5x.png (160 px): a rounded blue square with
a white cloud. Run again after changing it; the PNGs are checked in."""
import math
import struct
import zlib
from pathlib import Path


def png(size):
    rows = []
    r = size * 0.22  # corner radius
    circles = [(0.38, 0.56, 0.17), (0.56, 0.46, 0.21), (0.70, 0.58, 0.14)]
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            # coverage of the rounded square, one pixel of anti-aliasing
            cx = min(max(px, r), size - r)
            cy = min(max(py, r), size - r)
            d = math.hypot(px - cx, py - cy) - r
            a = min(max(0.5 - d, 0.0), 1.0)
            t = py / size
            col = [int(0x3b + (0x25 - 0x3b) * t), int(0x82 + (0x63 - 0x82) * t), int(0xf6 + (0xeb - 0xf6) * t)]
            # the cloud: three circles over a flat base
            inside = 0.0
            for ccx, ccy, cr in circles:
                dd = math.hypot(px - ccx * size, py - ccy * size) - cr * size
                inside = max(inside, min(max(0.5 - dd, 0.0), 1.0))
            if 0.30 * size <= px <= 0.78 * size and 0.52 * size <= py <= 0.72 * size:
                inside = 1.0
            col = [int(c + (255 - c) * inside) for c in col]
            row += bytes(col + [int(255 * a)])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


here = Path(__file__).resolve().parent.parent / "launcher-gui" / "img"
(here / "Icon.png").write_bytes(png(32))
(here / "Icon@5x.png").write_bytes(png(160))
