#!/usr/bin/env python3
"""Runs a command on the current X display after creating the window-manager atoms a desktop
always has (WM_PROTOCOLS, _NET_WM_PING, ...). JUCE looks them up without creating them, so on a
bare Xvfb its first window fails with BadAtom. The connection stays open while the command runs:
Xvfb resets, forgetting the atoms, when its last client leaves.

    with_window_atoms.py COMMAND [ARG ...]     (under xvfb-run)"""

import ctypes
import subprocess
import sys

ATOMS = ["WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
         "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"]


def main():
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        print("FAIL: no X display; run under xvfb-run")
        return 1
    for atom in ATOMS:
        x11.XInternAtom(display, atom.encode(), 0)
    x11.XFlush(display)
    return subprocess.call(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
