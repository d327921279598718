#!/usr/bin/python3
"""Generates the six built-in impulse responses as Resources/impulse1.flac .. impulse6.flac.

Each response is synthesised from a small physical model:
  * early reflections from the image sources of a shoebox room (up to a few dozen
    taps), each with its own gain, fractional delay and wall/air low-pass, picked up
    by two spaced omnidirectional receivers (left and right channel);
  * a dense diffuse tail: Gaussian noise split into octave bands by complementary
    spectral masks, each band decaying with its own RT60 (higher bands faster), with
    a frequency-dependent inter-channel coherence (a spaced pair is coherent in the
    bass and decorrelated above);
  * a raised-cosine fade-in of the tail from the first reflection to the mixing
    time, and a raised-cosine fade-out to exact zero at the last frame.

Levels are normalised so that pink noise through the response at 100 % wet has the
RMS of the dry pink noise. Samples are quantised to 24 bits with TPDF dither and
encoded with the `flac` tool (blocks of 4096, no padding, no seek table), so the
streams hold only STREAMINFO and an empty VORBIS_COMMENT.

Everything is seeded: the same tools produce the same bytes on every run.

Usage: make_impulses.py [--out DIR]      (default: Resources/ next to tools/)
Needs Debian's python3-numpy, python3-scipy and flac.
"""

import argparse
import os
import subprocess
import sys

import numpy as np
from scipy import signal

FS = 44100
BITS = 24
SPEED_OF_SOUND = 343.0
BAND_CENTRES = np.array([63.0, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 16000.0])

# One entry per reverb type, in type order. rt60: seconds per band of BAND_CENTRES.
# tone_db: initial level of each band of the diffuse tail relative to the others.
TYPES = [
    dict(name="Large hall", frames=340317, seed=1101,
         room=(42.0, 27.0, 17.0), source=(13.0, 12.8, 1.8), receiver=(27.0, 13.6, 6.0),
         spacing=1.6, max_order=3, wall_lowpass=7000.0, beta=0.86,
         rt60=[3.6, 3.4, 3.1, 2.9, 2.8, 2.5, 2.0, 1.4, 0.85],
         tone_db=[0, 0, 0, 0, 0, -0.5, -1.5, -3, -5.5],
         highpass=28.0, er_highpass=50.0, mixing_ms=95.0, er_db=-5.0, offset_ms=2.0),
    dict(name="Cathedral", frames=338624, seed=2203,
         room=(85.0, 34.0, 30.0), source=(20.0, 16.3, 1.7), receiver=(52.0, 17.4, 8.0),
         spacing=2.4, max_order=3, wall_lowpass=9000.0, beta=0.92,
         rt60=[5.0, 4.9, 4.7, 4.5, 4.3, 3.8, 3.0, 2.0, 1.2],
         tone_db=[0, 0, 0, 0, 0, -1, -2, -3.5, -6.5],
         highpass=25.0, er_highpass=45.0, mixing_ms=150.0, er_db=-8.0, offset_ms=2.0),
    dict(name="Church", frames=337851, seed=3307,
         room=(34.0, 16.0, 14.0), source=(8.0, 7.6, 1.8), receiver=(21.0, 8.3, 3.5),
         spacing=1.2, max_order=3, wall_lowpass=6000.0, beta=0.88,
         rt60=[3.0, 2.9, 2.7, 2.5, 2.3, 2.0, 1.6, 1.1, 0.7],
         tone_db=[0, 0, 0, 0, 0, -1.5, -3, -5.5, -9],
         highpass=30.0, er_highpass=60.0, mixing_ms=85.0, er_db=-4.0, offset_ms=2.0),
    dict(name="Plate", frames=277383, seed=4409,
         room=(2.0, 1.0, 0.03), source=(0.62, 0.41, 0.015), receiver=(1.3, 0.55, 0.015),
         spacing=0.35, max_order=0, wall_lowpass=12000.0, beta=0.9,
         rt60=[1.9, 2.3, 2.6, 2.8, 2.8, 2.7, 2.5, 2.1, 1.5],
         tone_db=[-6, -3, -1, 0, 0, 0, 0, -0.5, -2],
         highpass=70.0, er_highpass=70.0, mixing_ms=12.0, er_db=-60.0, offset_ms=1.0),
    dict(name="Chamber", frames=303342, seed=5501,
         room=(9.0, 6.0, 4.2), source=(2.3, 2.7, 1.4), receiver=(6.1, 3.1, 2.4),
         spacing=0.7, max_order=4, wall_lowpass=10000.0, beta=0.93,
         rt60=[2.6, 2.5, 2.4, 2.3, 2.3, 2.2, 1.9, 1.4, 0.9],
         tone_db=[-1, 0, 0, 0, 0, 0, -0.5, -2, -4],
         highpass=40.0, er_highpass=90.0, mixing_ms=40.0, er_db=-3.0, offset_ms=1.5),
    dict(name="Room", frames=94990, seed=6607,
         room=(7.0, 5.2, 2.9), source=(1.8, 2.4, 1.3), receiver=(4.9, 2.7, 1.5),
         spacing=0.4, max_order=4, wall_lowpass=4500.0, beta=0.80,
         rt60=[0.75, 0.7, 0.62, 0.55, 0.5, 0.47, 0.42, 0.35, 0.25],
         tone_db=[0, 0, 0, 0, 0, -1, -2.5, -5, -9],
         highpass=35.0, er_highpass=130.0, mixing_ms=28.0, er_db=0.0, offset_ms=1.0),
]

