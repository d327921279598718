"""The Wine side of the Windows tests (run_wine_tests.py): a private display
and Wine prefix, running the Windows and Linux test hosts, 32-bit float WAV
files, and reading the pictures the test hosts write.
"""

import glob
import math
import os
import random
import shutil
import struct
import subprocess
import zlib

# Where the plug-in keeps its presets, under the user's application data.
PRESETS_RELATIVE = ("QuarnelAudioTools", "KVOstravelundReverb", "presets.xml")


class Failure(Exception):
    pass


def parse_kv(text):
    out = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k] = v
    return out


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Runner:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        os.makedirs(self.work, exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": os.path.abspath(args.wineprefix),
            "WINEDEBUG": "-all",
            "WINEARCH": "win64",
            # No Mono/Gecko installers (they would download) and no menu
            # entries written into the user's desktop folders.
            "WINEDLLOVERRIDES": "mscoree=;mshtml=;winemenubuilder.exe=d",
            # Wine links a few of the prefix's user folders to $HOME's: a home
            # of our own keeps the real user's folders out of it.
            "HOME": os.path.join(os.path.abspath(args.wineprefix) + "-home"),
            "XDG_CONFIG_HOME": os.path.join(os.path.abspath(args.wineprefix) + "-home", ".config"),
            "XDG_DATA_HOME": os.path.join(os.path.abspath(args.wineprefix) + "-home", ".local", "share"),
        })
        os.makedirs(self.env["HOME"], exist_ok=True)
        self.xvfb = None
        # The Linux side also runs with a home of its own.
        self.linux_env = dict(os.environ)
        linux_home = os.path.join(self.work, "linux-home")
        os.makedirs(linux_home, exist_ok=True)
        self.linux_env.update({"HOME": linux_home, "XDG_CONFIG_HOME": linux_home + "/.config",
                               "XDG_DATA_HOME": linux_home + "/.local/share"})

    # --- running the two hosts ---------------------------------------------

    def wine(self, exe, *argv, timeout=180):
        cmd = [self.args.wine, exe] + list(argv)
        p = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=timeout)
        return p

    def win_host(self, *steps, timeout=180):
        p = self.wine(self.args.win_host, win_path(self.args.dll), *steps, timeout=timeout)
        if p.returncode != 0:
            raise Failure("Windows test host exited with %d: %s" % (p.returncode, (p.stderr or p.stdout)[-800:]))
        return p.stdout.replace("\r\n", "\n")

    def linux_host(self, *steps, timeout=180):
        p = subprocess.run([self.args.linux_host, self.args.linux_plugin] + list(steps), env=self.linux_env,
                           capture_output=True, text=True, timeout=timeout)
        if p.returncode != 0:
            raise Failure("Linux test host exited with %d: %s" % (p.returncode, (p.stderr or p.stdout)[-800:]))
        return p.stdout

    def clear_roaming_presets(self):
        prefix = self.env["WINEPREFIX"]
        for old in glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Roaming", PRESETS_RELATIVE[0])):
            shutil.rmtree(old)

    def path_pair(self, name):
        """The same file name for both sides: (Windows path, Linux path)."""
        win = os.path.join(self.work, "win-" + name)
        lin = os.path.join(self.work, "linux-" + name)
        return win, lin

    def start_display(self):
        """A private Xvfb display for Wine. Without any display Wine's null
        driver loses messages posted to a window from another thread, and so
        JUCE's timers (posted by its timer thread) would never reach the
        plug-in's message thread; a real Windows desktop delivers them."""
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"], pass_fds=(write_fd,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            raise Failure("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode().strip()
        self.linux_env["DISPLAY"] = self.env["DISPLAY"]

    def stop_display(self):
        if self.xvfb is not None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()

    def ensure_prefix(self):
        marker = os.path.join(self.env["WINEPREFIX"], "system.reg")
        if os.path.exists(marker):
            return
        p = subprocess.run([self.args.wine, "wineboot", "--init"], env=self.env, capture_output=True, text=True,
                           timeout=300)
        wineserver = os.path.join(os.path.dirname(self.args.wine), "wineserver")
        if os.path.exists(wineserver):
            subprocess.run([wineserver, "-w"], env=self.env, timeout=300)
        if not os.path.exists(marker):
            raise Failure("wineboot failed (%d): %s" % (p.returncode, p.stderr[-800:]))

    def stop_wineserver(self):
        wineserver = os.path.join(os.path.dirname(self.args.wine), "wineserver")
        if os.path.exists(wineserver):
            subprocess.run([wineserver, "-k"], env=self.env, capture_output=True, timeout=60)


