#!/usr/bin/env python3
"""Tests of the cross-built Windows plug-in DLL under Wine.

The Windows test host (tools/vsthost built with mingw-w64) loads the DLL in
Wine and its answers are checked against the plug-in's declared host-facing
values and against the Linux build driven by the Linux test host with the
same steps: effect record and capabilities, parameters, rendered audio, the
state chunk, and where the presets file lands.

Prints one line per check and a closing "N passed, N failed" line; exits
non-zero when any check failed.
"""

import argparse
import glob
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

# Windows' own DLLs (and the C runtime every Windows ships, msvcrt.dll) that
# the DLL and the test host may import; anything else (libstdc++-6.dll,
# libwinpthread-1.dll, a codec DLL) would have to be shipped alongside.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "comdlg32.dll", "comctl32.dll", "shlwapi.dll", "version.dll", "winmm.dll",
    "wininet.dll", "ws2_32.dll", "wsock32.dll", "imm32.dll", "rpcrt4.dll", "dxgi.dll",
    "opengl32.dll", "msvcrt.dll", "dwmapi.dll", "uxtheme.dll", "setupapi.dll", "crypt32.dll",
    "d2d1.dll", "dwrite.dll", "d3d11.dll", "shcore.dll", "iphlpapi.dll", "netapi32.dll",
    "userenv.dll", "bcrypt.dll", "secur32.dll", "winspool.drv",
}

PRESETS_RELATIVE = ("QuarnelAudioTools", "KVOstravelundReverb", "presets.xml")

# The plug-in's host-facing configuration as the test host prints it.
EXPECTED_INFO = {
    "magic": "0x56737450",          # 'VstP'
    "flags": "0x31",                # editor | replacing | chunks
    "numPrograms": "1",
    "numParams": "4",
    "numInputs": "2",
    "numOutputs": "2",
    "initialDelay": "0",
    "uniqueID": "0x516f5672",       # 'QoVr'
    "uniqueID.text": "QoVr",
    "version": "101",
    "processReplacing": "1",
    "effectName": "QuarnelKVOstravelundReverb",
    "productString": "QuarnelKVOstravelundReverb",
    "vendorString": "QuarnelAudioTools",
    "vendorVersion": "101",
    "plugCategory": "1",
    "vstVersion": "2400",
    "tailSize": "0",
    "canDo.receiveVstEvents": "-1",
    "canDo.receiveVstMidiEvent": "-1",
    "canDo.receiveVstMidiEvents": "-1",
    "canDo.sendVstEvents": "-1",
    "canDo.sendVstMidiEvent": "-1",
    "canDo.sendVstMidiEvents": "-1",
    "canDo.receiveVstTimeInfo": "1",
    "canDo.conformsToWindowRules": "1",
    "canDo.bypass": "1",
    "canDo.openCloseAnyThread": "-1",
    "canDo.MPE": "0",
    "canDo.supportsViewDpiScaling": "0",
    "canDo.hasCockosExtensions": "0",
    "canDo.offline": "0",
    "canDo.": "0",
}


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


# --- the checks ------------------------------------------------------------

