#!/usr/bin/python3
"""Checks the built-in impulse responses Resources/impulse1.flac .. impulse6.flac.

For each file it reads the stream's metadata blocks itself (they must be exactly a
STREAMINFO and a VORBIS_COMMENT without comments, blocks of 4096 samples), decodes the
samples with the `flac` tool and prints: frames, channels, bits, peak dBFS, the peak
of the last 4096 frames in dBFS, the RT60 (T30 from Schroeder's backward integral,
broadband and in the 1 kHz and 8 kHz octaves), the correlation of the two channels,
and the RMS of pink noise through the response at 100 % wet relative to the dry
pink noise, in dB. Exits non-zero when a file misses the required shape or limits.

Usage: check_impulses.py [DIR]      (default: Resources/ next to tools/)
"""

import os
import struct
import subprocess
import sys

import numpy as np
from scipy import signal

FS = 44100
EXPECTED_FRAMES = [340317, 338624, 337851, 277383, 303342, 94990]
BLOCK_NAMES = {0: "STREAMINFO", 1: "PADDING", 2: "APPLICATION", 3: "SEEKTABLE",
               4: "VORBIS_COMMENT", 5: "CUESHEET", 6: "PICTURE"}


def read_metadata(path):
    """Returns (streaminfo dict, list of block type names, number of vorbis comments)."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    if data[:4] != b"fLaC":
        raise ValueError("no fLaC marker")
    pos = 4
    blocks = []
    info = None
    comments = None
    while True:
        hdr = data[pos]
        btype = hdr & 0x7F
        length = int.from_bytes(data[pos + 1:pos + 4], "big")
        body = data[pos + 4:pos + 4 + length]
        blocks.append(BLOCK_NAMES.get(btype, "type%d" % btype))
        if btype == 0:
            min_bs, max_bs = struct.unpack(">HH", body[0:4])
            bits = int.from_bytes(body[10:18], "big")
            info = dict(min_block=min_bs, max_block=max_bs,
                        rate=(bits >> 44) & 0xFFFFF, channels=((bits >> 41) & 7) + 1,
                        bits=((bits >> 36) & 31) + 1, frames=bits & ((1 << 36) - 1))
        elif btype == 4:
            vlen = struct.unpack("<I", body[0:4])[0]
            comments = struct.unpack("<I", body[4 + vlen:8 + vlen])[0]
        pos += 4 + length
        if hdr & 0x80:
            break
    return info, blocks, comments


def decode(path, channels):
    raw = subprocess.run(["flac", "-d", "-c", "--silent", "--force-raw-format", "--endian=little",
                          "--sign=signed", path], check=True, capture_output=True).stdout
    b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
    v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
    v = np.where(v >= 1 << 23, v - (1 << 24), v)
    return v.reshape(-1, channels).T / float(1 << 23)


def db(x):
    return 20.0 * np.log10(max(float(x), 1e-30))


def rt60(x):
    """T30 of the summed channel energy: fit of Schroeder's curve between -5 and -35 dB."""
    e = np.sum(x ** 2, axis=0)
    sch = np.cumsum(e[::-1])[::-1]
    sch_db = 10.0 * np.log10(np.maximum(sch / sch[0], 1e-30))
    i5 = int(np.argmax(sch_db <= -5.0))
    i35 = int(np.argmax(sch_db <= -35.0))
    if i35 <= i5:
        return float("nan")
    t = np.arange(i5, i35) / FS
    slope = np.polyfit(t, sch_db[i5:i35], 1)[0]
    return -60.0 / slope


def octave_rt60(x, centre):
    sos = signal.butter(3, [centre / np.sqrt(2.0), min(centre * np.sqrt(2.0), FS / 2 - 100)],
                        btype="bandpass", fs=FS, output="sos")
    return rt60(signal.sosfiltfilt(sos, x, axis=1))


def pink_noise(n, seed):
    rng = np.random.default_rng(seed)
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / FS)
    spec /= np.sqrt(np.maximum(f, 20.0))
    spec[0] = 0.0
    return np.fft.irfft(spec, n)


def pink_ratio_db(x, seconds=15.0, seed=4242):
    """Dry pink noise in both channels; RMS of the wet steady state over the dry RMS."""
    frames = x.shape[1]
    n = frames + int(seconds * FS)
    p = pink_noise(n, seed)
    nfft = 1 << int(np.ceil(np.log2(n + frames)))
    ps = np.fft.rfft(p, nfft)
    wet = [np.fft.irfft(ps * np.fft.rfft(x[c], nfft), nfft)[frames:n] for c in range(x.shape[0])]
    dry_rms = np.sqrt(np.mean(p[frames:n] ** 2))
    wet_rms = np.sqrt(np.mean(np.concatenate(wet) ** 2))
    return db(wet_rms / dry_rms)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(here), "Resources")
    failures = []
    print("%-13s %7s %7s %3s %4s %7s %7s %10s %6s %6s %6s %6s %6s %8s"
          % ("file", "bytes", "frames", "ch", "bits", "blocks", "peak", "tail4096", "RT60",
             "RT1k", "RT8k", "corr", "first", "pink dB"))
    for i, expected in enumerate(EXPECTED_FRAMES, start=1):
        path = os.path.join(folder, "impulse%d.flac" % i)
        info, blocks, comments = read_metadata(path)
        x = decode(path, info["channels"])
        peak = db(np.max(np.abs(x)))
        tail = db(np.max(np.abs(x[:, -4096:])))
        corr = float(np.corrcoef(x[0], x[1])[0, 1])
        first = int(np.argmax(np.max(np.abs(x), axis=0) > 0)) / FS * 1000.0
        ratio = pink_ratio_db(x)
        print("%-13s %7d %7d %3d %4d %7d %7.1f %10.1f %6.2f %6.2f %6.2f %6.2f %4.1fms %8.2f"
              % (os.path.basename(path), os.path.getsize(path), x.shape[1], info["channels"],
                 info["bits"], info["max_block"], peak, tail, rt60(x), octave_rt60(x, 1000.0),
                 octave_rt60(x, 8000.0), corr, first, ratio))
        problems = []
        if blocks != ["STREAMINFO", "VORBIS_COMMENT"] or comments != 0:
            problems.append("metadata %s with %s comments" % (blocks, comments))
        if (info["frames"], x.shape[1]) != (expected, expected):
            problems.append("frames %d/%d, expected %d" % (info["frames"], x.shape[1], expected))
        if (info["rate"], info["channels"], info["bits"]) != (FS, 2, 24):
            problems.append("format %d Hz %d ch %d bits" % (info["rate"], info["channels"], info["bits"]))
        if info["max_block"] != 4096 or info["min_block"] != 4096:
            problems.append("block size %d..%d" % (info["min_block"], info["max_block"]))
        if peak >= -0.1:
            problems.append("peak %.2f dBFS" % peak)
        if tail >= -100.0:
            problems.append("tail %.1f dBFS" % tail)
        if abs(ratio) > 3.0:
            problems.append("pink-noise loudness %.2f dB" % ratio)
        failures += ["%s: %s" % (os.path.basename(path), p) for p in problems]
    for f in failures:
        print("FAIL", f)
    if not failures:
        print("all six impulse responses have the required shape and limits")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
