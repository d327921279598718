#!/usr/bin/python3
"""Draws the editor's three pictures into Resources/:

  layout04knob01onfs8.png     400 x 400 knob: a translucent, polished grey disc in a
                              darker knurled ring, three cyan ticks 168 px from the
                              centre (12 o'clock, 135 and 225 degrees clockwise).
  layout04knob01dotonfs8.png  400 x 400 marker: a glowing cyan dot centred at (200, 82)
                              on a transparent square; the look turns it about the centre.
  layout04NoKnobsfs8.png      1100 x 1003 background: the editor face at twice the window
                              scale (550 x 500): title band, preset rail, the reverb-type
                              box, two knob wells with captions, and a framed, rendered
                              photograph of a stone nave.

All three are 8-bit palette PNGs, not interlaced; the knob and the marker carry a tRNS
chunk, the background is opaque and has none. Everything is computed from formulas and
integer hashes (no random generator, no external images), so every run gives the same
bytes. Text is Open Sans from Debian's fonts-open-sans.

Usage:
  make_pictures.py [--out DIR]         draw the pictures (default: Resources/ next to tools/)
  make_pictures.py --check [--out DIR] verify size, colour type, bit depth, interlace, tRNS
  make_pictures.py --preview PATH      compose the editor at window scale with mock controls
Needs Debian's python3-pil and python3-numpy.
"""

import argparse
import math
import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONT_DIR = "/usr/share/fonts/truetype/open-sans"
KNOB_NAME = "layout04knob01onfs8.png"
MARKER_NAME = "layout04knob01dotonfs8.png"
BACKGROUND_NAME = "layout04NoKnobsfs8.png"

CYAN = np.array([30, 174, 219], dtype=np.float64) / 255.0  # the look's glow colour 0xff1eaedb
KNOB_SIZE = 400
TICK_ANGLES = (0.0, 135.0, 225.0)  # degrees clockwise from 12 o'clock: the knob's middle and its two ends
BG_W, BG_H = 1100, 1003

# Control rectangles of the window (x, y, w, h); the picture is drawn at twice this scale.
BAR_RECT = (24, 134, 166, 22)
MIX_RECT = (38, 172, 135, 135)
GAIN_RECT = (38, 308, 135, 135)
BYPASS_RECT = (466, 9, 71, 50)
VERSION_RECT = (213, 34, 100, 10)
PRESET_ROW = [("A-B", 20, 55), ("Copy", 80, 55), ("Save", 190, 55), ("box", 250, 220), ("Delete", 475, 55)]
PRESET_Y, PRESET_H = 77, 22


# ----------------------------------------------------------------------------- helpers

def font(weight, size):
    return ImageFont.truetype(os.path.join(FONT_DIR, "OpenSans-%s.ttf" % weight), size)


