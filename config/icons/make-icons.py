#!/usr/bin/env python3
"""Draw the application icon and write every size the package needs.

The picture is a rounded tile with a pen nib whose written line turns into a
sound wave (the assistant writes and reads aloud). Shapes are described once,
in a unit square with y pointing down, as signed distance functions; each
size is rendered straight from them, so small icons stay sharp instead of
being shrunk from the large one. Anti-aliasing comes from the distance itself
(coverage of a pixel-wide ramp), refined by 2 x 2 supersampling where an edge
crosses the pixel.

Only the standard library is used, so the icons can be rebuilt on any machine:

    python3 config/icons/make-icons.py            # writes next to this script
    python3 config/icons/make-icons.py OUTDIR

The output is deterministic: running it again gives byte-identical files.
"""

import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------- palette

TILE_TOP = (0x2F, 0x8C, 0x96)
TILE_BOTTOM = (0x1D, 0x5F, 0x74)
NIB_LIGHT = (0xFF, 0xFF, 0xFF)
NIB_SHADE = (0xD8, 0xE9, 0xEE)
INK = (0xF6, 0xC3, 0x5B)

# ---------------------------------------------------------------- geometry

TILE_INSET = 0.0625           # leaves the usual margin of a 16-unit grid
TILE_RADIUS = 0.19

NIB_TIP = (0.255, 0.665)
NIB_AXIS = (math.sqrt(0.5), -math.sqrt(0.5))   # from the tip towards the back
NIB_LENGTH = 0.50
NIB_HALF_WIDTH = 0.135
SLIT_HALF_WIDTH = 0.011
HOLE_AT = 0.47                # breather hole, as a fraction of the length
HOLE_RADIUS = 0.034

INK_HALF_WIDTH = 0.024
INK_START_X = NIB_TIP[0] + 0.01
INK_END_X = 0.785
INK_BASELINE = NIB_TIP[1] + 0.035
WAVE_START_X = 0.415
WAVE_AMPLITUDE = 0.09
WAVE_CYCLES = 2.0


def nib_half_width(t):
    """Half-width of the nib at fraction t of its length from the tip."""
    shoulder = 0.62
    if t <= shoulder:
        return NIB_HALF_WIDTH * math.sin(t / shoulder * math.pi / 2) ** 0.85
    if t <= 0.80:
        s = (t - shoulder) / (0.80 - shoulder)
        s = s * s * (3 - 2 * s)
        return NIB_HALF_WIDTH * (1 - 0.22 * s)
    return NIB_HALF_WIDTH * 0.78


def nib_outline():
    """The nib as a closed polygon in unit coordinates."""
    ax, ay = NIB_AXIS
    px, py = -ay, ax              # perpendicular to the axis
    steps = 48
    right, left = [], []
    for i in range(steps + 1):
        t = i / steps
        h = nib_half_width(t)
        cx = NIB_TIP[0] + ax * NIB_LENGTH * t
        cy = NIB_TIP[1] + ay * NIB_LENGTH * t
        right.append((cx + px * h, cy + py * h))
        left.append((cx - px * h, cy - py * h))
    return [NIB_TIP] + right[1:] + left[1:][::-1]


def ink_path():
    """Centre line of the written stroke: flat at the tip, then a wave."""
    points = []
    steps = 80
    for i in range(steps + 1):
        x = INK_START_X + (INK_END_X - INK_START_X) * i / steps
        y = INK_BASELINE
        if x > WAVE_START_X:
            s = (x - WAVE_START_X) / (INK_END_X - WAVE_START_X)
            envelope = math.sin(math.pi * s)
            y -= WAVE_AMPLITUDE * envelope * math.sin(2 * math.pi * WAVE_CYCLES * s)
        points.append((x, y))
    return points


def nib_point(t):
    return (NIB_TIP[0] + NIB_AXIS[0] * NIB_LENGTH * t,
            NIB_TIP[1] + NIB_AXIS[1] * NIB_LENGTH * t)


# ------------------------------------------------------ distance functions

