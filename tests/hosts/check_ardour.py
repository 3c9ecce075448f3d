#!/usr/bin/env python3
"""Ardour 7 as the host, run headless through ardour7-lua on its dummy backend: what Ardour itself
holds for the plug-in's parameters (the values automation lanes, Lua scripts and control surfaces
see), with no plug-in window ever opened.

For each format: right after insertion the defaults (Ceiling -1 dBTP, Release 100 ms), and Colour
an enumeration named Clean / Warm / Tape; after setting values, saving and reopening the session,
those values. For LV2 also: a session saved by the build whose parameters were patch:writable
properties (fixtures/properties-session) still restores the plug-in's values.

Ardour reads the plug-ins from a private HOME (~/.lv2, ~/.vst3) and LV2_PATH, so an installed copy
is never the one tested. Exit status 0 when every check passed."""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "ardour_session.lua")
FIXTURE = os.path.join(HERE, "fixtures", "properties-session")

# What Ardour holds for each parameter, (right after insertion, after the edit): plain units for
# LV2's control ports; for VST3 the normalised 0...1 values Ardour keeps of every VST3 parameter.
# Input (0...24 dB) and Ceiling (-6...-0.1 dB) are linear, so 6 dB is 0.25, -1 dB 0.847458 and
# -3 dB 0.508475; the Release skew puts 100 ms at 0.46933; Tape is the last of three choices.
EXPECTED = {
    "LV2": {"Input": (0.0, 6.0), "Ceiling": (-1.0, -3.0), "Release": (100.0, 250.0), "Colour": (0.0, 2.0)},
    "VST3": {"Input": (0.0, 0.25), "Ceiling": (0.847458, 0.508475), "Release": (0.46933, 1.0), "Colour": (0.0, 1.0)},
}
COLOUR_POINTS = "0:Clean;1:Warm;2:Tape"
# fixtures/properties-session: a session Ardour 7.3 saved with the build of commit 855b43e, whose
# LV2 parameters were patch properties, after these values were set through Ardour's property
# controls. Its plug-in state holds them, by parameter ID.
FIXTURE_VALUES = {"lm_input": 6.0, "lm_ceiling": -3.0, "lm_release": 250.0, "lm_color": 2.0}

failures = 0


def check(ok, what, detail=""):
    global failures
    print(("  ok   " if ok else "  FAIL ") + what + (f" ({detail})" if detail else ""))
    if not ok:
        failures += 1


def run_ardour(env, session, mode, plugin, fmt, timeout, values=None):
    """Runs the Lua session script, which sets `values` after reporting and saves the session;
    returns ({label: (value, enum, steps, points)}, finished, output)."""
    env = dict(env, KRV_SESSION=session, KRV_MODE=mode, KRV_PLUGIN=plugin, KRV_FORMAT=fmt,
               KRV_SET=",".join(f"{k}={v:g}" for k, v in (values or {}).items()))
    result = subprocess.run(["ardour7-lua", LUA], env=env, capture_output=True, text=True,
                            timeout=timeout, stdin=subprocess.DEVNULL)
    params = {}
    for m in re.finditer(r"^param (.+?) value (\S+) enum (\d) steps (\d+) points (.*)$", result.stdout, re.M):
        params[m.group(1)] = (float(m.group(2)), m.group(3) == "1", int(m.group(4)), m.group(5))
    finished = re.search(r"^(saved|loaded)$", result.stdout, re.M) is not None
    return params, finished, result.stdout + result.stderr


def check_values(params, expected, when):
    for label, want in expected.items():
        got = params.get(label)
        check(got is not None and abs(got[0] - want) < 1e-3, f"{when}: Ardour holds {label} {want:g}",
              "no such control" if got is None else f"holds {got[0]:g}")


