#!/usr/bin/python3
"""Writes the dry demo clip Resources/demo_dry.wav (44100 Hz, stereo, 24-bit PCM).

About nine seconds of synthesised material with pauses, so that a reverb's tail can
be heard after each phrase: a short drum figure (kick, snare, hi-hat), a plucked
melody, a sustained chord that stops abruptly, a lone hand clap, and silence at the
end. Everything is seeded and computed in double precision, so the file has the same
bytes on every run. Peak level is -3 dBFS.

Usage: make_demo_clip.py [--out PATH]      (default: Resources/demo_dry.wav)
"""

import argparse
import os
import sys
import wave

import numpy as np

FS = 44100
SECONDS = 9.0


def pan(mono, position):
    """Constant-power pan: position -1 (left) .. +1 (right)."""
    angle = (position + 1.0) * np.pi / 4.0
    return np.stack([mono * np.cos(angle), mono * np.sin(angle)])


def place(out, stereo, start_s):
    i = int(round(start_s * FS))
    n = min(stereo.shape[1], out.shape[1] - i)
    out[:, i:i + n] += stereo[:, :n]


def one_pole_lowpass(x, fc):
    a = np.exp(-2.0 * np.pi * fc / FS)
    y = np.empty_like(x)
    acc = 0.0
    for i, v in enumerate(x):
        acc = (1.0 - a) * v + a * acc
        y[i] = acc
    return y


def kick():
    t = np.arange(int(0.35 * FS)) / FS
    freq = 48.0 + 110.0 * np.exp(-t / 0.03)
    phase = 2.0 * np.pi * np.cumsum(freq) / FS
    click = np.exp(-t / 0.002)
    return np.sin(phase) * np.exp(-t / 0.12) + 0.3 * click * np.sin(2 * np.pi * 1200 * t)


def snare(rng):
    t = np.arange(int(0.25 * FS)) / FS
    noise = rng.standard_normal(len(t))
    noise = noise - one_pole_lowpass(noise, 900.0)  # high-passed rattle
    body = np.sin(2.0 * np.pi * 185.0 * t) * np.exp(-t / 0.04)
    return 0.55 * noise * np.exp(-t / 0.06) + 0.6 * body


def hihat(rng):
    t = np.arange(int(0.08 * FS)) / FS
    noise = rng.standard_normal(len(t))
    noise = noise - one_pole_lowpass(noise, 6000.0)
    return 0.35 * noise * np.exp(-t / 0.015)


def clap(rng):
    t = np.arange(int(0.3 * FS)) / FS
    noise = rng.standard_normal(len(t))
    noise = noise - one_pole_lowpass(noise, 1200.0)
    env = np.exp(-t / 0.05)
    for offset in (0.0, 0.011, 0.022):  # the few hands of a clap
        env += 0.8 * np.exp(-np.maximum(t - offset, 0.0) / 0.004) * (t >= offset)
    return 0.22 * noise * env


def pluck(rng, freq, seconds):
    """Karplus-Strong string: a noise burst circulating through a damped delay line."""
    n = int(seconds * FS)
    period = int(round(FS / freq))
    buf = rng.uniform(-1.0, 1.0, period)
    out = np.empty(n)
    for i in range(n):
        j = i % period
        out[i] = buf[j]
        buf[j] = 0.996 * 0.5 * (buf[j] + buf[(j + 1) % period])
    fade = np.ones(n)
    fade[-256:] = np.linspace(1.0, 0.0, 256)
    return 0.9 * out * fade


def chord(freqs, seconds):
    t = np.arange(int(seconds * FS)) / FS
    x = np.zeros(len(t))
    for k, f in enumerate(freqs):
        for h in range(1, 9):  # a soft sawtooth-like organ tone
            x += np.sin(2.0 * np.pi * f * h * t + 0.7 * k * h) / (h ** 1.3)
    attack = np.minimum(t / 0.02, 1.0)
    release = np.minimum((t[-1] - t) / 0.015, 1.0)  # abrupt stop, but no click
    return 0.18 * x * attack * release


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.join(os.path.dirname(here), "Resources", "demo_dry.wav"))
    args = ap.parse_args()

    rng = np.random.default_rng(20240607)
    out = np.zeros((2, int(SECONDS * FS)))

    # A one-bar drum figure at 120 bpm, then a pause.
    step = 0.125
    for s in range(12):
        if s in (0, 6, 7):
            place(out, pan(kick(), 0.0), 0.1 + s * step)
        if s in (4, 10):
            place(out, pan(snare(rng), 0.1), 0.1 + s * step)
        if s % 2 == 0 or s == 11:
            place(out, pan(hihat(rng), -0.35), 0.1 + s * step)
    # A plucked phrase, then a pause.
    for k, (note, when) in enumerate([(392.0, 2.4), (493.9, 2.65), (587.3, 2.9), (784.0, 3.15), (587.3, 3.5)]):
        place(out, pan(pluck(rng, note, 0.6), 0.4 - 0.2 * k), when)
    # A sustained chord that stops dead.
    place(out, pan(chord([196.0, 246.9, 293.7, 392.0], 0.9), -0.1), 4.8)
    # One clap, then silence for the tail.
    place(out, pan(clap(rng), 0.2), 6.7)

    out *= 10.0 ** (-3.0 / 20.0) / np.max(np.abs(out))
    q = np.clip(np.round(out * 8388608.0), -8388608, 8388607).astype("<i4")
    raw = q.T.copy().view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with wave.open(args.out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(3)
        w.setframerate(FS)
        w.writeframes(raw)
    print("%s: %d frames, %.2f s" % (args.out, q.shape[1], q.shape[1] / FS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
