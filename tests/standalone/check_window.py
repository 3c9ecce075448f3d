#!/usr/bin/env python3
"""Starts the Standalone app on the current X display, waits for its window, photographs the
whole screen with xwd and checks that the real window shows the faceplate: four screws where an
880 x 450 editor puts them (times --scale, when the desktop asks for a larger window), and the
faceplate and panel colours at glyph-free places inside it.

Run it under xvfb-run. Exit status 0 when the window was found and every pixel matched."""

import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import time

EDITOR_W, EDITOR_H = 880, 450
PANEL_TOP = (0x2D, 0x32, 0x36)
PANEL_BOTTOM = (0x1E, 0x22, 0x25)


def lerp(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def over(dst, src, alpha):
    a = round(alpha * 255) / 255
    return tuple(round(dst[i] + (src[i] - dst[i]) * a) for i in range(3))


def faceplate(y):
    return lerp(PANEL_TOP, PANEL_BOTTOM, (y + 0.5) / EDITOR_H)


# Screw head: a diagonal gradient from 0x9a9a96 (top left) to 0x4a4a48 over 12 px. Four points
# around the centre, clear of the slot, identify a screw.
SCREW_PROBES = [((dx, dy), lerp((0x9A, 0x9A, 0x96), (0x4A, 0x4A, 0x48), (dx + dy + 13) / 24))
                for dx, dy in ((0, -4), (-4, 0), (-3, -3), (3, 3))]


class Screen:
    def __init__(self, ppm):
        header, rest = self._header(ppm)
        self.w, self.h = header
        self.pixels = rest

    @staticmethod
    def _header(data):
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos)
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        if fields[0] != b"P6" or int(fields[3]) != 255:
            raise ValueError("unexpected image format")
        return (int(fields[1]), int(fields[2])), data[pos + 1:]

    def at(self, x, y):
        if not (0 <= x < self.w and 0 <= y < self.h):
            return (-999, -999, -999)
        i = 3 * (y * self.w + x)
        return tuple(self.pixels[i:i + 3])


def near(actual, expected, tolerance):
    return all(abs(actual[i] - expected[i]) <= tolerance for i in range(3))


def is_screw(screen, x, y, scale):
    return all(near(screen.at(x + round(dx * scale), y + round(dy * scale)), colour, 8)
               for (dx, dy), colour in SCREW_PROBES)


def find_editor(screen, scale):
    """Top-left corner of the editor drawn at `scale` screen pixels per design pixel, found from
    its top-left screw and confirmed by the other three; None if the screen shows no such editor."""
    w, h, inset = round(EDITOR_W * scale), round(EDITOR_H * scale), round(14 * scale)
    first_colour = SCREW_PROBES[0][1]
    dx0, dy0 = (round(d * scale) for d in SCREW_PROBES[0][0])
    for y in range(screen.h - h):
        row = 3 * y * screen.w
        for x in range(screen.w - w):
            i = row + 3 * (x + dx0) + 3 * dy0 * screen.w
            if i < 0 or abs(screen.pixels[i] - first_colour[0]) > 8:
                continue
            if not is_screw(screen, x, y, scale):
                continue
            ox, oy = x - inset, y - inset
            corners = ((ox + w - inset, oy + inset), (ox + inset, oy + h - inset),
                       (ox + w - inset, oy + h - inset))
            if all(is_screw(screen, cx, cy, scale) for cx, cy in corners):
                return ox, oy
    return None


def check_pixels(screen, ox, oy, scale):
    panel = lambda y: over(faceplate(y), (0, 0, 0), 0.18)
    cases = [
        ("faceplate top", 440, 1, faceplate(1)),
        ("faceplate bottom", 440, 449, faceplate(449)),
        ("faceplate between panels", 331, 301, faceplate(301)),
        ("meter panel", 30, 201, panel(201)),
        ("control panel", 342, 201, panel(201)),
        ("loudness panel", 630, 201, panel(201)),
    ]
    failures = []
    for what, x, y, expected in cases:
        # The middle of the design pixel, wherever the scale puts it.
        actual = screen.at(ox + int((x + 0.5) * scale), oy + int((y + 0.5) * scale))
        if not near(actual, expected, 4):
            failures.append(f"{what} at ({x}, {y}): got {actual}, expected {expected}")
    return failures