# --- WAV files (32-bit float, as the test host writes them) ----------------

def write_wav_float(path, rate, channels):
    frames = len(channels[0])
    data = bytearray()
    for i in range(frames):
        for ch in channels:
            data += struct.pack("<f", ch[i])
    fmt = struct.pack("<HHIIHH", 3, len(channels), rate, rate * 4 * len(channels), 4 * len(channels), 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + bytes(data)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def read_wav_float(path):
    with open(path, "rb") as f:
        b = f.read()
    if b[:4] != b"RIFF" or b[8:12] != b"WAVE":
        raise Failure("%s is no WAVE file" % path)
    pos = 12
    fmt = None
    data = None
    while pos + 8 <= len(b):
        cid = b[pos:pos + 4]
        size = struct.unpack("<I", b[pos + 4:pos + 8])[0]
        body = b[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif cid == b"data":
            data = body
        pos += 8 + size + (size & 1)
    if fmt is None or data is None:
        raise Failure("%s lacks fmt or data" % path)
    tag, nch, rate, _, _, bits = fmt
    if bits != 32 or tag not in (3, 0xFFFE):
        raise Failure("%s is not 32-bit float" % path)
    count = len(data) // 4
    values = struct.unpack("<%df" % count, data[:count * 4])
    return rate, [list(values[c::nch]) for c in range(nch)]


def make_input(path, rate, seconds, seed):
    """Seeded noise burst, then a decaying sine and silence: exercises the
    direct taps, every FFT stage and the tail."""
    rng = random.Random(seed)
    n = int(rate * seconds)
    left, right = [], []
    for i in range(n):
        t = i / rate
        burst = rng.uniform(-0.5, 0.5) if i < rate // 50 else 0.0
        tone = 0.3 * math.sin(2 * math.pi * 441.0 * t) * math.exp(-6.0 * t)
        left.append(burst + tone)
        right.append(0.7 * burst - tone if i % 3 else burst)
    write_wav_float(path, rate, [left, right])



def read_png_rgb(path):
    """(width, height, RGB bytes) of a PNG as the test host writes it: 8-bit
    RGB, not interlaced, every row with filter 0."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure("%s is no PNG" % path)
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        n, typ = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if typ == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 2, 0):
                raise Failure("%s: not 8-bit RGB" % path)
        elif typ == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = 3 * width + 1
    if len(raw) != stride * height or any(raw[y * stride] != 0 for y in range(height)):
        raise Failure("%s: rows not as the test host writes them" % path)
    return width, height, b"".join(raw[y * stride + 1:(y + 1) * stride] for y in range(height))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise Failure("%s is no PNG" % path)
    return struct.unpack(">II", head[16:24])


def keep_artifact(r, path, name):
    os.makedirs(r.args.artifacts, exist_ok=True)
    target = os.path.join(r.args.artifacts, name)
    shutil.copyfile(path, target)
    return target


# Where the program draws text in the editor window (x0, y0, x1, y1): the
# bypass caption, the preset bar's captions and box, the value boxes of the
# reverb-type bar and the knobs, and the version label.
TEXT_AREAS = {
    "Bypass": (474, 17, 529, 51), "A-B": (20, 77, 75, 99), "Copy": (80, 77, 135, 99),
    "Save": (190, 77, 245, 99), "preset box": (250, 77, 450, 99), "Delete": (475, 77, 530, 99),
    "type value": (132, 136, 190, 154), "mix value": (109, 174, 164, 192), "gain value": (109, 310, 164, 328),
    "version": (213, 30, 313, 48),
}


def ink(pixels, width, box):
    x0, y0, x1, y1 = box
    levels = [sum(pixels[3 * (y * width + x):3 * (y * width + x) + 3]) / 3.0
              for y in range(y0, y1) for x in range(x0, x1)]
    median = sorted(levels)[len(levels) // 2]
    return sum(1 for v in levels if v > median + 40)
