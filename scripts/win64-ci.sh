#!/usr/bin/env bash
# The Windows part of CI, end to end:
#   1. dependencies and the cross build of the module and of the host test (win64-build.sh);
#   2. the module checks (layout, exports, imports, version resource), after proving on small
#      bad fixtures that those checks fail;
#   3. the VST3 host test under wine64 against the Windows module, and the same test on Linux
#      against the Linux module; both dump the output of the same fixed input, and the dumps
#      must agree within 1e-5;
#   4. krv-render.exe: its imports (no MinGW DLL), its --version, the demo programme through
#      "Demo loud" byte for byte the same file as the Linux krv-render writes, UTF-8 file names
#      through FLAC and WAV, written over an existing output, and an interrupted render that
#      takes its temporary file with it.
#
# Usage: scripts/win64-ci.sh [win64-build-dir] [linux-build-dir]   (default: build-win64/, build/)
# Environment: KRV_JOBS, KRV_BUILD_LOCK, KRV_WIN64_DEPS_CACHE as for win64-build.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
win_dir=${1:-$root/build-win64}
linux_dir=${2:-$root/build}
jobs=${KRV_JOBS:-2}
lock=${KRV_BUILD_LOCK-/tmp/krv-build.lock}
locked() { if [ -n "$lock" ]; then flock "$lock" "$@"; else "$@"; fi; }

start=$(date +%s)
step() { echo; echo "== win64: $* ($(( $(date +%s) - start )) s)"; }
failures=0
passes=0
result() { # name, exit code
    if [ "$2" -eq 0 ]; then passes=$((passes + 1)); echo "win64: $1 passed"
    else failures=$((failures + 1)); echo "win64: $1 FAILED"; fi
}

step "dependencies and cross build"
"$root/scripts/win64-build.sh" "$win_dir"
bundle="$win_dir/krv_limiter_artefacts/Release/VST3/KRV Limiter.vst3"

step "module checks fail on bad fixtures"
rc=0; "$root/scripts/win64-check.py" --self-test || rc=$?
result "module check self-test" "$rc"
rc=0; "$root/scripts/win64-compare-dumps.py" --self-test || rc=$?
result "dump comparison self-test" "$rc"

step "module check"
rc=0; "$root/scripts/win64-check.py" "$bundle" || rc=$?
result "module check" "$rc"

find_one() { find "$1" -type f -name "$2" -path '*krv_host_test_artefacts*' | head -1; }
out=$win_dir/host-test
mkdir -p "$out"
rm -f "$out/linux.f32" "$out/windows.f32"

