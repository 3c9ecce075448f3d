#!/usr/bin/env python3
"""Starts a private JACK server (the dummy driver, no sound card needed), starts the Standalone app
with its audio settings pointing at JACK, and waits for the app to appear as a JACK client with
ports connected to the server. A build without JACK support falls back to another device type
and never shows up.

Then the latency the app reports to JACK ("jack_lsp -l"): the plug-in delays its audio by
--latency samples, so its outputs' capture latency must be the system capture ports' plus that,
and its inputs' playback latency the system playback ports' plus that; otherwise JACK clients
downstream cannot compensate.

Run it under xvfb-run. Exit status 0 when the app's ports appeared with those latencies."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"/>
  </VALUE>
</PROPERTIES>
"""


def jack_ports(env):
    result = subprocess.run(["jack_lsp", "-c"], env=env, capture_output=True, text=True, timeout=10)
    return result.stdout if result.returncode == 0 else None


def parse_ports(listing):
    """Port name -> names of the ports it is connected to, from "jack_lsp -c" (each port, then its
    connections indented)."""
    connections, port = {}, None
    for line in listing.splitlines():
        if line.startswith((" ", "\t")):
            if port is not None:
                connections[port].append(line.strip())
        elif line:
            port = line
            connections[port] = []
    return connections


def parse_latencies(listing):
    """Port name -> {"capture": (min, max), "playback": (min, max)}, from "jack_lsp -l"."""
    latencies, port = {}, None
    for line in listing.splitlines():
        if not line.startswith((" ", "\t")):
            port = line.strip() or None
            if port:
                latencies[port] = {}
            continue
        m = re.match(r"\s*port (capture|playback) latency = \[\s*(\d+)\s+(\d+)\s*\]", line)
        if m and port:
            latencies[port][m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return latencies


def latency_problems(latencies, client, added):
    """What differs from the latencies the app should report; empty when they all match."""
    def system(kind, mode):
        ranges = [v[mode] for p, v in latencies.items() if p.startswith(f"system:{kind}") and mode in v]
        return (min(r[0] for r in ranges), max(r[1] for r in ranges)) if ranges else (0, 0)

    capture, playback = system("capture", "capture"), system("playback", "playback")
    own = {port: values for port, values in latencies.items() if port.startswith(client + ":")}
    problems = [] if own else [f"no ports of {client}"]
    for port, values in own.items():
        mode, base = ("capture", capture) if ":out_" in port else ("playback", playback)
        want = (base[0] + added, base[1] + added)
        if values.get(mode) != want:
            problems.append(f"{port}: {mode} latency {values.get(mode)}, expected {want}")
    return problems


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--client", default="KRV Limiter", help="the app's JACK client name")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--latency", type=int, required=True,
                        help="the samples the plug-in delays its audio by, at the server's 48 kHz")
    args = parser.parse_args()

    app_path = os.path.abspath(args.app)
    if not os.access(app_path, os.X_OK):
        print(f"FAIL: the Standalone app is not built: {app_path}")
        return 1

    with tempfile.TemporaryDirectory() as home:
        # A private home for the app's settings, and a private server name so that a JACK server
        # the user runs is neither used nor disturbed.
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   JACK_DEFAULT_SERVER=f"krv-test-{os.getpid()}", JACK_NO_AUDIO_RESERVATION="1")
        os.makedirs(os.path.join(home, ".config"))
        with open(os.path.join(home, ".config", "KRV Limiter.settings"), "w") as f:
            f.write(SETTINGS)

        server = subprocess.Popen(["jackd", "--no-realtime", "-n", env["JACK_DEFAULT_SERVER"],
                                   "-d", "dummy", "-r", "48000", "-p", "512"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        app = None
        try:
            deadline = time.monotonic() + args.timeout
            while jack_ports(env) is None:
                if server.poll() is not None or time.monotonic() > deadline:
                    print("FAIL: the JACK server (jackd -d dummy) did not start")
                    return 1
                time.sleep(0.2)

            app = subprocess.Popen([app_path], env=env, cwd=home,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while time.monotonic() < deadline:
                if app.poll() is not None:
                    print(f"FAIL: the app exited with status {app.returncode}")
                    return 1
                connections = parse_ports(jack_ports(env) or "")
                own = {port: peers for port, peers in connections.items()
                       if port.startswith(args.client + ":")}
                if own and all(any(peer.startswith("system:") for peer in peers) for peers in own.values()):
                    print(f"the app is a JACK client, connected to the server: {own}")
                    break
                time.sleep(0.5)
            else:
                print(f"FAIL: no JACK client \"{args.client}\" with connected ports within {args.timeout:.0f} s;"
                      f" the server shows:\n{jack_ports(env)}")
                return 1

            # JACK recomputes latencies after connections change, so the report may trail them.
            problems, listing = ["not read yet"], ""
            while time.monotonic() < deadline:
                listing = subprocess.run(["jack_lsp", "-l"], env=env, capture_output=True, text=True,
                                         timeout=10).stdout
                problems = latency_problems(parse_latencies(listing), args.client, args.latency)
                if not problems:
                    print(f"the app reports its {args.latency} samples to JACK:\n{listing}")
                    return 0
                time.sleep(0.5)
            print("FAIL: the latencies reported to JACK are not the system's plus the plug-in's:\n  "
                  + "\n  ".join(problems) + f"\n{listing}")
            return 1
        finally:
            if app is not None:
                stop(app)
            stop(server)


if __name__ == "__main__":
    sys.exit(main())
