#!/usr/bin/python3
"""One-line level summary of rendered WAV files: peak, RMS and reverb tail length.

Usage:
  wav_summary.py [--dry DRY.wav] [--check] --file LABEL OUT.wav [--file LABEL OUT.wav ...]

Reads RIFF/WAVE files in 16-, 24- or 32-bit PCM or 32-bit float (plain or
extensible format), any channel count. For each --file it prints one line:

  LABEL  peak P dBFS  RMS R dBFS  tail to -60 dB T s

Definitions (all channels taken together, levels in double precision):
  peak   largest absolute sample value, in dB relative to full scale (1.0).
  RMS    root mean square over every sample of every channel in the first
         len(dry) frames (the span in which the dry clip plays; the whole file
         without --dry), in dBFS. The tail appended after the clip therefore
         does not dilute it, whatever its length.
  short-term level
         mean square over all channels in a 50 ms window (2205 frames at
         44.1 kHz), windows starting every 10 ms; in dB.
  end of sound
         the end of the last window whose short-term level is at or above the
         file's highest short-term level minus 60 dB: from there on the level
         stays more than 60 dB below its peak until the end of the file.
  tail   the output's end of sound minus the dry clip's end of sound (or minus
         the clip's length when the clip is loud to its last window, or when
         no --dry is given). This is the time the reverb adds until it has
         decayed by 60 dB; the window convention cancels in the difference.
         Printed as ">T s" when the output is still within 60 dB of its peak
         in its last window (the rendered tail was too short to measure).

With --dry, a first line gives the same figures for the dry clip itself.
--check exits with status 1 (after printing) when an output holds a
non-finite sample, is silent, never decays by 60 dB, or has the same samples
as another output.
"""

import argparse
import struct
import sys

import numpy as np

WINDOW_S = 0.050
HOP_S = 0.010
DROP_DB = 60.0

PCM = 1
IEEE_FLOAT = 3
EXTENSIBLE = 0xFFFE


def read_wav(path):
    """Returns (rate, samples) with samples float64 of shape (channels, frames)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("%s: not a RIFF/WAVE file" % path)

    fmt = None
    body = None
    pos = 12
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = struct.unpack_from("<I", data, pos + 4)[0]
        start = pos + 8
        chunk = data[start:start + size]
        if cid == b"fmt ":
            if len(chunk) < 16:
                raise ValueError("%s: short fmt chunk" % path)
            tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", chunk, 0)
            if tag == EXTENSIBLE:
                if len(chunk) < 40:
                    raise ValueError("%s: short extensible fmt chunk" % path)
                tag = struct.unpack_from("<H", chunk, 24)[0]
            fmt = (tag, channels, rate, bits)
        elif cid == b"data":
            body = chunk
        pos = start + size + (size & 1)

    if fmt is None or body is None:
        raise ValueError("%s: no fmt or data chunk" % path)
    tag, channels, rate, bits = fmt
    if channels < 1 or rate < 1:
        raise ValueError("%s: %d channels at %d Hz" % (path, channels, rate))

    width = bits // 8
    frames = len(body) // (width * channels)
    body = body[:frames * width * channels]
    if tag == IEEE_FLOAT and bits == 32:
        x = np.frombuffer(body, dtype="<f4").astype(np.float64)
    elif tag == PCM and bits == 16:
        x = np.frombuffer(body, dtype="<i2").astype(np.float64) / 32768.0
    elif tag == PCM and bits == 24:
        b = np.frombuffer(body, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        v = np.where(v >= 1 << 23, v - (1 << 24), v)
        x = v.astype(np.float64) / float(1 << 23)
    elif tag == PCM and bits == 32:
        x = np.frombuffer(body, dtype="<i4").astype(np.float64) / float(1 << 31)
    else:
        raise ValueError("%s: unsupported format %d with %d bits" % (path, tag, bits))
    return rate, x.reshape(frames, channels).T


def db(power_ratio):
    return 10.0 * np.log10(power_ratio) if power_ratio > 0.0 else float("-inf")


def short_term_levels(x, rate):
    """Mean square over channels per window; returns (levels, window, hop) in frames."""
    window = max(1, int(round(WINDOW_S * rate)))
    hop = max(1, int(round(HOP_S * rate)))
    power = np.mean(x * x, axis=0)
    frames = power.shape[0]
    if frames < window:
        window = max(1, frames)
    csum = np.concatenate(([0.0], np.cumsum(power)))
    starts = np.arange(0, frames - window + 1, hop)
    levels = (csum[starts + window] - csum[starts]) / window
    return levels, window, hop


def end_of_sound(x, rate):
    """Seconds at which the short-term level last is within DROP_DB of its peak,
    and whether that is the file's last window (never decayed). None when silent."""
    levels, window, hop = short_term_levels(x, rate)
    if levels.size == 0 or not levels.max() > 0.0:
        return None, False
    threshold = levels.max() * 10.0 ** (-DROP_DB / 10.0)
    last = int(np.nonzero(levels >= threshold)[0][-1])
    return (last * hop + window) / rate, last == levels.size - 1


def levels_dbfs(x, rms_frames):
    peak = float(np.max(np.abs(x))) if x.size else 0.0
    span = x[:, :rms_frames] if rms_frames is not None else x
    ms = float(np.mean(span * span)) if span.size else 0.0
    return db(peak * peak), db(ms)


def fmt_db(v):
    return "%6.1f" % v if np.isfinite(v) else "  -inf"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dry", help="the dry clip the outputs were rendered from")
    ap.add_argument("--check", action="store_true", help="exit 1 when an output is implausible")
    ap.add_argument("--file", nargs=2, action="append", metavar=("LABEL", "WAV"), required=True)
    args = ap.parse_args()

    width = max(len(label) for label, _ in args.file)
    rms_frames = None
    dry_end = None
    if args.dry:
        rate, dry = read_wav(args.dry)
        rms_frames = dry.shape[1]
        clip_s = dry.shape[1] / rate
        end, to_the_end = end_of_sound(dry, rate)
        dry_end = clip_s if end is None or to_the_end else min(end, clip_s)
        peak, rms = levels_dbfs(dry, rms_frames)
        width = max(width, len("dry clip"))
        print("%-*s  peak %s dBFS  RMS %s dBFS  last sound ends at %.2f s of %.2f s"
              % (width, "dry clip", fmt_db(peak), fmt_db(rms), dry_end, clip_s))

    problems = []
    seen = []
    for label, path in args.file:
        rate, x = read_wav(path)
        if not np.all(np.isfinite(x)):
            problems.append("%s: non-finite samples" % label)
            x = np.nan_to_num(x, nan=0.0, posinf=0.0, neginf=0.0)
        peak, rms = levels_dbfs(x, rms_frames)
        end, to_the_end = end_of_sound(x, rate)
        start = dry_end if dry_end is not None else 0.0
        if end is None:
            tail = "n/a (silent)"
            problems.append("%s: silent" % label)
        elif to_the_end:
            tail = ">%.2f s" % (end - start)
            problems.append("%s: still within %g dB of its peak at the end of the file" % (label, DROP_DB))
        else:
            tail = "%.2f s" % (end - start)
        print("%-*s  peak %s dBFS  RMS %s dBFS  tail to -%g dB %s"
              % (width, label, fmt_db(peak), fmt_db(rms), DROP_DB, tail))
        for other_label, other in seen:
            if other.shape == x.shape and np.array_equal(other, x):
                problems.append("%s: same samples as %s" % (label, other_label))
        seen.append((label, x))

    sys.stdout.flush()
    if args.check and problems:
        for p in problems:
            print("wav_summary: %s" % p, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