step "Linux host test (reference output)"
if [ ! -f "$linux_dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$linux_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
locked cmake --build "$linux_dir" -j "$jobs" --target krv_limiter_VST3 krv_host_test
linux_host=$(find_one "$linux_dir/tests/host" krv_host_test)
rc=0; "$linux_host" "$linux_dir/krv_limiter_artefacts/Release/VST3/KRV Limiter.vst3" \
    --dump-output "$out/linux.f32" >"$out/linux.log" 2>&1 || rc=$?
tail -1 "$out/linux.log"
[ "$rc" -eq 0 ] || cat "$out/linux.log"
result "Linux host test" "$rc"

step "Windows host test under wine64"
win_host=$(find_one "$win_dir/tests/host" krv_host_test.exe)
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$win_dir/wine-prefix WINEARCH=win64 WINEDEBUG=-all
# Without these, the first start offers to download Mono and Gecko.
export WINEDLLOVERRIDES="mscoree,mshtml="
to_windows() { printf 'Z:%s' "$1" | tr / '\\'; }
rc=0
if [ -z "$win_host" ]; then
    echo "win64: no krv_host_test.exe was built"; rc=1
else
    # JUCE 7.0.5 hosts on Windows load the module file itself, not the bundle folder around it.
    "$wine" "$win_host" "$(to_windows "$bundle/Contents/x86_64-win/KRV Limiter.vst3")" \
        --dump-output "$(to_windows "$out/windows.f32")" \
        >"$out/windows.log" 2>&1 || rc=$?
    "$wineserver" -k 2>/dev/null || true
    tr -d '\r' <"$out/windows.log" >"$out/windows.txt"
    tail -1 "$out/windows.txt"
    [ "$rc" -eq 0 ] || cat "$out/windows.txt"
fi
result "Windows host test under wine" "$rc"

step "Linux and Windows output"
rc=0; "$root/scripts/win64-compare-dumps.py" "$out/linux.f32" "$out/windows.f32" || rc=$?
result "output comparison" "$rc"

step "krv-render.exe: imports and version"
render_exe=$win_dir/tools/krv-render.exe
render_out=$win_dir/krv-render-test
rm -rf "$render_out"; mkdir -p "$render_out"
# Wine hands the arguments over in the locale's character set: UTF-8 names need a UTF-8 locale.
wine_render() { LC_ALL=C.UTF-8 "$wine" "$render_exe" "$@"; }
if [ ! -f "$render_exe" ]; then
    echo "win64: no krv-render.exe was built"
    result "krv-render.exe imports" 1
    result "krv-render.exe --version" 1
else
    # The same list of Windows' own DLLs as the module check.
    rc=0; /usr/bin/python3 - "$render_exe" "$root/scripts/win64-check.py" <<'EOF' || rc=$?
import importlib.util, sys
found = importlib.util.spec_from_file_location("win64_check", sys.argv[2])
check = importlib.util.module_from_spec(found)
found.loader.exec_module(check)
pe = check.pefile.PE(sys.argv[1])
names = sorted({e.dll.decode() for attr in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT")
                for e in getattr(pe, attr, [])}, key=str.lower)
print("imports: " + ", ".join(names))
foreign = [n for n in names if n.lower() not in check.SYSTEM_DLLS and not check.SYSTEM_DLL_PATTERN.match(n.lower())]
for n in foreign:
    print(f"FAIL imports: {n} is not a Windows system DLL")
if pe.FILE_HEADER.Machine != check.pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
    print("FAIL format: not x86-64"); foreign.append("machine")
sys.exit(1 if foreign else 0)
EOF
    result "krv-render.exe imports" "$rc"

    expected="krv-render $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win_dir/CMakeCache.txt")"
    rc=0; version=$(wine_render --version 2>&1 | tr -d '\r') || rc=$?
    echo "$version"
    case $version in "$expected "*) ;; *) echo "win64: expected the version line to start with '$expected'"; rc=1 ;; esac
    result "krv-render.exe --version" "$rc"
fi

step "krv-render: the demo programme on Linux and on Windows, byte for byte"
locked cmake --build "$linux_dir" -j "$jobs" --target krv-render
rc=0; "$linux_dir/tools/krv-render" --preset "Demo loud" --demo "$render_out/linux.wav" \
    >"$render_out/linux.log" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || cat "$render_out/linux.log"
result "Linux krv-render demo" "$rc"
rc=0
if [ -f "$render_exe" ]; then
    wine_render --preset "Demo loud" --demo "$(to_windows "$render_out/windows.wav")" \
        >"$render_out/windows.log" 2>&1 || rc=$?
    [ "$rc" -eq 0 ] || tr -d '\r' <"$render_out/windows.log"
else
    rc=1
fi
result "Windows krv-render demo under wine" "$rc"
rc=0
if cmp "$render_out/linux.wav" "$render_out/windows.wav"; then
    echo "win64: $(stat -c %s "$render_out/linux.wav") bytes, identical"
else
    rc=1
    # Where and by how much, in units of the last bit of the file's samples.
    /usr/bin/python3 - "$render_out/linux.wav" "$render_out/windows.wav" <<'EOF' || true
import struct, sys
def samples(path):
    data = open(path, "rb").read()
    pos, fmt, body = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"fmt ": fmt = struct.unpack("<HHIIHH", data[pos + 8:pos + 24])
        if cid == b"data": body = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    width = fmt[5] // 8
    if fmt[0] == 3 or (fmt[0] == 0xFFFE and fmt[5] == 32):
        return list(struct.unpack(f"<{len(body) // 4}f", body)), fmt
    return [int.from_bytes(body[i:i + width], "little", signed=True) for i in range(0, len(body), width)], fmt