def sd_rounded_box(x, y, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else ((x - ax) * dx + (y - ay) * dy) / length2
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def sd_polygon(x, y, pts):
    """Signed distance to a simple polygon (negative inside)."""
    best = float("inf")
    inside = False
    n = len(pts)
    for i in range(n):
        ax, ay = pts[i]
        bx, by = pts[(i + 1) % n]
        best = min(best, segment_distance(x, y, ax, ay, bx, by))
        if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
            inside = not inside
    return -best if inside else best


def sd_polyline(x, y, pts, half_width):
    best = float("inf")
    for i in range(len(pts) - 1):
        ax, ay = pts[i]
        bx, by = pts[i + 1]
        best = min(best, segment_distance(x, y, ax, ay, bx, by))
    return best - half_width


def bounds(pts, pad):
    xs = [p[0] for p in pts]
    ys = [p[1] for p in pts]
    return (min(xs) - pad, min(ys) - pad, max(xs) + pad, max(ys) + pad)


# ------------------------------------------------------------- the layers

def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def tile_colour(x, y):
    t = (y - TILE_INSET) / (1 - 2 * TILE_INSET)
    return mix(TILE_TOP, TILE_BOTTOM, min(max(t, 0.0), 1.0))


def build_layers(pixel):
    """Shapes in painting order: (bounds, signed distance, colour at a point).

    Thin strokes are kept at least two pixels (the slit one) wide so that
    they survive at small sizes; the smallest icon leaves the slit out.
    """
    ink_half = max(INK_HALF_WIDTH, 1.0 * pixel)
    slit_half = max(SLIT_HALF_WIDTH, 0.5 * pixel)
    lo, hi = TILE_INSET, 1 - TILE_INSET
    nib = nib_outline()
    ink = ink_path()
    slit_a, slit_b = nib_point(0.0), nib_point(HOLE_AT)
    hole = nib_point(HOLE_AT)
    ax, ay = NIB_AXIS

    def tile(x, y):
        return sd_rounded_box(x, y, lo, lo, hi, hi, TILE_RADIUS)

    def nib_shape(x, y):
        d = sd_polygon(x, y, nib)
        if pixel > 1 / 20:
            return d  # at 16 px the slit would only smudge the nib
        cut = min(segment_distance(x, y, *slit_a, *slit_b) - slit_half,
                  math.hypot(x - hole[0], y - hole[1]) - HOLE_RADIUS)
        return max(d, -cut)

    def nib_colour(x, y):
        # The half on the lit (upper-left) side is white, the other shaded.
        side = (x - NIB_TIP[0]) * ay - (y - NIB_TIP[1]) * ax
        return NIB_LIGHT if side > 0 else NIB_SHADE

    def ink_shape(x, y):
        return sd_polyline(x, y, ink, ink_half)

    return [
        ((lo, lo, hi, hi), tile, tile_colour),
        (bounds(ink, ink_half), ink_shape, lambda x, y: INK),
        (bounds(nib, 0.0), nib_shape, nib_colour),
    ]


# -------------------------------------------------------------- rendering

def coverage(distance_at, x, y, pixel):
    """Area of the pixel centred on (x, y) that lies inside the shape."""
    d = distance_at(x, y)
    if d > pixel:
        return 0.0
    if d < -pixel:
        return 1.0
    total = 0.0
    q = pixel / 4
    for sx in (-q, q):
        for sy in (-q, q):
            ds = distance_at(x + sx, y + sy) / (pixel / 2)
            total += min(max(0.5 - ds, 0.0), 1.0)
    return total / 4


def render(size):
    """Straight-alpha RGBA pixels, rows top to bottom, as bytes."""
    rgb = [[0.0, 0.0, 0.0] for _ in range(size * size)]
    alpha = [0.0] * (size * size)
    pixel = 1.0 / size
    for (x0, y0, x1, y1), distance_at, colour_at in build_layers(pixel):
        i0 = max(int(x0 * size) - 1, 0)
        i1 = min(int(x1 * size) + 2, size)
        j0 = max(int(y0 * size) - 1, 0)
        j1 = min(int(y1 * size) + 2, size)
        for j in range(j0, j1):
            y = (j + 0.5) * pixel
            for i in range(i0, i1):
                x = (i + 0.5) * pixel
                a = coverage(distance_at, x, y, pixel)
                if a <= 0.0:
                    continue
                colour = colour_at(x, y)
                k = j * size + i
                # "Over" in premultiplied form.
                out = rgb[k]
                for c in range(3):
                    out[c] = colour[c] * a + out[c] * (1 - a)
                alpha[k] = a + alpha[k] * (1 - a)
    data = bytearray()
    for k in range(size * size):
        a = alpha[k]
        if a <= 0.0:
            data += b"\0\0\0\0"
            continue
        data += bytes(min(255, int(round(v / a))) for v in rgb[k])
        data.append(int(round(a * 255)))
    return bytes(data)


# ---------------------------------------------------------------- writers

def png_chunk(kind, body):
    crc = zlib.crc32(kind + body) & 0xFFFFFFFF
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)


def encode_png(size, rgba):
    stride = size * 4
    raw = bytearray()
    for row in range(size):
        raw.append(0)                     # filter type: none
        raw += rgba[row * stride:(row + 1) * stride]
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n"
            + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + png_chunk(b"IEND", b""))


