#!/usr/bin/env python3
"""Draws the tray icon (a microphone glyph, black on transparent) as MenuBarIcon.png (18 px)
and MenuBarIcon@2x.png (36 px). Deterministic: the same script always writes the same bytes.
Run from this folder: python3 make_icons.py"""
import math
import struct
import zlib

SIZE = 18          # logical size in pixels
SUPERSAMPLE = 4    # samples per pixel edge, for smooth edges


def inside(x, y):
    """Whether the point (in 18-unit glyph space) is ink."""
    # Capsule: the microphone head.
    cx, top, bottom, r = 9.0, 4.0, 8.5, 2.6
    cy = min(max(y, top), bottom)
    if math.hypot(x - cx, y - cy) <= r:
        return True
    # Holder: lower half of a ring around the head.
    d = math.hypot(x - 9.0, y - 8.5)
    if y >= 8.5 and 4.4 <= d <= 5.8:
        return True
    # Stem and base.
    if 8.3 <= x <= 9.7 and 14.0 <= y <= 15.6:
        return True
    if 5.6 <= x <= 12.4 and 15.0 <= y <= 16.4:
        return True
    return False


def render(scale):
    n = SIZE * scale
    rows = []
    for py in range(n):
        row = bytearray([0])  # filter type: none
        for px in range(n):
            hits = 0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    x = (px + (sx + 0.5) / SUPERSAMPLE) / scale
                    y = (py + (sy + 0.5) / SUPERSAMPLE) / scale
                    hits += inside(x, y)
            alpha = round(255 * hits / (SUPERSAMPLE * SUPERSAMPLE))
            row += bytes([0, 0, 0, alpha])
        rows.append(bytes(row))
    return n, b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(n, raw):
    header = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


for scale, name in ((1, "MenuBarIcon.png"), (2, "MenuBarIcon@2x.png")):
    with open(name, "wb") as f:
        f.write(png(*render(scale)))