def juce_base64(text):
    """MemoryBlock::toBase64Encoding's "<size>.<chars>": six bits a character, least significant first."""
    table = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
    size, _, chars = text.partition(".")
    bits = 0
    for i, c in enumerate(chars):
        bits |= table.index(c) << (6 * i)
    return bits.to_bytes((len(chars) * 6 + 7) // 8, "little")[: int(size)]


def plugin_state_values(session):
    """The parameter values in the plug-in's own state, as Ardour last saved it for the session."""
    states = []
    for root, _, files in os.walk(os.path.join(session, "plugins")):
        if "state.ttl" in files and re.fullmatch(r"state\d+", os.path.basename(root)):
            states.append((int(os.path.basename(root)[5:]), os.path.join(root, "state.ttl")))
    if not states:
        return {}
    with open(max(states)[1]) as f:
        m = re.search(r'StateString>\s+"([^"]+)"', f.read())
    if m is None:
        return {}
    blob = juce_base64(m.group(1))
    # AudioProcessor::copyXmlToBinary: a magic number, the text's length, the XML text.
    length = int.from_bytes(blob[4:8], "little")
    xml = ElementTree.fromstring(blob[8:8 + length].rstrip(b"\0"))
    return {e.get("id"): float(e.get("value")) for e in xml.iter() if e.get("id") and e.get("value")}


def ardour_lists_vst3_names():
    """Whether the installed Ardour gives VST3 parameters scale points (its own VST3Plugin
    get_scale_points), without which it turns no VST3 list into an enumeration. Ardour 7.3 has none."""
    libs = glob.glob("/usr/lib/ardour7/libardour.so*")
    if not libs or shutil.which("nm") is None:
        return False
    symbols = subprocess.run(["nm", "-DC", libs[0]], capture_output=True, text=True).stdout
    return "ARDOUR::VST3Plugin::get_scale_points" in symbols


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--format", required=True, choices=["LV2", "VST3"])
    parser.add_argument("--bundle", required=True, help="the KRV Limiter.lv2 or .vst3 bundle")
    parser.add_argument("--plugin", required=True, help="the LV2 plug-in URI, or the VST3 plug-in's name")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds for one Ardour run")
    parser.add_argument("--vst3-scanner", default="/usr/lib/ardour7/ardour-vst3-scanner",
                        help="Ardour's VST3 scanner, which indexes a bundle for Ardour to find")
    args = parser.parse_args()

    if shutil.which("ardour7-lua") is None:
        print("FAIL: ardour7-lua not found (Debian package ardour; scripts/deps.sh installs it)")
        return 1
    if not os.path.isdir(args.bundle):
        print(f"FAIL: the {args.format} bundle is not built: {args.bundle}")
        return 1

    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        folder = os.path.join(home, ".lv2" if args.format == "LV2" else ".vst3")
        os.makedirs(folder)
        os.symlink(os.path.abspath(args.bundle), os.path.join(folder, os.path.basename(args.bundle)))
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), LV2_PATH=os.path.join(home, ".lv2"))
        if args.format == "VST3":
            # ardour7-lua reads VST3 plug-ins from the scanner's cache only, as Ardour does at start.
            scan = subprocess.run([args.vst3_scanner, "-q", "-f", os.path.join(folder, os.path.basename(args.bundle))],
                                  env=dict(env, LD_LIBRARY_PATH=os.path.dirname(args.vst3_scanner)),
                                  capture_output=True, text=True, timeout=args.timeout)
            check(scan.returncode == 0, "Ardour's VST3 scanner indexed the bundle", scan.stdout + scan.stderr)

        fmt, plugin = args.format, args.plugin
        defaults = {label: values[0] for label, values in EXPECTED[fmt].items()}
        edited = {label: values[1] for label, values in EXPECTED[fmt].items()}
        session = os.path.join(tmp, "session")
        params, saved, output = run_ardour(env, session, "insert", plugin, fmt, args.timeout, edited)
        check(saved and params, f"{fmt}: inserted into a new session, values set, saved",
              "" if saved else output[-2000:])
        check_values(params, defaults, f"{fmt}, after insertion")
        colour = params.get("Colour")
        if fmt == "LV2":
            check(colour is not None and colour[1] and colour[3] == COLOUR_POINTS,
                  f"LV2: Colour is an enumeration of {COLOUR_POINTS}", repr(colour))
        elif ardour_lists_vst3_names():
            check(colour is not None and colour[1] and colour[3] == COLOUR_POINTS,
                  f"VST3: Colour is an enumeration of {COLOUR_POINTS}", repr(colour))
        else:
            # This Ardour keeps an enumeration only with scale points, and gives a VST3 plug-in
            # none; it steps Colour through its three values, showing the plug-in's name for each.
            # That the module declares the list is checked by the VST3 host test.
            check(colour is not None and colour[2] == 3, "VST3: Colour moves in three steps", repr(colour))

        params, loaded, output = run_ardour(env, session, "reload", plugin, fmt, args.timeout)
        check(loaded, f"{fmt}: session reopened", "" if loaded else output[-2000:])
        check_values(params, edited, f"{fmt}, after reload")

        if fmt == "LV2":
            # Ardour keeps no value of a patch:writable property, so in a session saved with them
            # the values live only in the plug-in's state; the ports it now has start at their
            # defaults, and the plug-in must keep what it restored. Ardour writes the plug-in's
            # state anew only when it differs from the loaded one, so one value is moved through
            # Ardour: the state saved then holds that value and what the plug-in kept of the others.
            session = os.path.join(tmp, "session-properties")
            shutil.copytree(FIXTURE, session)
            _, loaded, output = run_ardour(env, session, "reload", plugin, fmt, args.timeout, {"Input": 7.0})
            check(loaded, "a session saved when the parameters were properties loads",
                  "" if loaded else output[-2000:])
            state = plugin_state_values(session)
            for pid, want in dict(FIXTURE_VALUES, lm_input=7.0).items():
                got = state.get(pid)
                check(got is not None and abs(got - want) < 1e-3, f"... and the plug-in kept {pid} {want:g}",
                      "not in its saved state" if got is None else f"has {got:g}")

    print("PASS" if failures == 0 else f"FAIL: {failures} check(s) failed")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