FADE_OUT_S = 0.35
LN1000 = np.log(1000.0)  # 60 dB of amplitude decay


def band_masks(freqs):
    """Complementary raised-cosine masks on a log-frequency axis: they sum to 1 everywhere."""
    x = np.log2(np.maximum(freqs, 1e-3) / BAND_CENTRES[0])
    masks = []
    n = len(BAND_CENTRES)
    for b in range(n):
        d = x - b
        m = np.where(np.abs(d) < 1.0, np.cos(0.5 * np.pi * d) ** 2, 0.0)
        if b == 0:
            m = np.where(d <= 0.0, 1.0, m)
        if b == n - 1:
            m = np.where(d >= 0.0, 1.0, m)
        masks.append(m)
    return masks


def butter_magnitude(freqs, fc, order, high):
    r = np.maximum(freqs, 1e-9) / fc
    if high:
        r = 1.0 / r
    return 1.0 / np.sqrt(1.0 + r ** (2 * order))


def raised_cosine(n):
    """n samples rising from 0 (exclusive) to 1 (inclusive)."""
    return 0.5 - 0.5 * np.cos(np.pi * np.arange(1, n + 1) / n)


def diffuse_tail(p, rng, n):
    nfft = 1 << int(np.ceil(np.log2(n)))
    freqs = np.fft.rfftfreq(nfft, 1.0 / FS)
    shaping = butter_magnitude(freqs, p["highpass"], 2, True) * butter_magnitude(freqs, 18000.0, 2, False)
    common = np.fft.rfft(rng.standard_normal(nfft)) * shaping
    side = np.fft.rfft(rng.standard_normal(nfft)) * shaping
    t = np.arange(n) / FS
    left = np.zeros(n)
    right = np.zeros(n)
    for b, mask in enumerate(band_masks(freqs)):
        env = np.exp(-LN1000 * t / p["rt60"][b]) * 10.0 ** (p["tone_db"][b] / 20.0)
        # Coherence of a spaced omni pair in a diffuse field: sinc(2 f d / c).
        rho = float(np.clip(np.sinc(2.0 * BAND_CENTRES[b] * p["spacing"] / SPEED_OF_SOUND), 0.0, 0.95))
        c, s = np.sqrt((1.0 + rho) / 2.0), np.sqrt((1.0 - rho) / 2.0)
        cb = np.fft.irfft(common * mask, nfft)[:n] * env
        sb = np.fft.irfft(side * mask, nfft)[:n] * env
        left += c * cb + s * sb
        right += c * cb - s * sb
    return left, right