def grid(w, h):
    """Pixel-centre coordinates."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    return x + 0.5, y + 0.5


def cover(d, soft=1.0):
    """Anti-aliased coverage of a signed distance (negative inside), soft = edge width."""
    return np.clip(0.5 - d / soft, 0.0, 1.0)


def smoothstep(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def sd_round_rect(x, y, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2.0, (y0 + y1) / 2.0
    hx, hy = (x1 - x0) / 2.0 - r, (y1 - y0) / 2.0 - r
    qx, qy = np.abs(x - cx) - hx, np.abs(y - cy) - hy
    outside = np.hypot(np.maximum(qx, 0.0), np.maximum(qy, 0.0))
    return outside + np.minimum(np.maximum(qx, qy), 0.0) - r


def sd_segment(x, y, ax, ay, bx, by):
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    h = np.clip((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0)
    return np.hypot(px - dx * h, py - dy * h)


def hash2(ix, iy, salt=0):
    """Deterministic integer hash of two integer arrays -> floats in [0, 1)."""
    h = (np.asarray(ix, dtype=np.int64) * 374761393 + np.asarray(iy, dtype=np.int64) * 668265263
         + salt * 2246822519) & 0xFFFFFFFF
    h = ((h ^ (h >> 13)) * 1274126177) & 0xFFFFFFFF
    h = h ^ (h >> 16)
    return (h & 0xFFFFFF).astype(np.float64) / float(0x1000000)


def value_noise(x, y, salt=0):
    ix, iy = np.floor(x), np.floor(y)
    fx, fy = x - ix, y - iy
    ux, uy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    ix, iy = ix.astype(np.int64), iy.astype(np.int64)
    a, b = hash2(ix, iy, salt), hash2(ix + 1, iy, salt)
    c, d = hash2(ix, iy + 1, salt), hash2(ix + 1, iy + 1, salt)
    return (a * (1 - ux) + b * ux) * (1 - uy) + (c * (1 - ux) + d * ux) * uy


def fbm(x, y, octaves=4, salt=0):
    total, amp, norm = 0.0, 1.0, 0.0
    for o in range(octaves):
        total = total + amp * value_noise(x, y, salt + 17 * o)
        norm += amp
        x, y, amp = x * 2.03, y * 2.03, amp * 0.5
    return total / norm


def over(dst, colour, alpha):
    """Paint an opaque colour with coverage alpha over an RGB float image, in place."""
    a = alpha[..., None]
    dst *= 1.0 - a
    dst += a * np.asarray(colour, dtype=np.float64)


def over_rgba(dst_rgb, dst_a, rgb, a):
    """Source-over for straight-alpha RGBA float layers, in place."""
    out_a = a + dst_a * (1.0 - a)
    safe = np.where(out_a > 1e-9, out_a, 1.0)
    dst_rgb[:] = (rgb * a[..., None] + dst_rgb * (dst_a * (1.0 - a))[..., None]) / safe[..., None]
    dst_a[:] = out_a


def gaussian(a, sigma):
    """Separable Gaussian blur of a 2-D float array (edges extended)."""
    r = int(math.ceil(3.0 * sigma))
    k = np.exp(-0.5 * (np.arange(-r, r + 1) / sigma) ** 2)
    k /= k.sum()
    for axis in (0, 1):
        pad = [(0, 0), (0, 0)]
        pad[axis] = (r, r)
        p = np.pad(a, pad, mode="edge")
        n = a.shape[axis]
        acc = np.zeros_like(a)
        for i, kv in enumerate(k):
            acc += kv * (p[i:i + n] if axis == 0 else p[:, i:i + n])
        a = acc
    return a


def blur_rgb(rgb, sigma):
    return np.stack([gaussian(rgb[..., c], sigma) for c in range(3)], axis=-1)


def text_mask(w, h, text, fnt, xy, anchor="ls", tracking=0.0):
    """Coverage of anti-aliased text; tracking adds pixels between letters."""
    m = Image.new("L", (w, h), 0)
    d = ImageDraw.Draw(m)
    if tracking == 0.0:
        d.text(xy, text, font=fnt, fill=255, anchor=anchor)
    else:
        total = sum(fnt.getlength(ch) for ch in text) + tracking * (len(text) - 1)
        x, y = xy
        if anchor[0] == "m":
            x -= total / 2.0
        elif anchor[0] == "r":
            x -= total
        for ch in text:
            d.text((x, y), ch, font=fnt, fill=255, anchor="l" + anchor[1])
            x += fnt.getlength(ch) + tracking
    return np.asarray(m, dtype=np.float64) / 255.0


def text_width(text, fnt, tracking=0.0):
    return sum(fnt.getlength(ch) for ch in text) + tracking * (len(text) - 1) if tracking else fnt.getlength(text)


def to_u8(a):
    return np.clip(np.round(a * 255.0), 0, 255).astype(np.uint8)


def save_palette_png(img, path):
    """Quantise to a 256-entry palette (alpha kept through tRNS) and save non-interlaced."""
    q = img.quantize(colors=256, method=Image.Quantize.LIBIMAGEQUANT, dither=Image.Dither.FLOYDSTEINBERG)
    q.save(path, format="PNG", optimize=True, bits=8)


# ----------------------------------------------------------------------------- knob

def draw_knob():
    s = KNOB_SIZE
    x, y = grid(s, s)
    c = s / 2.0
    dx, dy = x - c, y - c
    r = np.hypot(dx, dy)
    theta = np.arctan2(dx, -dy)  # clockwise from 12 o'clock
    rgb = np.zeros((s, s, 3))
    a = np.zeros((s, s))

    # Soft contact shadow under the body, slightly below (light from above).
    # (only outside the body, so the disc stays translucent)
    sh = gaussian(cover(np.hypot(dx, dy - 7.0) - 148.0, 1.0), 9.0) * (1.0 - cover(r - 146.0, 1.0))
    over_rgba(rgb, a, np.zeros((s, s, 3)), 0.55 * sh)

    # Knurled outer ring, darker than the disc, lit from the top.
    ring_out, ring_in = 150.0, 134.0
    ring_cov = cover(r - ring_out, 1.2) * (1.0 - cover(r - (ring_in - 6.0), 1.0))
    light = 0.5 - 0.5 * dy / np.maximum(r, 1e-6)  # 1 at top, 0 at bottom
    knurl = 0.5 + 0.5 * np.cos(theta * 90.0)
    knurl = knurl ** 2
    ring_shade = 0.085 + 0.10 * light + 0.03 * knurl * smoothstep(ring_in, ring_in + 3.0, r)
    # bevel: bright lip on the top outer edge, dark lower edge
    lip = np.exp(-((r - (ring_out - 1.8)) ** 2) / 2.0) * (light ** 1.5)
    ring_shade = ring_shade + 0.22 * lip
    ring_rgb = np.stack([ring_shade] * 3, axis=-1) * np.array([0.98, 1.0, 1.03])
    over_rgba(rgb, a, ring_rgb, 0.96 * ring_cov)

    # Dark groove between ring and disc.
    groove = np.exp(-((r - ring_in) ** 2) / 3.0)
    over_rgba(rgb, a, np.zeros((s, s, 3)) + 0.03, 0.8 * groove * cover(r - ring_out, 1.0))

    # The disc: translucent polished grey with a radial gradient, conic (turned-metal)
    # highlights and fine concentric machining lines.
    disc_r = 131.0
    disc_cov = cover(r - disc_r, 1.4)
    base = 0.36 - 0.10 * (r / disc_r) ** 2 + 0.06 * (-dy / disc_r)
    cone = (np.cos(2.0 * (theta - 0.55)) ** 2) ** 6 * 0.10 + (np.cos(2.0 * (theta + 0.5)) ** 2) ** 10 * 0.05
    lines = 0.012 * np.sin(r * 2.1) + 0.012 * (hash2(np.floor(r * 1.5).astype(np.int64), 7) - 0.5)
    dimple = -0.035 * np.exp(-(r / 38.0) ** 2)
    rim_hi = 0.16 * np.exp(-((r - (disc_r - 2.0)) ** 2) / 2.5) * (light ** 2)
    rim_lo = -0.08 * np.exp(-((r - (disc_r - 2.0)) ** 2) / 3.0) * ((1.0 - light) ** 2)
    shade = base + cone * smoothstep(disc_r, disc_r - 25.0, r) + lines + dimple + rim_hi + rim_lo
    disc_rgb = np.stack([shade * 0.985, shade, shade * 1.02], axis=-1)
    over_rgba(rgb, a, disc_rgb, 0.86 * disc_cov)

    # Cyan ticks with a faint glow, from r = 160 to 176 (centre near 168).
    tick = np.zeros((s, s))
    for ang in TICK_ANGLES:
        t = math.radians(ang)
        ux, uy = math.sin(t), -math.cos(t)
        d = sd_segment(x, y, c + ux * 160.0, c + uy * 160.0, c + ux * 176.0, c + uy * 176.0) - 3.4
        tick = np.maximum(tick, cover(d, 1.1))
    glow = gaussian(tick, 4.0)
    over_rgba(rgb, a, np.zeros((s, s, 3)) + CYAN, np.clip(0.55 * glow, 0, 1))
    tick_rgb = np.zeros((s, s, 3)) + (CYAN * 0.85 + 0.15)
    over_rgba(rgb, a, tick_rgb, tick)

    return Image.fromarray(np.dstack([to_u8(rgb), to_u8(a)]), "RGBA")


def draw_marker():
    s = KNOB_SIZE
    x, y = grid(s, s)
    r = np.hypot(x - 200.0, y - 82.0)
    core = cover(r - 9.5, 1.2)
    glow = np.exp(-(r / 15.0) ** 2) * 0.75 + np.exp(-(r / 8.0) ** 2) * 0.25
    glow = glow * smoothstep(37.5, 25.0, r)
    a = np.clip(np.maximum(core, glow), 0.0, 1.0)
    hot = np.exp(-(r / 6.0) ** 2)
    rgb = CYAN[None, None, :] * (1.0 - hot[..., None]) + np.array([0.86, 0.97, 1.0]) * hot[..., None]
    rgb = rgb * (0.75 + 0.25 * core[..., None])
    rgb = np.where(a[..., None] > 0, rgb, 0.0)
    return Image.fromarray(np.dstack([to_u8(rgb), to_u8(a)]), "RGBA")


# ----------------------------------------------------------------------------- nave photograph

def render_nave(w, h, ss=2):
    """Ray-casts a gothic stone nave with sunlight through the clerestory (HDR -> sRGB)."""
    W_, H_ = w * ss, h * ss
    px, py = grid(W_, H_)
    aspect = W_ / H_
    tan_half = math.tan(math.radians(72.0) / 2.0)
    shift = 0.34  # lens shift upwards: verticals stay vertical
    u = (px / W_ * 2.0 - 1.0) * tan_half * aspect
    v = (1.0 - py / H_ * 2.0) * tan_half + shift
    dx, dy, dz = u, v, np.ones_like(u)
    n = np.sqrt(dx * dx + dy * dy + dz * dz)
    dx, dy, dz = dx / n, dy / n, dz / n
    ox, oy, oz = 0.0, 1.6, 0.0

    HW = 4.6          # nave half width
    HS = 13.2         # vault springing height
    BAY = 4.8         # column spacing
    Z0 = 5.0          # first column
    ZEND = 52.0       # end wall
    RC = 0.48         # column radius
    AISLE = 4.0       # aisle width
    HA = 7.2          # aisle ceiling
    ARC_SPRING = 5.4  # arcade arch springing
    INF = 1e9
    PEW_X0, PEW_X1, PEW_Z0, PEW_Z1, PEW_H = 1.05, HW - 0.75, 6.5, 34.0, 0.95

    t_best = np.full(dx.shape, INF)
    kind = np.zeros(dx.shape, dtype=np.int32)  # 1 floor 2 wall 3 vault 4 column 5 end 6 aisle wall 7 aisle ceil

    def take(t, k, mask=None):
        ok = (t > 1e-4) & (t < t_best)
        if mask is not None:
            ok &= mask
        t_best[ok] = t[ok]
        kind[ok] = k

    with np.errstate(divide="ignore", invalid="ignore"):
        # floor
        tf = np.where(dy < 0, (0.0 - oy) / dy, INF)
        take(tf, 1)
        # end wall
        te = (ZEND - oz) / dz
        take(te, 5)
        # vault: two circular arcs extruded along z (pointed barrel)
        R = 1.32 * HW
        for side in (-1.0, 1.0):
            cx = -side * (R - HW)
            a_ = dx * dx + dy * dy
            b_ = 2.0 * ((ox - cx) * dx + (oy - HS) * dy)
            c_ = (ox - cx) ** 2 + (oy - HS) ** 2 - R * R
            disc = b_ * b_ - 4.0 * a_ * c_
            sq = np.sqrt(np.maximum(disc, 0.0))
            for root in ((-b_ - sq) / (2.0 * a_), (-b_ + sq) / (2.0 * a_)):
                hx, hy = ox + root * dx, oy + root * dy
                valid = (disc > 0) & (hy >= HS) & (side * hx >= 0.0)
                take(root, 3, valid)
        # side walls with arcade openings and clerestory; openings lead into aisles
        through = np.zeros(dx.shape, dtype=bool)
        for side in (-1.0, 1.0):
            tw = np.where(side * dx > 0, (side * HW - ox) / dx, INF)
            hy, hz = oy + tw * dy, oz + tw * dz
            s = np.mod(hz - Z0, BAY)
            d_mid = np.abs(s - BAY / 2.0)
            half = BAY / 2.0 - 0.62
            Ra = 1.3 * half
            top = ARC_SPRING + np.sqrt(np.maximum(Ra * Ra - (np.minimum(d_mid, half) + Ra - half) ** 2, 0.0))
            opening = (hz > Z0) & (hz < ZEND - 1.0) & (d_mid < half) & (hy < top) & (hy > 0.0)
            solid = (hy <= HS + 0.05) & ~opening
            take(tw, 2, solid & (tw < INF))
            through |= opening & (tw < t_best)
        # columns (half engaged in the arcade wall)
        for side in (-1.0, 1.0):
            for k in range(12):
                zc = Z0 + k * BAY
                if zc > ZEND - 1.0:
                    break
                cx = side * HW
                a_ = dx * dx + dz * dz
                b_ = 2.0 * ((ox - cx) * dx + (oz - zc) * dz)
                c_ = (ox - cx) ** 2 + (oz - zc) ** 2 - RC * RC
                disc = b_ * b_ - 4.0 * a_ * c_
                root = (-b_ - np.sqrt(np.maximum(disc, 0.0))) / (2.0 * a_)
                hy = oy + root * dy
                take(root, 4, (disc > 0) & (hy < HS) & (hy > 0))
        # aisles behind the arcade
        for side in (-1.0, 1.0):
            ta = np.where(side * dx > 0, (side * (HW + AISLE) - ox) / dx, INF)
            hy = oy + ta * dy
            take(ta, 6, through & (hy < HA) & (hy > 0))
            tc = np.where(dy > 0, (HA - oy) / dy, INF)
            hx = ox + tc * dx
            take(tc, 7, through & (side * hx > HW) & (side * hx < HW + AISLE))
        # pews: one block per side, seen from above as rows of wooden backs
        for side in (-1.0, 1.0):
            xa, xb = sorted((side * PEW_X0, side * PEW_X1))
            tx0, tx1 = (xa - ox) / dx, (xb - ox) / dx
            tz0, tz1 = (PEW_Z0 - oz) / dz, (PEW_Z1 - oz) / dz
            ty0, ty1 = (0.0 - oy) / dy, (PEW_H - oy) / dy
            tn = np.maximum(np.maximum(np.minimum(tx0, tx1), np.minimum(tz0, tz1)), np.minimum(ty0, ty1))
            tfar = np.minimum(np.minimum(np.maximum(tx0, tx1), np.maximum(tz0, tz1)), np.maximum(ty0, ty1))
            take(tn, 8, (tn <= tfar) & (tfar > 0))
        # floor hits beyond the arcade only count when the ray went through an opening
        hx_all = ox + t_best * dx
        bad_floor = (kind == 1) & (np.abs(hx_all) > HW + RC) & ~through
        kind[bad_floor] = 2

    # Pews: the block hit above is only a bound. Inside it stand thin backs one metre
    # apart; a ray entering the block hits the next back behind the entry point, or the
    # floor between two rows when it drops below the seats first.
    t = t_best.copy()
    pew_part = np.zeros(t.shape, dtype=np.int32)  # 1 back face, 2 top rail, 3 gap
    m = kind == 8
    with np.errstate(divide="ignore", invalid="ignore"):
        ez = oz + t * dz
        fz0 = np.mod(ez - PEW_Z0, 1.0)
        on_front = np.abs(ez - PEW_Z0) < 1e-3
        rail = m & ~on_front & (fz0 < 0.07)
        pew_part[m & on_front] = 1
        pew_part[rail] = 2
        nxt = m & ~on_front & ~rail
        zk = ez - fz0 + 1.0
        tk = (zk - oz) / dz
        yk = oy + tk * dy
        hit_back = nxt & (yk > 0.0) & (zk < PEW_Z1)
        t[hit_back] = tk[hit_back]
        pew_part[hit_back] = 1
        gap = nxt & ~hit_back
        tgap = np.where(dy < 0, -oy / dy, t)
        t[gap] = tgap[gap]
        pew_part[gap] = 3
    hx, hy, hz = ox + t * dx, oy + t * dy, oz + t * dz

    # normals
    nx = np.zeros_like(t)
    ny = np.zeros_like(t)
    nz = np.zeros_like(t)
    ny[kind == 1] = 1.0
    m = kind == 2
    nx[m] = -np.sign(hx[m])
    m = kind == 5
    nz[m] = -1.0
    m = kind == 6
    nx[m] = -np.sign(hx[m])
    m = kind == 7
    ny[m] = -1.0
    m = kind == 3
    R = 1.32 * HW
    cxv = np.where(hx < 0, (R - HW), -(R - HW))
    nx[m] = -(hx[m] - cxv[m]) / R
    ny[m] = -(hy[m] - HS) / R
    m = kind == 8
    nz[m & (pew_part == 1)] = -1.0
    ny[m & (pew_part != 1)] = 1.0
    m = kind == 4
    zc = Z0 + np.round((hz - Z0) / BAY) * BAY
    cxc = np.sign(hx) * HW
    nx[m] = (hx[m] - cxc[m]) / RC
    nz[m] = (hz[m] - zc[m]) / RC

    # --- albedo / stone texture
    stone = np.array([0.58, 0.52, 0.44])
    course = 0.55
    alb = np.zeros(t.shape + (3,))
    # walls and end wall: ashlar blocks
    uu = np.where((kind == 2) | (kind == 6), hz, hx)
    vv = hy
    row = np.floor(vv / course)
    blk = np.floor((uu + 0.55 * (np.mod(row, 2.0))) / 1.1)
    fu = np.mod(uu + 0.55 * np.mod(row, 2.0), 1.1)
    fv = np.mod(vv, course)
    mortar = np.minimum(np.minimum(fu, 1.1 - fu), np.minimum(fv, course - fv))
    joint = smoothstep(0.0, 0.025 + 0.002 * t, mortar)
    tint = 0.82 + 0.3 * hash2(row.astype(np.int64), blk.astype(np.int64), 3)
    grain = 0.85 + 0.3 * fbm(uu * 3.0, vv * 3.0, 3, 11)
    wall_alb = stone[None, None, :] * (tint * grain * (0.55 + 0.45 * joint))[..., None]
    alb[:] = wall_alb
    # vault: lighter plastered webs with dark transverse ribs at each bay
    m = kind == 3
    rib = np.exp(-((np.mod(hz - Z0 + BAY / 2.0, BAY) - BAY / 2.0) / 0.18) ** 2)
    ridge = np.exp(-(hx / 0.16) ** 2)
    vault_alb = np.array([0.66, 0.61, 0.53])[None, None, :] * (
        (0.9 + 0.2 * fbm(hx * 1.5, hz * 1.5, 3, 21)) * (1.0 - 0.45 * np.maximum(rib, ridge)))[..., None]
    alb[m] = vault_alb[m]
    # columns: smooth stone with vertical fluting
    m = kind == 4
    ang = np.arctan2(nz, nx)
    flute = 0.88 + 0.12 * np.cos(ang * 12.0)
    col_alb = stone[None, None, :] * (flute * (0.9 + 0.2 * fbm(ang * 3.0, hy * 2.0, 3, 31)))[..., None]
    alb[m] = col_alb[m]
    # floor: polished marble checker
    m = kind == 1
    tile = np.mod(np.floor(hx / 1.15) + np.floor(hz / 1.15), 2.0)
    veins = fbm(hx * 1.7 + 3.0 * fbm(hx * 0.6, hz * 0.6, 2, 41), hz * 1.7, 4, 43)
    tlin = smoothstep(0.0, 0.02 + 0.0015 * t, np.minimum(np.mod(hx, 1.15), np.mod(hz, 1.15)))
    floor_alb = np.where(tile[..., None] > 0.5, np.array([0.46, 0.43, 0.39]), np.array([0.24, 0.22, 0.20]))
    wear = 0.8 + 0.35 * fbm(hx * 0.35, hz * 0.35, 3, 45)
    floor_alb = floor_alb * ((0.8 + 0.35 * veins) * wear * (0.75 + 0.25 * tlin))[..., None]
    alb[m] = floor_alb[m]
    # pews: dark oak; rows of backs one metre apart, gaps in between
    m = kind == 8
    rail_band = smoothstep(PEW_H - 0.12, PEW_H - 0.08, hy)
    pew_v = np.where(pew_part == 2, 1.0,
                     np.where(pew_part == 3, 0.12, (0.45 + 0.5 * rail_band) * (0.5 + 0.5 * smoothstep(0.0, 0.8, hy))))
    pew_alb = np.array([0.40, 0.25, 0.14])[None, None, :] * (
        pew_v * (0.85 + 0.3 * fbm(hx * 6.0, hy * 30.0, 2, 61)))[..., None]
    alb[m] = pew_alb[m]

    # --- lighting
    L = np.array([0.62, -0.62, -0.48])
    L = L / np.linalg.norm(L)
    sun_col = np.array([1.0, 0.80, 0.56]) * 5.2

    def clerestory_lit(qx, qy, qz):
        """1 where a point lies in sunlight that entered through a left clerestory window."""
        tb = (qx + HW) / L[0]
        wy, wz = qy - L[1] * tb, qz - L[2] * tb
        s_ = np.mod(wz - Z0, BAY)
        dm = np.abs(s_ - BAY / 2.0)
        hwin = 0.75
        Rw = 1.3 * hwin
        topw = 11.2 + np.sqrt(np.maximum(Rw * Rw - (np.minimum(dm, hwin) + Rw - hwin) ** 2, 0.0))
        inside = (dm < hwin) & (wy > 8.6) & (wy < topw) & (wz > Z0) & (wz < ZEND - 2.0)
        edge = smoothstep(0.0, 0.08, hwin - dm) * smoothstep(8.6, 8.75, wy)
        return np.where(inside & (tb > 0), edge, 0.0)

    ndotl = np.clip(-(nx * L[0] + ny * L[1] + nz * L[2]), 0.0, 1.0)
    lit = clerestory_lit(hx, hy, hz) * ndotl
    aisle = (np.abs(hx) > HW + 0.05) & (kind != 4)
    lit = np.where(aisle, 0.0, lit)

    # soft fill: hemispherical sky from the windows above, end-window glow, occlusion
    hemi = 0.035 + 0.02 * np.clip(ny, -1, 1) + 0.03 * smoothstep(2.0, HS + 5.0, hy)
    end_d2 = (hx - 0.0) ** 2 + (hy - 9.0) ** 2 + (hz - ZEND) ** 2
    end_dir_z = (ZEND - hz) / np.sqrt(end_d2 + 1e-9)
    end_light = 30.0 / (end_d2 + 60.0) * np.clip(0.35 + 0.65 * (nz * end_dir_z + nx * (-hx) / np.sqrt(end_d2 + 1e-9)
                                                                   + ny * (9.0 - hy) / np.sqrt(end_d2 + 1e-9)), 0.0, 1.0)
    ao = 1.0 - 0.55 * np.exp(-hy / 0.9) * np.where(kind == 1, np.exp(-(HW - np.abs(hx)) / 0.9), 1.0)
    ao = ao * np.where(aisle, 0.22, 1.0)
    fill = (hemi + end_light)[..., None] * np.array([0.70, 0.76, 0.90]) * ao[..., None]
    col = alb * (fill + lit[..., None] * sun_col)

    # emissive: end lancet window with tracery, rose above it, clerestory and aisle windows
    def lancet(qx, qy, cx_, w_, y0, y1):
        dmx = np.abs(qx - cx_)
        Rl = 1.25 * w_
        topl = y1 + np.sqrt(np.maximum(Rl * Rl - (np.minimum(dmx, w_) + Rl - w_) ** 2, 0.0))
        return (dmx < w_) & (qy > y0) & (qy < topl)

    m = kind == 5
    win = np.zeros_like(t)
    for cxw in (-1.05, 1.05):
        win = np.maximum(win, lancet(hx, hy, cxw, 0.78, 2.8, 9.6).astype(np.float64))
    rr = np.hypot(hx, hy - 14.2)
    rose = (rr < 2.2) & ~((np.abs(np.mod(np.arctan2(hy - 14.2, hx) * 8.0 / math.pi + 0.5, 1.0) - 0.5) < 0.08) & (rr > 0.6))
    rose &= ~(np.abs(rr - 1.25) < 0.07)
    win = np.maximum(win, rose.astype(np.float64))
    glass = (np.array([1.0, 0.86, 0.62])[None, None, :] * (7.0 + 3.0 * fbm(hx * 2.0, hy * 2.0, 2, 51))[..., None])
    col = np.where((m & (win > 0))[..., None], glass, col)
    # clerestory windows on both walls (seen at a grazing angle)
    m = kind == 2
    s_ = np.mod(hz - Z0, BAY)
    cle = lancet(s_, hy, BAY / 2.0, 0.75, 8.6, 11.2) & (hz > Z0) & (hz < ZEND - 2.0)
    cle_col = np.where((hx < 0)[..., None], np.array([1.0, 0.9, 0.75]) * 9.0, np.array([0.75, 0.85, 1.0]) * 3.0)
    col = np.where((m & cle)[..., None], cle_col, col)
    m = kind == 6
    aw = lancet(np.mod(hz - Z0, BAY), hy, BAY / 2.0, 0.55, 1.8, 5.4) & (hz > Z0)
    col = np.where((m & aw)[..., None], np.array([0.95, 0.88, 0.78])[None, None, :] * 2.4, col)

    # glossy floor: reflection of the end windows, blurred with distance
    m = kind == 1
    rt = (ZEND - hz) / np.maximum(dz, 1e-6)
    ry = hy - dy * rt  # mirrored ray climbs
    rx = hx + dx * rt
    refl = np.zeros_like(t)
    for cxw in (-1.05, 1.05):
        dd = np.maximum(np.abs(rx - cxw) - 0.78, 0.0)
        vy = np.maximum(np.maximum(2.8 - ry, ry - 10.5), 0.0)
        refl += np.exp(-(dd * dd) / (0.02 + 0.0002 * rt * rt) - (vy * vy) / (0.3 + 0.002 * rt * rt))
    fres = 0.04 + 0.96 * (1.0 - np.abs(dy)) ** 5
    col += ((m & ~aisle) * refl * fres * smoothstep(8.0, 30.0, hz) * 1.6)[..., None] * np.array([1.0, 0.85, 0.62])

    # volumetric sunbeams: march along the view ray through the clerestory light
    nsteps = 40
    tmax = np.minimum(t, 60.0)
    beam = np.zeros_like(t)
    jitter = hash2(np.floor(px).astype(np.int64), np.floor(py).astype(np.int64), 71)
    for i in range(nsteps):
        ts = tmax * (i + jitter) / nsteps
        qx, qy, qz = ox + ts * dx, oy + ts * dy, oz + ts * dz
        inside = (np.abs(qx) < HW) & (qy < HS + 4.0)
        beam += clerestory_lit(qx, qy, qz) * inside
    beam *= tmax / nsteps
    # forward scattering towards the viewer makes beams seen against the sun brighter
    phase = 0.6 + 0.8 * np.clip(-(dx * L[0] + dy * L[1] + dz * L[2]), 0, 1) ** 2
    col += (beam * phase * 0.03)[..., None] * np.array([1.0, 0.84, 0.62])

    # aerial perspective: warm haze deeper in the nave
    haze = 1.0 - np.exp(-np.minimum(t, 80.0) / 70.0)
    col = col * (1.0 - haze[..., None] * 0.45) + haze[..., None] * np.array([0.30, 0.25, 0.19]) * 0.3

    # downsample (supersampling anti-aliasing)
    col = col.reshape(h, ss, w, ss, 3).mean(axis=(1, 3))

    # bloom from the bright windows
    bright = np.maximum(col - 1.2, 0.0)
    bloom = blur_rgb(np.clip(bright / 4.0, 0, 1), 5.0) * 4.0 * 0.35 + blur_rgb(np.clip(bright / 4.0, 0, 1), 20.0) * 4.0 * 0.3
    col = col + bloom

    # filmic tone mapping (ACES fit) and a gentle teal/orange grade
    exposure = 1.3
    xcol = col * exposure
    mapped = (xcol * (2.51 * xcol + 0.03)) / (xcol * (2.43 * xcol + 0.59) + 0.14)
    mapped = np.clip(mapped, 0.0, 1.0)
    lum = (mapped * np.array([0.2126, 0.7152, 0.0722])).sum(axis=-1, keepdims=True)
    shadow_tint = np.array([0.93, 1.0, 1.08])
    mapped = mapped * (shadow_tint + (1.0 - shadow_tint) * smoothstep(0.0, 0.5, lum))
    srgb = np.where(mapped <= 0.0031308, mapped * 12.92, 1.055 * np.power(np.maximum(mapped, 0), 1 / 2.4) - 0.055)
    srgb = srgb + 0.35 * (smoothstep(0.0, 1.0, srgb) - srgb)  # gentle print contrast

    # vignette and fine grain
    gx, gy = grid(w, h)
    vx, vy = (gx / w - 0.5) * 2.0, (gy / h - 0.45) * 2.0
    vig = 1.0 - 0.38 * smoothstep(0.35, 1.45, np.hypot(vx * 0.95, vy * 0.8))
    srgb = srgb * vig[..., None]
    grain_n = (hash2(gx.astype(np.int64), gy.astype(np.int64), 97) - 0.5) * 0.018
    srgb = np.clip(srgb + grain_n[..., None], 0.0, 1.0)
    return srgb


# ----------------------------------------------------------------------------- background

def draw_background():
    w, h = BG_W, BG_H
    x, y = grid(w, h)
    img = np.zeros((h, w, 3))
    # base: deep graphite with a slight vertical falloff and a barely visible brushed grain
    base = 0.098 - 0.022 * (y / h) + 0.006 * (fbm(x * 0.004, y * 0.4, 2, 5) - 0.5)
    img[:] = (base[..., None] * np.array([0.97, 1.0, 1.05]))

    # title band
    band_h = 136
    band = y < band_h
    tb = 0.062 - 0.018 * (y / band_h)
    img[band] = (tb[..., None] * np.array([0.97, 1.0, 1.06]))[band]
    # engraved divider: dark line, then a light one, with a cyan accent fading out
    over(img, (0.01, 0.01, 0.012), cover(np.abs(y - (band_h + 0.5)) - 1.0, 1.0))
    over(img, (0.19, 0.195, 0.205), cover(np.abs(y - (band_h + 2.5)) - 0.5, 1.0))
    accent = cover(np.abs(y - (band_h + 0.5)) - 1.0, 1.0) * np.clip(1.0 - (x - 40.0) / 520.0, 0, 1) * (x > 40)
    over(img, CYAN, accent * 0.9)
    over(img, CYAN, gaussian(accent, 3.0) * 0.35 * (y > band_h - 12) * (y < band_h + 14))

    # product name; its baseline lines up with the version label the program draws at 426, 68
    name_f = font("Semibold", 50)
    base_y = 92
    img_name = text_mask(w, h, "KVOstravelund", name_f, (40, base_y), "ls")
    over(img, (0.90, 0.91, 0.92), img_name)
    vend_f = font("Semibold", 18)
    over(img, (0.50, 0.52, 0.55), text_mask(w, h, "QUARNELAUDIOTOOLS", vend_f, (42, 36), "ls", tracking=4.2))
    sub_f = font("Regular", 18)
    over(img, CYAN * 0.95, text_mask(w, h, "CONVOLUTION REVERB", sub_f, (42, 120), "ls", tracking=4.2))
    # The rest of the band stays plain: the program draws its version label at picture
    # 426,68 (200 x 20) in grey 87 and the bypass button at 932,18 (142 x 100).

    # preset rail: a recessed strip under the row of preset controls
    ry0, ry1 = 2 * PRESET_Y - 12, 2 * (PRESET_Y + PRESET_H) + 12
    rail = sd_round_rect(x, y, 26, ry0, w - 26, ry1, 10)
    over(img, (0.052, 0.054, 0.058), cover(rail, 1.0))
    over(img, (0.0, 0.0, 0.0), cover(rail, 1.0) * np.exp(-(y - ry0) / 5.0) * 0.5)
    edge = cover(np.abs(rail) - 0.7, 1.0)
    over(img, (0.16, 0.165, 0.175), edge * smoothstep(ry0 + 20, ry1, y) * 0.9)
    over(img, (0.02, 0.02, 0.022), edge * smoothstep(ry1 - 20, ry0, y) * 0.9)

    # left control panel
    p0x, p0y, p1x, p1y = 24, 226, 424, 972
    panel = sd_round_rect(x, y, p0x, p0y, p1x, p1y, 14)
    sh = gaussian(cover(sd_round_rect(x, y, p0x, p0y + 6, p1x, p1y + 6, 14), 1.0), 8.0)
    over(img, (0.0, 0.0, 0.0), sh * 0.6 * (1.0 - cover(panel, 1.0)))
    pshade = 0.128 - 0.028 * (y - p0y) / (p1y - p0y)
    pcov = cover(panel, 1.0)
    img[:] = img * (1 - pcov[..., None]) + pcov[..., None] * (pshade[..., None] * np.array([0.97, 1.0, 1.05]))
    pedge = cover(np.abs(panel) - 0.6, 1.0)
    over(img, (0.24, 0.245, 0.255), pedge * smoothstep(p0y + 60, p0y, y))
    over(img, (0.05, 0.05, 0.055), pedge * smoothstep(p0y + 60, p1y, y) * 0.8)

    cap_f = font("Semibold", 19)
    cap_col = (0.60, 0.62, 0.64)
    # reverb-type box: the bar (picture 48,268 332x44) is drawn over it by the program
    bx, by, bw, bh = (2 * v for v in BAR_RECT)
    over(img, cap_col, text_mask(w, h, "REVERB TYPE", cap_f, (bx + 2, by - 12), "ls", tracking=3.0))
    box = sd_round_rect(x, y, bx - 2, by - 2, bx + bw + 2, by + bh + 2, 5)
    over(img, (0.035, 0.036, 0.04), cover(box, 1.0))
    over(img, (0.0, 0.0, 0.0), cover(box, 1.0) * np.exp(-(y - (by - 2)) / 4.0) * 0.6)
    fedge = cover(np.abs(box) - 0.7, 1.0)
    over(img, (0.27, 0.275, 0.29), fedge * smoothstep(by, by + bh + 4, y))
    over(img, (0.015, 0.015, 0.018), fedge * smoothstep(by + bh, by - 4, y))
    # six faint step marks along the box's lower edge, one per reverb type, where the
    # program's bar fill ends for that type: (type - 1) / 5 of the bar, so type 1 sits
    # at the left end (an empty bar) and type 6 at the right end (a full one)
    for k in range(6):
        sx = bx + bw * k / 5.0
        over(img, (0.20, 0.205, 0.215), cover(sd_segment(x, y, sx, by + bh - 7, sx, by + bh - 4) - 0.8, 1.0))

    # knob wells: a dark recess a little larger than the knob (knob body r ~104, ticks to ~119)
    for label, rect, scale in (("MIX", MIX_RECT, ("0", "100")), ("GAIN", GAIN_RECT, ("-18", "+18"))):
        kx, ky, kw_, kh_ = rect
        cx, cy = 2 * kx + kw_, 2 * ky + kh_
        rr = np.hypot(x - cx, y - cy)
        well_r = 126.0
        # outer bevel: shadow on the upper left, highlight on the lower right (recessed)
        lightdir = ((x - cx) * 0.5 + (y - cy) * 0.85) / np.maximum(rr, 1e-6)
        bevel = cover(rr - (well_r + 4.0), 1.0) * (1.0 - cover(rr - well_r, 1.0))
        over(img, (0.22, 0.225, 0.235), bevel * np.clip(lightdir, 0, 1) * 0.9)
        over(img, (0.02, 0.02, 0.022), bevel * np.clip(-lightdir, 0, 1) * 0.9)
        wcov = cover(rr - well_r, 1.0)
        depth = 0.03 + 0.022 * smoothstep(well_r, 40.0, rr)
        over(img, (0, 0, 0), wcov)
        img += (wcov * depth)[..., None] * np.array([0.97, 1.0, 1.06])
        # inner shadow from the rim, heavier at the top
        inner = wcov * np.exp(-(well_r - rr) / 10.0) * (0.55 + 0.45 * np.clip(-(y - cy) / well_r, 0, 1))
        over(img, (0, 0, 0), inner * 0.7)
        # caption at the well's upper left
        over(img, cap_col, text_mask(w, h, label, cap_f, (2 * kx + 8, 2 * ky + 20), "ls", tracking=3.0))
        # scale ends beside the lower ticks
        sc_f = font("Regular", 18)
        for txt, ang in zip(scale, (225.0, 135.0)):
            t_ = math.radians(ang)
            lx, ly = cx + math.sin(t_) * 140.0, cy - math.cos(t_) * 140.0
            over(img, (0.42, 0.43, 0.45), text_mask(w, h, txt, sc_f, (lx, ly + 6), "mm"))

    # framed photograph on the right
    fx0, fy0, fx1, fy1 = 448, 226, 1076, 972
    frame = sd_round_rect(x, y, fx0, fy0, fx1, fy1, 6)
    sh = gaussian(cover(sd_round_rect(x, y, fx0, fy0 + 8, fx1, fy1 + 8, 6), 1.0), 10.0)
    over(img, (0.0, 0.0, 0.0), sh * 0.7 * (1.0 - cover(frame, 1.0)))
    over(img, (0.03, 0.031, 0.034), cover(frame, 1.0))
    fe = cover(np.abs(frame) - 0.6, 1.0)
    over(img, (0.21, 0.215, 0.225), fe * smoothstep(fy0 + 80, fy0, y))
    m = 12
    ix0, iy0, ix1, iy1 = fx0 + m, fy0 + m, fx1 - m, fy1 - m
    photo = render_nave(ix1 - ix0, iy1 - iy0)
    img[iy0:iy1, ix0:ix1] = photo
    # thin light keyline around the print
    kl = cover(np.abs(sd_round_rect(x, y, ix0 - 0.5, iy0 - 0.5, ix1 + 0.5, iy1 + 0.5, 1)) - 0.5, 1.0)
    over(img, (0.30, 0.30, 0.31), kl * 0.6)

    # rows 1000..1002 are never shown; keep them the plain base colour
    img[1000:] = img[999:1000]
    return Image.fromarray(to_u8(img), "RGB")


# ----------------------------------------------------------------------------- checks

def png_chunks(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s: not a PNG" % path)
    pos, chunks = 8, []
    while pos < len(data):
        n, = struct.unpack(">I", data[pos:pos + 4])
        typ = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + n]
        crc, = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])
        if zlib.crc32(typ + body) & 0xFFFFFFFF != crc:
            raise ValueError("%s: bad CRC in %s" % (path, typ))
        chunks.append((typ.decode("latin-1"), body))
        pos += 12 + n
    return data, chunks


def check_one(path, w, h, want_trns):
    data, chunks = png_chunks(path)
    names = [c[0] for c in chunks]
    problems = []
    ihdr = chunks[0][1]
    cw, ch, depth, ctype, comp, filt, inter = struct.unpack(">IIBBBBB", ihdr)
    if names[0] != "IHDR":
        problems.append("first chunk is not IHDR")
    if (cw, ch) != (w, h):
        problems.append("size %dx%d" % (cw, ch))
    if ctype != 3:
        problems.append("colour type %d" % ctype)
    if depth != 8:
        problems.append("bit depth %d" % depth)
    if inter != 0:
        problems.append("interlaced")
    if ("tRNS" in names) != want_trns:
        problems.append("tRNS %s" % ("missing" if want_trns else "present"))
    if "tRNS" in names and names.index("tRNS") < names.index("PLTE"):
        problems.append("tRNS before PLTE")
    if names[-1] != "IEND":
        problems.append("last chunk is not IEND")
    im = Image.open(path)
    im.load()
    if want_trns:
        a = np.asarray(im.convert("RGBA"))[..., 3]
        if a.min() != 0:
            problems.append("no fully transparent pixel")
    print("%-28s %7d bytes  %dx%d depth %d type %d interlace %d  chunks %s  %s" % (
        os.path.basename(path), len(data), cw, ch, depth, ctype, inter, ",".join(names),
        "OK" if not problems else "FAIL: " + "; ".join(problems)))
    return not problems


def check(out):
    ok = check_one(os.path.join(out, KNOB_NAME), KNOB_SIZE, KNOB_SIZE, True)
    ok &= check_one(os.path.join(out, MARKER_NAME), KNOB_SIZE, KNOB_SIZE, True)
    ok &= check_one(os.path.join(out, BACKGROUND_NAME), BG_W, BG_H, False)
    # the marker's dot sits at the top centre
    a = np.asarray(Image.open(os.path.join(out, MARKER_NAME)).convert("RGBA"), dtype=np.float64)[..., 3]
    ys, xs = np.nonzero(a > 128)
    cx, cy = xs.mean() + 0.5, ys.mean() + 0.5
    dot_ok = abs(cx - 200) < 2 and abs(cy - 82) < 2
    print("marker dot centre (%.1f, %.1f) %s" % (cx, cy, "OK" if dot_ok else "FAIL"))
    return ok and dot_ok


# ----------------------------------------------------------------------------- preview

def preview(out, path):
    """The editor at window scale with stand-ins for the program's controls."""
    bg = Image.open(os.path.join(out, BACKGROUND_NAME)).convert("RGBA")
    knob = Image.open(os.path.join(out, KNOB_NAME)).convert("RGBA")
    marker = Image.open(os.path.join(out, MARKER_NAME)).convert("RGBA")
    win = bg.crop((0, 0, 1100, 1000)).resize((550, 500), Image.Resampling.BILINEAR)
    d = ImageDraw.Draw(win)
    f13 = font("Regular", 13)
    f14 = font("Regular", 14)
    start, end = 3.8699114, 8.6964588
    for rect, pos, text in ((MIX_RECT, 0.5, "50 %"), (GAIN_RECT, 0.8, "10.8 dB")):
        kx, ky, kw_, kh_ = rect
        ang = math.degrees((end - start) * pos + start)
        layer = knob.copy()
        layer.alpha_composite(marker.rotate(-ang, resample=Image.Resampling.BICUBIC, center=(200, 200)))
        layer = layer.resize((kw_, kh_), Image.Resampling.LANCZOS)
        win.alpha_composite(layer, (kx, ky))
        d.text((kx + kw_ // 2 + 4 + 2, ky + 2), text, font=f14, fill=(176, 176, 176))
    bx, by, bw, bh = BAR_RECT
    d.rectangle((bx, by, bx + int(bw * 0.6), by + bh - 1), fill=(80, 80, 80))
    d.text((bx + bw - 58 + 55 - 2, by + 2), "4 ", font=f14, fill=(176, 176, 176), anchor="ra")
    x0, y0, ww, hh = BYPASS_RECT
    glow = Image.new("RGBA", win.size, (0, 0, 0, 0))
    ImageDraw.Draw(glow).rounded_rectangle((x0 + 8, y0 + 8, x0 + ww - 8, y0 + hh - 8), 4, fill=(30, 174, 219, 255))
    glow = glow.filter(ImageFilter.GaussianBlur(4))
    win.alpha_composite(glow)
    d.rounded_rectangle((x0 + 8, y0 + 8, x0 + ww - 8, y0 + hh - 8), 4, fill=(40, 40, 40))
    d.text((x0 + ww / 2, y0 + hh / 2), "Bypass", font=f13, fill=(238, 238, 238), anchor="mm")
    for name, px_, pw in PRESET_ROW:
        if name == "box":
            d.rounded_rectangle((px_, PRESET_Y, px_ + pw - 1, PRESET_Y + PRESET_H - 1), 3, fill=(48, 48, 48))
            d.text((px_ + 6, PRESET_Y + PRESET_H / 2), "Load preset...", font=f13, fill=(238, 238, 238), anchor="lm")
            d.polygon([(px_ + pw - 16, PRESET_Y + 9), (px_ + pw - 8, PRESET_Y + 9), (px_ + pw - 12, PRESET_Y + 14)],
                      fill=(80, 80, 80))
        else:
            d.rounded_rectangle((px_, PRESET_Y, px_ + pw - 1, PRESET_Y + PRESET_H - 1), 4, fill=(50, 50, 50))
            d.text((px_ + pw / 2, PRESET_Y + PRESET_H / 2), name, font=f13, fill=(176, 176, 176), anchor="mm")
    vx, vy, _, vh = VERSION_RECT
    d.text((vx + 5, vy + vh / 2), "v1.0.1", font=font("Regular", 9), fill=(87, 87, 87), anchor="lm")
    win.convert("RGB").save(path)
    print("preview written to", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Resources"))
    ap.add_argument("--check", action="store_true", help="verify the PNG files only")
    ap.add_argument("--preview", metavar="PATH", help="compose a window-scale preview from the PNG files")
    args = ap.parse_args()
    out = os.path.normpath(args.out)
    if args.check:
        sys.exit(0 if check(out) else 1)
    if args.preview:
        preview(out, args.preview)
        return
    os.makedirs(out, exist_ok=True)
    save_palette_png(draw_knob(), os.path.join(out, KNOB_NAME))
    save_palette_png(draw_marker(), os.path.join(out, MARKER_NAME))
    save_palette_png(draw_background(), os.path.join(out, BACKGROUND_NAME))
    if not check(out):
        sys.exit(1)


if __name__ == "__main__":
    main()
