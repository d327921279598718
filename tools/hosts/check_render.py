#!/usr/bin/python3
"""Checks a file that a real host rendered through the plug-in at 44100 Hz.

Usage:
  check_render.py --input IN.wav --output OUT.wav [--mix 0.5] [--tolerance 1e-4]
                  [--report SEGMENT ...] SEGMENT [SEGMENT ...]

A SEGMENT is START:END:TYPE in frames: from START on, the plug-in is expected
to play reverb type TYPE, its engine starting clean at START (a type change
rebuilds it; START 0 is the start of the render). For each segment the script
compares the output with

  reverb    mix * (x conv h) + (1 - mix) * x, with x the input from START on
            and h the type's impulse response (Resources/impulseTYPE.flac,
            decoded with the flac tool), at 0 dB gain;
  quieted   x * 0.25, what the plug-in passes while an impulse load is
            pending;

and prints which one it matches (largest difference at most TOLERANCE times
the output's peak), or "neither". The output may be longer or shorter than
the input (a host may add a tail or trim it); frames beyond the input count
as silence. Exit status 0 when every segment matches its reverb, 1 otherwise,
2 on a usage or file error; a --report segment is checked and printed alike
but does not count.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np
from scipy import signal
from scipy.io import wavfile

RATE = 44100
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read_wav(path):
    with warnings.catch_warnings():
        # Hosts add chunks of their own (bext, LIST) that scipy skips.
        warnings.simplefilter("ignore", wavfile.WavFileWarning)
        rate, data = wavfile.read(path)
    if rate != RATE:
        raise SystemExit("check_render: %s is at %d Hz, not %d" % (path, rate, RATE))
    data = np.asarray(data)
    if data.dtype == np.int16:
        data = data / 32768.0
    elif data.dtype == np.int32:
        data = data / 2147483648.0
    if data.ndim == 1:
        data = data[:, None]
    return data.astype(np.float64)


def impulse(type_number):
    path = os.path.join(ROOT, "Resources", "impulse%d.flac" % type_number)
    with tempfile.TemporaryDirectory() as folder:
        decoded = os.path.join(folder, "impulse.wav")
        subprocess.run(["flac", "-d", "-s", "-f", "-o", decoded, path], check=True)
        return read_wav(decoded)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--mix", type=float, default=0.5)
    parser.add_argument("--tolerance", type=float, default=1e-4)
    parser.add_argument("--report", action="append", default=[])
    parser.add_argument("segments", nargs="+")
    args = parser.parse_args()

    x = read_wav(args.input)
    y = read_wav(args.output)
    if x.shape[1] == 1:
        x = np.repeat(x, y.shape[1], axis=1)
    if x.shape[1] != y.shape[1]:
        raise SystemExit("check_render: %d input channels, %d output channels" % (x.shape[1], y.shape[1]))
    if len(x) < len(y):
        x = np.vstack([x, np.zeros((len(y) - len(x), x.shape[1]))])
    peak = max(np.abs(y).max(), 1e-9)

    impulses = {}
    all_reverb = True
    for text in sorted(args.report + args.segments, key=lambda t: int(t.split(":")[0])):
        start, end, type_number = (int(v) for v in text.split(":"))
        end = min(end, len(y))
        if type_number not in impulses:
            impulses[type_number] = impulse(type_number)
        h = impulses[type_number]
        segment = x[start:end]
        wet = np.column_stack([signal.fftconvolve(segment[:, c], h[:, min(c, h.shape[1] - 1)])[: end - start]
                               for c in range(segment.shape[1])])
        expected = {
            "reverb": args.mix * wet + (1.0 - args.mix) * segment,
            "quieted": 0.25 * segment,
        }
        errors = {name: np.abs(y[start:end] - want).max() / peak for name, want in expected.items()}
        matched = [name for name, error in errors.items() if error <= args.tolerance]
        verdict = matched[0] if matched else "neither"
        print("frames %d..%d, type %d: %s (relative difference: reverb %.2g, quieted %.2g)"
              % (start, end, type_number, verdict, errors["reverb"], errors["quieted"]))
        if text not in args.report:
            all_reverb = all_reverb and verdict == "reverb"
    return 0 if all_reverb else 1


if __name__ == "__main__":
    sys.exit(main())