def image_sources(p):
    """(delay in s relative to the direct sound, gain, order) for each image and receiver."""
    lx, ly, lz = p["room"]
    sx, sy, sz = p["source"]
    order = p["max_order"]
    out = ([], [])
    rx, ry, rz = p["receiver"]
    receivers = [(rx, ry - p["spacing"] / 2.0, rz), (rx, ry + p["spacing"] / 2.0, rz)]
    for ch, (qx, qy, qz) in enumerate(receivers):
        direct = np.sqrt((sx - qx) ** 2 + (sy - qy) ** 2 + (sz - qz) ** 2)
        for i in range(-order, order + 1):
            for j in range(-order, order + 1):
                for k in range(-order, order + 1):
                    o = abs(i) + abs(j) + abs(k)
                    if o == 0 or o > order:
                        continue
                    # Image coordinate along one axis: mirrored for odd indices.
                    ix = i * lx + (sx if i % 2 == 0 else lx - sx)
                    iy = j * ly + (sy if j % 2 == 0 else ly - sy)
                    iz = k * lz + (sz if k % 2 == 0 else lz - sz)
                    r = np.sqrt((ix - qx) ** 2 + (iy - qy) ** 2 + (iz - qz) ** 2)
                    out[ch].append(((r - direct) / SPEED_OF_SOUND, p["beta"] ** o / max(r, 0.5), o, r))
    return out


def early_reflections(p, rng, n):
    chans = [np.zeros(n), np.zeros(n)]
    if p["max_order"] == 0:
        return chans
    klen = 512
    for ch, taps in enumerate(image_sources(p)):
        for delay, gain, order, dist in taps:
            pos = (delay + p["offset_ms"] / 1000.0) * FS
            i0 = int(np.floor(pos))
            if i0 + klen >= n:
                continue
            frac = pos - i0
            # Wall absorption dulls each bounce; air absorption dulls long paths.
            fc = min(p["wall_lowpass"] * 0.78 ** (order - 1), 20000.0 / (1.0 + dist / 40.0))
            a = np.exp(-2.0 * np.pi * fc / FS)
            # One-pole low-pass response (unity DC gain), started between two samples.
            kernel = (1.0 - a) * a ** np.arange(klen)
            kernel *= np.hanning(2 * klen)[klen:]  # let the truncated kernel end at zero
            g = gain * max(0.2, 1.0 + 0.25 * rng.standard_normal())  # a little scattering
            chans[ch][i0:i0 + klen] += g * (1.0 - frac) * kernel
            chans[ch][i0 + 1:i0 + 1 + klen] += g * frac * kernel
    # Rays are no model for the bass of a room, and a pile of in-phase taps would
    # boom: a causal one-pole high-pass keeps the reflections out of the low end.
    a = np.exp(-2.0 * np.pi * p["er_highpass"] / FS)
    return [signal.lfilter([(1.0 + a) / 2.0, -(1.0 + a) / 2.0], [1.0, -a], c) for c in chans]