def set_xft_dpi(dpi):
    """Publishes Xft.dpi in the display's resource database (the RESOURCE_MANAGER property of
    the root window), as desktops do for their scale and `xrdb -merge` would. Returns the open
    connection: Xvfb resets, forgetting the property, when its last client leaves."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    data = f"Xft.dpi:\t{dpi}\n".encode()
    XA_RESOURCE_MANAGER, XA_STRING, PROP_MODE_REPLACE = 23, 31, 0
    x11.XChangeProperty(display, x11.XDefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8,
                        PROP_MODE_REPLACE, data, len(data))
    x11.XFlush(display)
    return display


def screenshot(workdir):
    xwd = os.path.join(workdir, "screen.xwd")
    ppm = os.path.join(workdir, "screen.ppm")
    with open(xwd, "wb") as out:
        subprocess.run(["xwd", "-root", "-silent"], stdout=out, check=True)
    subprocess.run(["convert", "xwd:" + xwd, "ppm:" + ppm], check=True)
    with open(ppm, "rb") as f:
        return Screen(f.read())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--out", required=True, help="folder for the screenshot")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--scale", type=float, default=1.0,
                        help="screen pixels per design pixel the window must show")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set for the app, e.g. GDK_SCALE=2")
    parser.add_argument("--picture", default="standalone-window.png", help="name of the screenshot")
    parser.add_argument("--xft-dpi", type=int, help="publish this Xft.dpi before the app starts")
    args = parser.parse_args()

    args.app = os.path.abspath(args.app)
    if not os.access(args.app, os.X_OK):
        print(f"FAIL: the Standalone app is not built: {args.app}")
        return 1
    if not os.environ.get("DISPLAY"):
        print("FAIL: no X display; run under xvfb-run")
        return 1
    os.makedirs(args.out, exist_ok=True)
    # Held open until the check ends (the process's exit closes it).
    resources = set_xft_dpi(args.xft_dpi) if args.xft_dpi else None  # noqa: F841

    with tempfile.TemporaryDirectory() as home:
        # A private home: no saved window position or audio settings from earlier runs.
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        env.update(item.split("=", 1) for item in args.env)
        app = subprocess.Popen([args.app], env=env, cwd=home,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + args.timeout
            screen, origin = None, None
            while time.monotonic() < deadline:
                if app.poll() is not None:
                    print(f"FAIL: the app exited with status {app.returncode} before showing its window")
                    return 1
                time.sleep(1.0)
                screen = screenshot(home)
                origin = find_editor(screen, args.scale)
                if origin is not None:
                    break

            if screen is not None:
                subprocess.run(["convert", os.path.join(home, "screen.ppm"),
                                os.path.join(args.out, args.picture)], check=False)
            if origin is None:
                print(f"FAIL: no editor window appeared within {args.timeout:.0f} s "
                      f"(last screen in {args.out}/{args.picture})")
                return 1

            # Repaints can still be landing: judge a fresh picture taken after a short pause.
            time.sleep(0.5)
            screen = screenshot(home)
            failures = check_pixels(screen, *origin, args.scale)
            for failure in failures:
                print("FAIL: " + failure)
            if failures:
                return 1
            size = f"{round(EDITOR_W * args.scale)} x {round(EDITOR_H * args.scale)}"
            print(f"{size} editor found at {origin} on a {screen.w} x {screen.h} screen; faceplate colours match")
            return 0
        finally:
            if app.poll() is None:
                app.terminate()
                try:
                    app.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    app.kill()
                    app.wait()


if __name__ == "__main__":
    sys.exit(main())