def check_pe(r, path, what):
    """Exports of the DLL (VSTPluginMain only) and the DLLs it imports."""
    out = subprocess.run([r.args.objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    imports = sorted({m.lower() for m in re.findall(r"^\s*DLL Name:\s*(\S+)", out, re.M)})
    foreign = [d for d in imports if d not in SYSTEM_DLLS]
    if foreign:
        raise Failure("%s imports non-system DLLs: %s" % (what, ", ".join(foreign)))
    exports = []
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)(?:\n\s*\n|\Z)", out, re.S)
    if table:
        exports = re.findall(r"\]\s+(\S+)\s*$", table.group(1), re.M)
    return imports, exports


def test_dll_exports_and_imports(r):
    imports, exports = check_pe(r, r.args.dll, "the DLL")
    if exports != ["VSTPluginMain"]:
        raise Failure("the DLL exports %s, expected VSTPluginMain only" % exports)
    return "exports VSTPluginMain only; imports " + " ".join(imports)


def test_host_imports(r):
    imports, _ = check_pe(r, r.args.win_host, "the test host")
    return "imports " + " ".join(imports)


def test_effect_record_and_capabilities(r):
    win_text = r.win_host("info")
    win = parse_kv(win_text)
    wrong = ["%s=%s (expected %s)" % (k, win.get(k), v) for k, v in EXPECTED_INFO.items() if win.get(k) != v]
    if wrong:
        raise Failure("; ".join(wrong))
    linux_text = r.linux_host("info")
    if win_text != linux_text:
        diff = [l for l in win_text.splitlines() if l not in linux_text.splitlines()]
        raise Failure("differs from the Linux build: " + "; ".join(diff[:8]))
    return "%d answers, identical to the Linux build" % len(win)


def test_parameters(r):
    steps = ["params", "set=1,0.4", "set=2,0.203125", "set=3,0.25", "text=0,1", "params"]
    win = r.win_host(*steps)
    lin = r.linux_host(*steps)
    if win != lin:
        diff = [l for l in win.splitlines() if l not in lin.splitlines()]
        raise Failure("differs from the Linux build: " + "; ".join(diff[:8]))
    kv = parse_kv(win)
    if kv.get("param.1.display") != "3" or kv.get("param.3.display") != "-9":
        raise Failure("unexpected texts: type %s, gain %s" % (kv.get("param.1.display"), kv.get("param.3.display")))
    return "names, labels, texts and values identical to the Linux build"


def compare_renders(win_path_, lin_path_):
    wr, wch = read_wav_float(win_path_)
    lr, lch = read_wav_float(lin_path_)
    if wr != lr or len(wch) != len(lch) or len(wch[0]) != len(lch[0]):
        raise Failure("shapes differ: %d Hz x %d x %d vs %d Hz x %d x %d"
                      % (wr, len(wch), len(wch[0]), lr, len(lch), len(lch[0])))
    peak = max(max(abs(v) for v in ch) for ch in lch)
    worst = 0.0
    for a, b in zip(wch, lch):
        for x, y in zip(a, b):
            d = abs(x - y)
            if d > worst:
                worst = d
    return peak, worst, sum(len(c) for c in wch)


def render_case(r, name, steps_before, rate):
    src = os.path.join(r.work, "%s-in.wav" % name)
    make_input(src, rate, 0.5, seed=zlib.crc32(name.encode()))
    win_out, lin_out = r.path_pair("%s-out.wav" % name)
    for p in (win_out, lin_out):
        if os.path.exists(p):
            os.remove(p)
    common = ["open"] + steps_before + ["rate=%d" % rate, "block=512", "resume", "wait-load=20000"]
    r.win_host(*(common + ["render=%s,%s,300" % (win_path(src), win_path(win_out))]), timeout=300)
    r.linux_host(*(common + ["render=%s,%s,300" % (src, lin_out)]), timeout=300)
    peak, worst, count = compare_renders(win_out, lin_out)
    # Both builds run the same source with the same operation order and no
    # contraction; what may differ is the C runtime's libm (sin/cos of the
    # FFT twiddles and the rate converter's window, pow of the gain), each
    # result within an ulp or two. Such a relative error of a few 1e-7 in a
    # coefficient carries into the output at most as that relative error
    # times the sum of |contributions|, well below 1e-5 of the peak for the
    # impulse responses' energy; any real fault (a stage missing, a block
    # misplaced, a wrong impulse) changes samples by a large part of the peak.
    tolerance = 1e-5 * peak + 1e-9
    if peak <= 0.0:
        raise Failure("the Linux render is silent")
    if worst > tolerance:
        raise Failure("max |difference| %.3g exceeds %.3g (peak %.3g)" % (worst, tolerance, peak))
    return "%d samples, peak %.4g, max |difference| %.3g (tolerance %.3g)" % (count, peak, worst, tolerance)


def test_render_stereo_44100(r):
    return render_case(r, "stereo44k", [], 44100)


def test_render_mono_to_stereo_48000_type3(r):
    # Type 3 at mix 75 % and +4.5 dB: the rate converter, another impulse
    # response, the mono-to-stereo copy and the mix and gain path.
    return render_case(r, "mono48k", ["speakers=1,2", "set=1,0.4", "set=2,0.75", "set=3,0.625"], 48000)


def test_state_chunk_roundtrip(r):
    settings = ["set=0,0.25", "set=1,0.4", "set=2,0.2", "set=3,0.7361111"]
    win_chunk, lin_chunk = r.path_pair("state.bin")
    r.win_host(*(settings + ["save-state=" + win_path(win_chunk)]))
    r.linux_host(*(settings + ["save-state=" + lin_chunk]))
    win_bytes = open(win_chunk, "rb").read()
    lin_bytes = open(lin_chunk, "rb").read()
    if win_bytes != lin_bytes:
        raise Failure("chunk differs from the Linux build's:\n  win   %r\n  linux %r" % (win_bytes, lin_bytes))
    if len(win_bytes) < 9 or struct.unpack("<I", win_bytes[:4])[0] != 0x21324356:
        raise Failure("chunk lacks JUCE's XML framing: %r" % win_bytes[:16])
    # Restore into a fresh Windows instance: same parameters, same chunk.
    again = os.path.join(r.work, "win-state-again.bin")
    out = r.win_host("load-state=" + win_path(win_chunk), "params", "save-state=" + win_path(again))
    kv = parse_kv(out)
    if open(again, "rb").read() != win_bytes:
        raise Failure("the restored instance saves a different chunk")
    ref = parse_kv(r.linux_host(*(settings + ["params"])))
    wrong = [i for i in range(4) if kv.get("param.%d.value" % i) != ref.get("param.%d.value" % i)]
    if wrong:
        raise Failure("restored parameters %s differ" % wrong)
    text = win_bytes[8:].split(b"\0", 1)[0].decode("utf-8")
    return "%d bytes, identical to Linux, restored: %s" % (len(win_bytes), text.strip())


def test_presets_file_in_roaming_appdata(r):
    prefix = r.env["WINEPREFIX"]
    for old in glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Roaming", PRESETS_RELATIVE[0])):
        shutil.rmtree(old)
    p = r.wine(r.args.preset_probe, timeout=180)
    if p.returncode != 0:
        raise Failure("preset probe exited with %d: %s" % (p.returncode, (p.stderr or p.stdout)[-800:]))
    kv = parse_kv(p.stdout.replace("\r\n", "\n"))
    reported = kv.get("presets.file", "")
    if not re.search(r"\\AppData\\Roaming\\QuarnelAudioTools\\KVOstravelundReverb\\presets\.xml$", reported):
        raise Failure("the store writes to %r, not the roaming application-data folder" % reported)
    found = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Roaming", *PRESETS_RELATIVE))
    if len(found) != 1:
        raise Failure("expected one presets file under the prefix's roaming folder, found %s" % found)
    root = ET.parse(found[0]).getroot()
    presets = [(c.get("presetName"), c.get("mixID")) for c in root]
    if root.tag != "PRESETS" or presets != [("Wine probe", "0.25")]:
        raise Failure("unexpected content: root %s, presets %s" % (root.tag, presets))
    if kv.get("presets.reread") != "Wine probe":
        raise Failure("a new store reads back %r" % kv.get("presets.reread"))
    rel = os.path.relpath(found[0], prefix)
    return "%s (reported %s)" % (rel, reported)


TESTS = [
    test_dll_exports_and_imports,
    test_host_imports,
    test_effect_record_and_capabilities,
    test_parameters,
    test_render_stereo_44100,
    test_render_mono_to_stereo_48000_type3,
    test_state_chunk_roundtrip,
    test_presets_file_in_roaming_appdata,
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--wineprefix", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--dll", required=True)
    ap.add_argument("--win-host", required=True)
    ap.add_argument("--preset-probe", required=True)
    ap.add_argument("--linux-host", required=True)
    ap.add_argument("--linux-plugin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("-k", "--filter", default="")
    args = ap.parse_args()

    r = Runner(args)
    passed = failed = 0
    try:
        r.start_display()
        r.ensure_prefix()
        for test in TESTS:
            name = test.__name__[5:]
            if args.filter and args.filter not in name:
                continue
            try:
                detail = test(r)
                passed += 1
                print("PASS %s: %s" % (name, detail), flush=True)
            except (Failure, subprocess.SubprocessError, OSError, ET.ParseError) as e:
                failed += 1
                print("FAIL %s: %s" % (name, e), flush=True)
    except Failure as e:
        failed += 1
        print("FAIL wine_setup: %s" % e, flush=True)
    finally:
        r.stop_wineserver()
        r.stop_display()
    print("windows: %d passed, %d failed" % (passed, failed), flush=True)
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