def synthesise(p):
    n = p["frames"]
    rng = np.random.default_rng(p["seed"])
    left, right = diffuse_tail(p, rng, n)
    er = early_reflections(p, rng, n)

    # The tail builds up between the first reflection and the mixing time.
    first = int(round(p["offset_ms"] / 1000.0 * FS))
    if p["max_order"] > 0:
        first = int(np.argmax(np.abs(er[0]) + np.abs(er[1]) > 0))
    ramp_end = max(int(round(p["mixing_ms"] / 1000.0 * FS)), first + 32)
    onset = np.zeros(n)
    onset[first:ramp_end] = raised_cosine(ramp_end - first)
    onset[ramp_end:] = 1.0
    left *= onset
    right *= onset

    # Set the energy of the early reflections relative to the tail's first 100 ms.
    win = slice(0, int(0.1 * FS))
    tail_e = np.sum(left[win] ** 2 + right[win] ** 2)
    er_e = np.sum(er[0] ** 2 + er[1] ** 2)
    if er_e > 0:
        k = np.sqrt(tail_e / er_e * 10.0 ** (p["er_db"] / 10.0))
        left += k * er[0]
        right += k * er[1]

    fade = int(FADE_OUT_S * FS)
    env = np.ones(n)
    env[n - fade:] = raised_cosine(fade)[::-1] - 0.0
    env[-1] = 0.0
    ir = np.stack([left * env, right * env])
    ir /= pink_loudness_ratio(ir)
    return ir


def pink_noise(n, seed):
    rng = np.random.default_rng(seed)
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / FS)
    spec *= 1.0 / np.sqrt(np.maximum(f, 20.0))
    spec[0] = 0.0
    x = np.fft.irfft(spec, n)
    return x / np.sqrt(np.mean(x ** 2))


def pink_loudness_ratio(ir, seconds=12.0, seed=77):
    """RMS of pink noise convolved with the response over RMS of the pink noise (linear)."""
    frames = ir.shape[1]
    n = frames + int(seconds * FS)
    x = pink_noise(n, seed)
    nfft = 1 << int(np.ceil(np.log2(n + frames)))
    xs = np.fft.rfft(x, nfft)
    energy = 0.0
    count = 0
    for ch in range(ir.shape[0]):
        y = np.fft.irfft(xs * np.fft.rfft(ir[ch], nfft), nfft)[frames:n]  # fully overlapped part
        energy += np.sum(y ** 2)
        count += len(y)
    return float(np.sqrt(energy / count) / np.sqrt(np.mean(x[frames:n] ** 2)))


def quantise(ir, seed):
    """24-bit integers with TPDF dither while the signal is above the last bit; exact zeros after."""
    rng = np.random.default_rng(seed)
    scale = float(1 << (BITS - 1))
    x = ir * scale
    loud = np.nonzero(np.max(np.abs(x), axis=0) > 4.0)[0]
    last = int(loud[-1]) + 1 if len(loud) else 0
    d = rng.random(x.shape) - rng.random(x.shape)
    d[:, last:] = 0.0
    nz = np.nonzero(np.max(np.abs(x), axis=0) > 0.0)[0]
    if len(nz):
        d[:, :nz[0]] = 0.0
    q = np.round(x + d)
    return np.clip(q, -scale, scale - 1).astype(np.int32)


def encode_flac(samples, path):
    """samples: int32 array (2, frames) of 24-bit values."""
    inter = np.ascontiguousarray(samples.T).astype("<i4")
    raw = inter.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    cmd = ["flac", "--silent", "--force", "-8", "--blocksize=4096", "--no-padding", "--no-seektable",
           "--force-raw-format", "--endian=little", "--sign=signed", "--channels=2",
           "--bps=24", "--sample-rate=%d" % FS, "-o", path, "-"]
    subprocess.run(cmd, input=raw, check=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.join(os.path.dirname(here), "Resources"))
    ap.add_argument("--only", type=int, default=0, help="generate just this type (1..6)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for idx, p in enumerate(TYPES, start=1):
        if args.only and idx != args.only:
            continue
        ir = synthesise(p)
        q = quantise(ir, p["seed"] + 17)
        path = os.path.join(args.out, "impulse%d.flac" % idx)
        encode_flac(q, path)
        peak = np.max(np.abs(q)) / float(1 << (BITS - 1))
        print("%s  %-10s  %d frames  peak %.1f dBFS  %d bytes"
              % (os.path.basename(path), p["name"], q.shape[1], 20 * np.log10(peak), os.path.getsize(path)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