def encode_ico(pngs):
    """An ICO file whose entries are PNG images, smallest first."""
    sizes = sorted(pngs)
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = len(header) + 16 * len(sizes)
    entries, images = b"", b""
    for size in sizes:
        data = pngs[size]
        edge = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32,
                               len(data), offset)
        images += data
        offset += len(data)
    return header + entries + images


def fmt(v):
    return ("%.2f" % (v * 512)).rstrip("0").rstrip(".")


def svg_points(pts):
    return " ".join(fmt(x) + "," + fmt(y) for x, y in pts)


def encode_svg():
    """The same drawing as a scalable image on a 512-unit canvas."""
    lo, hi = TILE_INSET, 1 - TILE_INSET
    slit_a, slit_b = nib_point(0.0), nib_point(HOLE_AT)
    hole = nib_point(HOLE_AT)
    ax, ay = NIB_AXIS
    hex_of = lambda c: "#%02x%02x%02x" % c
    # The shaded half: the nib clipped to the side of the axis away from the light.
    far = 2.0
    shade_clip = [(NIB_TIP[0] - ax * far, NIB_TIP[1] - ay * far),
                  (NIB_TIP[0] + ax * far, NIB_TIP[1] + ay * far),
                  (NIB_TIP[0] + ax * far - ay * far, NIB_TIP[1] + ay * far + ax * far),
                  (NIB_TIP[0] - ax * far - ay * far, NIB_TIP[1] - ay * far + ax * far)]
    lines = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">',
        '  <defs>',
        '    <linearGradient id="tile" x1="0" y1="%s" x2="0" y2="%s" gradientUnits="userSpaceOnUse">'
        % (fmt(lo), fmt(hi)),
        '      <stop offset="0" stop-color="%s"/>' % hex_of(TILE_TOP),
        '      <stop offset="1" stop-color="%s"/>' % hex_of(TILE_BOTTOM),
        '    </linearGradient>',
        '    <clipPath id="shade"><polygon points="%s"/></clipPath>' % svg_points(shade_clip),
        '    <mask id="cut" maskUnits="userSpaceOnUse" x="0" y="0" width="512" height="512">',
        '      <rect width="512" height="512" fill="#fff"/>',
        '      <line x1="%s" y1="%s" x2="%s" y2="%s" stroke="#000" stroke-width="%s"/>'
        % (fmt(slit_a[0]), fmt(slit_a[1]), fmt(slit_b[0]), fmt(slit_b[1]),
           fmt(2 * SLIT_HALF_WIDTH)),
        '      <circle cx="%s" cy="%s" r="%s" fill="#000"/>'
        % (fmt(hole[0]), fmt(hole[1]), fmt(HOLE_RADIUS)),
        '    </mask>',
        '  </defs>',
        '  <rect x="%s" y="%s" width="%s" height="%s" rx="%s" fill="url(#tile)"/>'
        % (fmt(lo), fmt(lo), fmt(hi - lo), fmt(hi - lo), fmt(TILE_RADIUS)),
        '  <polyline points="%s" fill="none" stroke="%s" stroke-width="%s" '
        'stroke-linecap="round" stroke-linejoin="round"/>'
        % (svg_points(ink_path()), hex_of(INK), fmt(2 * INK_HALF_WIDTH)),
        '  <g mask="url(#cut)">',
        '    <polygon points="%s" fill="%s"/>' % (svg_points(nib_outline()), hex_of(NIB_LIGHT)),
        '    <polygon points="%s" fill="%s" clip-path="url(#shade)"/>'
        % (svg_points(nib_outline()), hex_of(NIB_SHADE)),
        '  </g>',
        '</svg>',
    ]
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------------- main

PNG_FILES = [("32x32.png", 32), ("128x128.png", 128),
             ("128x128@2x.png", 256), ("icon.png", 512)]
ICO_SIZES = [16, 24, 32, 48, 64, 256]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    pngs = {}
    for size in sorted(set([s for _, s in PNG_FILES] + ICO_SIZES)):
        pngs[size] = encode_png(size, render(size))
    for name, size in PNG_FILES:
        with open(os.path.join(out, name), "wb") as f:
            f.write(pngs[size])
    with open(os.path.join(out, "icon.ico"), "wb") as f:
        f.write(encode_ico({s: pngs[s] for s in ICO_SIZES}))
    with open(os.path.join(out, "kelto-writing.svg"), "w", encoding="utf-8") as f:
        f.write(encode_svg())


if __name__ == "__main__":
    main()
