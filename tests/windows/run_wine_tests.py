#!/usr/bin/env python3
"""Tests of the cross-built Windows plug-in DLL under Wine.

The Windows test host (tools/vsthost built with mingw-w64) loads the DLL in
Wine and its answers are checked against the plug-in's declared host-facing
values and against the Linux build driven by the Linux test host with the
same steps: effect record and capabilities, parameters, rendered audio, the
state chunk, where the presets file lands, the preset store's failure paths
(Windows replaces files its own way), and the editor as the screen shows it.
The editor pictures are kept in the artifacts folder for a person to look at.

Prints one line per check and a closing "N passed, N failed" line; exits
non-zero when any check failed.
"""


import argparse
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

from wine_support import (PRESETS_RELATIVE, TEXT_AREAS, Failure, Runner, ink, keep_artifact, make_input,
                          parse_kv, png_size, read_png_rgb, read_wav_float, win_path)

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
    r.clear_roaming_presets()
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


def test_preset_store_failure_paths(r):
    """The probe's checks on the store's Windows code: a replace that fails
    (file held open by another program, a folder in the way), the backup copy
    of a broken file, and a preset-bar save that cannot be written."""
    folder = os.path.join(r.work, "preset-failures")
    p = r.wine(r.args.preset_probe, "failures", win_path(folder), timeout=180)
    out = p.stdout.replace("\r\n", "\n")
    checks = {k[len("check."):]: v for k, v in parse_kv(out).items() if k.startswith("check.")}
    failed = ["%s: %s" % (k, v) for k, v in checks.items() if v != "ok"]
    if p.returncode != 0 or failed or not checks:
        raise Failure("probe exited with %d; %s" % (p.returncode, "; ".join(failed) or (p.stderr or out)[-800:]))
    return "%d checks passed" % len(checks)


def test_editor_through_the_test_host(r):
    """The editor opened by each test host on the same display, with bypass
    on, reverb type 3 and mix 75 %: the Windows window must show what the
    Linux one shows. Both builds draw with JUCE's software renderer from the
    same pictures; only the text's glyphs come from another rasteriser
    (FreeType on Linux, the GDI outlines of JUCE's fallback renderer under
    MinGW), so a few hundred pixels along glyph edges differ. A missing or
    misplaced control or picture, or a window drawn at another size or scale,
    differs in thousands; the texts are compared area by area."""
    steps = ["set=0,1", "set=1,0.4", "set=2,0.75", "open", "rate=44100", "resume"]
    win_shot, lin_shot = r.path_pair("editor.png")
    for path in (win_shot, lin_shot):
        if os.path.exists(path):
            os.remove(path)
    win = parse_kv(r.win_host(*(steps + ["editor=300," + win_path(win_shot), "close"]), timeout=300))
    lin = parse_kv(r.linux_host(*(steps + ["editor=300," + lin_shot, "close"]), timeout=300))
    for side, kv in (("Windows", win), ("Linux", lin)):
        if kv.get("editor.shot") != "550x500" or kv.get("editor.closed") != "1":
            raise Failure("%s host: editor.shot=%s, editor.closed=%s" % (side, kv.get("editor.shot"), kv.get("editor.closed")))
    keep_artifact(r, win_shot, "editor-windows.png")
    keep_artifact(r, lin_shot, "editor-linux-host.png")

    ww, wh, wpix = read_png_rgb(win_shot)
    lw, lh, lpix = read_png_rgb(lin_shot)
    if (ww, wh) != (lw, lh):
        raise Failure("sizes differ: %dx%d vs %dx%d" % (ww, wh, lw, lh))
    differing = sum(1 for i in range(0, len(wpix), 3)
                    if abs(wpix[i] - lpix[i]) + abs(wpix[i + 1] - lpix[i + 1]) + abs(wpix[i + 2] - lpix[i + 2]) > 48)
    limit = ww * wh // 200
    if differing > limit:
        raise Failure("%d of %d pixels differ from the Linux window (limit %d)" % (differing, ww * wh, limit))

    # All the text the program draws covers some 700 pixels, too few for the
    # count above: each text's ink (pixels well above its area's median
    # brightness) is compared on its own.
    wrong = []
    for name, box in TEXT_AREAS.items():
        w_ink, l_ink = ink(wpix, ww, box), ink(lpix, lw, box)
        if l_ink == 0 or abs(w_ink - l_ink) > max(4, l_ink // 4):
            wrong.append("%s %d vs %d" % (name, w_ink, l_ink))
    if wrong:
        raise Failure("text drawn otherwise than on Linux (ink pixels, Windows vs Linux): " + ", ".join(wrong))
    return "550x500, %d of %d pixels differ from the Linux window (limit %d), the ink of %d texts agrees; kept as %s" % (
        differing, ww * wh, limit, len(TEXT_AREAS), os.path.join(r.args.artifacts, "editor-windows.png"))


def test_editor_list_and_dialog(r):
    """The preset list opened and the save dialog open, as the screen shows
    them (the probe waits for each to be drawn); kept for a person to look at."""
    folder = os.path.join(r.work, "editor-probe")
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    r.clear_roaming_presets()
    try:
        p = r.wine(r.args.editor_probe, win_path(folder), timeout=300)
    finally:
        r.clear_roaming_presets()
    kv = parse_kv(p.stdout.replace("\r\n", "\n"))
    if p.returncode != 0 or kv.get("probe") != "ok":
        raise Failure("editor probe exited with %d: %s" % (p.returncode, (p.stderr or p.stdout)[-800:]))
    kept = []
    for name in ("editor", "preset-list", "save-dialog"):
        path = os.path.join(folder, name + ".png")
        width, height = png_size(path)
        if width < 550 or height < 500:
            raise Failure("%s is %dx%d, smaller than the editor" % (name, width, height))
        kept.append("%s %dx%d" % (keep_artifact(r, path, "editor-windows-" + name + ".png"), width, height))
    return "; ".join(kept)


TESTS = [
    test_dll_exports_and_imports,
    test_host_imports,
    test_effect_record_and_capabilities,
    test_parameters,
    test_render_stereo_44100,
    test_render_mono_to_stereo_48000_type3,
    test_state_chunk_roundtrip,
    test_presets_file_in_roaming_appdata,
    test_preset_store_failure_paths,
    test_editor_through_the_test_host,
    test_editor_list_and_dialog,
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--wineprefix", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--dll", required=True)
    ap.add_argument("--win-host", required=True)
    ap.add_argument("--preset-probe", required=True)
    ap.add_argument("--editor-probe", required=True)
    ap.add_argument("--artifacts", required=True, help="folder for the editor pictures")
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