a, fa = samples(sys.argv[1]); b, fb = samples(sys.argv[2])
print(f"formats {fa} and {fb}, {len(a)} and {len(b)} samples")
diffs = [(abs(x - y), i) for i, (x, y) in enumerate(zip(a, b)) if x != y]
if diffs:
    worst, where = max(diffs)
    print(f"{len(diffs)} samples differ; largest difference {worst} at sample {where // fa[1]}, channel {where % fa[1]}")
EOF
fi
result "krv-render demo: Linux and Windows files identical" "$rc"

step "krv-render.exe: UTF-8 names, FLAC, replacing an output"
rc=0
if [ -f "$render_exe" ]; then
    flac_name="$render_out/démo ünïcødé 日本.flac"
    wav_name="$render_out/ausgabe ü 日本.wav"
    # FLAC in through JUCE's reader and libFLAC's own check, WAV out twice: the second run
    # replaces the first file.
    wine_render --preset "Demo loud" --demo "$(to_windows "$flac_name")" >"$render_out/utf8.log" 2>&1 || rc=$?
    for pass in 1 2; do
        [ "$rc" -ne 0 ] || wine_render --ceiling -1 "$(to_windows "$flac_name")" -o "$(to_windows "$wav_name")" \
            >>"$render_out/utf8.log" 2>&1 || rc=$?
    done
    if [ "$rc" -eq 0 ] && { [ ! -s "$flac_name" ] || [ ! -s "$wav_name" ]; }; then
        echo "win64: an output is missing"; rc=1
    fi
    # Nothing else left behind: no temporary file, no other spelling of the names.
    left=$(find "$render_out" -maxdepth 1 -type f ! -name '*.log' ! -name 'linux.wav' ! -name 'windows.wav' \
           ! -name "$(basename "$flac_name")" ! -name "$(basename "$wav_name")")
    [ -z "$left" ] || { echo "win64: unexpected files: $left"; rc=1; }
    [ "$rc" -eq 0 ] || tr -d '\r' <"$render_out/utf8.log"
else
    rc=1
fi
result "krv-render.exe with UTF-8 names" "$rc"

step "krv-render.exe: an interrupted render leaves nothing behind"
rc=0
if [ -f "$render_exe" ] && [ -f "$render_out/linux.wav" ]; then
    # 200 s of audio (the demo ten times over): long enough to be caught while it is written.
    /usr/bin/python3 - "$render_out/linux.wav" "$render_out/long.wav" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
pos, parts = 12, {}
while pos + 8 <= len(data):
    cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
    parts[cid] = data[pos:pos + 8 + size]
    pos += 8 + size + (size & 1)
body = parts[b"data"][8:] * 10
out = parts[b"fmt "] + b"data" + struct.pack("<I", len(body)) + body
open(sys.argv[2], "wb").write(b"RIFF" + struct.pack("<I", 4 + len(out)) + b"WAVE" + out)
EOF
    mkdir -p "$render_out/interrupted"
    # A background command of a script starts with SIGINT ignored; wine turns SIGINT into Ctrl+C.
    LC_ALL=C.UTF-8 env --default-signal=INT "$wine" "$render_exe" -q "$(to_windows "$render_out/long.wav")" \
        -o "$(to_windows "$render_out/interrupted/out.wav")" >"$render_out/interrupted.log" 2>&1 &
    pid=$!
    for _ in $(seq 300); do
        [ -z "$(find "$render_out/interrupted" -name '*.part')" ] || break
        sleep 0.1
    done
    if [ -z "$(find "$render_out/interrupted" -name '*.part')" ]; then
        echo "win64: no temporary file appeared to interrupt"; rc=1
    fi
    kill -INT "$pid" 2>/dev/null || true
    status=0; wait "$pid" || status=$?
    left=$(find "$render_out/interrupted" -type f)
    echo "win64: exit status $status after the interrupt; left behind: ${left:-nothing}"
    # Ctrl+C's status (0xC000013A) as wine reports it; 0 would mean the render had finished.
    [ "$status" -ne 0 ] && [ -z "$left" ] || rc=1
    rm -f "$render_out/long.wav"
else
    rc=1
fi
"$wineserver" -k 2>/dev/null || true
result "krv-render.exe interrupted" "$rc"

step "done"
echo "win64: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
