#!/usr/bin/python3
"""Checks the 64-bit Windows VST3 module of KRV Limiter as a host and Windows would see it.

Usage:
  scripts/win64-check.py "<path>/KRV Limiter.vst3"    check a built bundle
  scripts/win64-check.py --self-test                   prove the checks fail on bad modules

A bundle passes only if
  - it is the folder "KRV Limiter.vst3" holding Contents/x86_64-win/KRV Limiter.vst3, and that
    file is a 64-bit (x86-64) Windows DLL;
  - the DLL exports GetPluginFactory, InitDll and ExitDll;
  - it imports only Windows' own DLLs (no MinGW runtime such as libstdc++, libgcc, winpthread);
  - its version resource has CompanyName "Korvane", FileDescription and ProductName
    "KRV Limiter", FileVersion and ProductVersion "1.0.0", numeric file and product version
    1.0.0.0, and one string table, US English with code page 1252 (040904E4), matching the
    translation entry 0x0409/1252.

Uses Debian's python3-pefile, hence /usr/bin/python3.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pefile

BUNDLE_NAME = "KRV Limiter.vst3"
ARCH_FOLDER = "x86_64-win"
REQUIRED_EXPORTS = ("GetPluginFactory", "InitDll", "ExitDll")
EXPECTED_STRINGS = {
    "CompanyName": "Korvane",
    "FileDescription": "KRV Limiter",
    "ProductName": "KRV Limiter",
    "FileVersion": "1.0.0",
    "ProductVersion": "1.0.0",
}
EXPECTED_NUMERIC = (1, 0, 0, 0)
EXPECTED_LANG = 0x0409
EXPECTED_CODEPAGE = 1252

# DLLs that every 64-bit Windows installation ships. A name outside this list means the module
# would need a file next to it that a user's machine does not have.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "d2d1.dll",
    "d3d11.dll", "dwmapi.dll", "dwrite.dll", "dxgi.dll", "gdi32.dll", "gdiplus.dll",
    "imm32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ntdll.dll", "ole32.dll",
    "oleaut32.dll", "opengl32.dll", "rpcrt4.dll", "setupapi.dll", "shcore.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "userenv.dll", "usp10.dll", "uxtheme.dll", "version.dll",
    "winhttp.dll", "wininet.dll", "winmm.dll", "winspool.drv", "ws2_32.dll", "wsock32.dll",
}
SYSTEM_DLL_PATTERN = re.compile(r"^(api-ms-win-|ext-ms-win-)[a-z0-9-]+\.dll$")


def module_path(bundle):
    return os.path.join(bundle, "Contents", ARCH_FOLDER, BUNDLE_NAME)


def check_bundle(bundle):
    """Returns (problems, facts): a list of failure texts and a dict of what was read."""
    problems, facts = [], {}
    bundle = os.path.normpath(bundle)
    if os.path.basename(bundle) != BUNDLE_NAME:
        problems.append(f"layout: bundle folder is named {os.path.basename(bundle)!r}, not {BUNDLE_NAME!r}")
    if not os.path.isdir(bundle):
        problems.append(f"layout: {bundle} is not a folder")
        return problems, facts
    dll = module_path(bundle)
    if not os.path.isfile(dll):
        found = [os.path.relpath(os.path.join(d, f), bundle)
                 for d, _, files in os.walk(bundle) for f in files]
        problems.append(f"layout: no Contents/{ARCH_FOLDER}/{BUNDLE_NAME} (bundle holds {found})")
        return problems, facts

    try:
        pe = pefile.PE(dll)
    except pefile.PEFormatError as e:
        problems.append(f"format: not a PE file ({e})")
        return problems, facts
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        problems.append(f"format: machine 0x{pe.FILE_HEADER.Machine:04x} is not x86-64")
    if pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        problems.append("format: not a PE32+ (64-bit) image")
    if not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]:
        problems.append("format: not a DLL")

    exports = []
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        exports = sorted(s.name.decode() for s in pe.DIRECTORY_ENTRY_EXPORT.symbols if s.name)
    facts["exports"] = exports
    for name in REQUIRED_EXPORTS:
        if name not in exports:
            problems.append(f"exports: {name} is not exported")

    imports = []
    for attr in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT"):
        imports += [entry.dll.decode() for entry in getattr(pe, attr, [])]
    facts["imports"] = sorted(set(imports), key=str.lower)
    for name in facts["imports"]:
        lower = name.lower()
        if lower not in SYSTEM_DLLS and not SYSTEM_DLL_PATTERN.match(lower):
            problems.append(f"imports: {name} is not a Windows system DLL")

    problems += check_version_resource(pe, facts)
    return problems, facts


def check_version_resource(pe, facts):
    problems = []
    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    if not fixed:
        return ["version: no version resource"]
    fixed = fixed[0]

    def quad(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    numeric = {
        "file": quad(fixed.FileVersionMS, fixed.FileVersionLS),
        "product": quad(fixed.ProductVersionMS, fixed.ProductVersionLS),
    }
    facts["numeric"] = {k: ".".join(map(str, v)) for k, v in numeric.items()}
    for kind, value in numeric.items():
        if value != EXPECTED_NUMERIC:
            problems.append(f"version: numeric {kind} version {'.'.join(map(str, value))}, "
                            f"expected {'.'.join(map(str, EXPECTED_NUMERIC))}")

    tables, translations = [], []
    for info in getattr(pe, "FileInfo", []):
        for block in info:
            if getattr(block, "Key", b"") == b"StringFileInfo":
                tables += block.StringTable
            elif getattr(block, "Key", b"") == b"VarFileInfo":
                for var in block.Var:
                    value = var.entry.get(b"Translation")
                    if value:
                        translations.append(value)
    facts["translations"] = translations
    expected_table = f"{EXPECTED_LANG:04x}{EXPECTED_CODEPAGE:04x}"
    if [t.LangID.decode().lower() for t in tables] != [expected_table]:
        problems.append(f"version: string tables {[t.LangID.decode() for t in tables]}, "
                        f"expected exactly one, {expected_table.upper()}")
    expected_translation = f"0x{EXPECTED_LANG:04x} 0x{EXPECTED_CODEPAGE:04x}"
    if translations != [expected_translation]:
        problems.append(f"version: translation {translations}, expected [{expected_translation!r}] "
                        "(US English, code page 1252)")

    strings = {}
    for table in tables:
        if table.LangID.decode().lower() == expected_table:
            for key, value in table.entries.items():
                # Resource compilers keep an explicit "\0" written in the .rc as part of the
                # value; Windows' own readers stop at the first NUL, so this does too.
                strings[key.decode()] = value.decode("utf-8", "replace").split("\0")[0]
    facts["strings"] = strings
    for key, expected in EXPECTED_STRINGS.items():
        if key not in strings:
            problems.append(f"version: no {key}")
        elif strings[key] != expected:
            problems.append(f"version: {key} is {strings[key]!r}, expected {expected!r}")
    return problems


def report(bundle):
    problems, facts = check_bundle(bundle)
    print(f"module: {module_path(os.path.normpath(bundle))}")
    if "exports" in facts:
        print("exports: " + ", ".join(facts["exports"]))
    if "imports" in facts:
        print("imports: " + ", ".join(facts["imports"]))
    if "numeric" in facts:
        print(f"numeric file version {facts['numeric']['file']}, "
              f"product version {facts['numeric']['product']}")
    if "translations" in facts:
        print("translation: " + ", ".join(facts["translations"]))
    for key, value in facts.get("strings", {}).items():
        print(f"  {key} = {value!r}")
    for p in problems:
        print("FAIL " + p)
    print("module check: " + ("passed" if not problems else f"{len(problems)} problem(s)"))
    return 0 if not problems else 1


# --------------------------------------------------------------------------------------------
# Self-test: small DLLs built here with the same cross compiler, each wrong in one way.

FIXTURE_C = r"""
__declspec(dllexport) void* GetPluginFactory(void) { return 0; }
__declspec(dllexport) int InitDll(void) { return 1; }
#ifndef NO_EXIT_DLL
__declspec(dllexport) int ExitDll(void) { return 1; }
#endif
"""

FIXTURE_CXX = r"""
#include <stdexcept>
#include <string>
extern "C" __declspec(dllexport) void* GetPluginFactory() { return nullptr; }
extern "C" __declspec(dllexport) int InitDll() { try { throw std::runtime_error(std::string("x")); } catch (...) {} return 1; }
extern "C" __declspec(dllexport) int ExitDll() { return 1; }
"""

GOOD_RC = {
    "fileversion": "1,0,0,0", "productversion": "1,0,0,0", "block": "040904E4",
    "translation": "0x409, 1252", "CompanyName": "Korvane", "FileDescription": "KRV Limiter",
    "FileVersion": "1.0.0", "ProductName": "KRV Limiter", "ProductVersion": "1.0.0",
}


def fixture_rc(values):
    strings = "\n".join(f'      VALUE "{k}", "{values[k]}\\0"' for k in EXPECTED_STRINGS)
    return f"""#include <windows.h>
VS_VERSION_INFO VERSIONINFO
FILEVERSION {values['fileversion']}
PRODUCTVERSION {values['productversion']}
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_DLL
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "{values['block']}"
    BEGIN
{strings}
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", {values['translation']}
  END
END
"""


# name, what differs from a good module, the problem text the check must report (None: passes)
SELF_TEST_CASES = [
    ("good module", {}, None),
    ("missing export", {"defines": ["-DNO_EXIT_DLL"]}, "exports: ExitDll is not exported"),
    ("wrong version string", {"rc": {"FileVersion": "1.0.1"}}, "version: FileVersion is '1.0.1'"),
    ("wrong product name", {"rc": {"ProductName": "KRV Limiter Pro"}}, "version: ProductName is"),
    ("wrong numeric product version", {"rc": {"productversion": "1,0,1,0"}},
     "version: numeric product version 1.0.1.0"),
    ("German string table", {"rc": {"block": "040704E4", "translation": "0x407, 1252"}},
     "version: string tables"),
    ("Unicode code page", {"rc": {"block": "040904B0", "translation": "0x409, 1200"}},
     "version: string tables"),
    ("no version resource", {"no_rc": True}, "version: no version resource"),
    ("MinGW runtime DLLs", {"cxx_shared_runtime": True}, "imports: libstdc++-6.dll"),
    ("32-bit folder", {"arch": "x86-win"}, "layout: no Contents/x86_64-win/"),
    ("x86 machine type", {"x86_machine": True}, "format: machine 0x014c is not x86-64"),
]

MINGW = "x86_64-w64-mingw32"


def build_fixture(work, name, fixture):
    slug = re.sub(r"[^a-z0-9]+", "-", name.lower())
    src_dir = os.path.join(work, slug + "-src")
    os.makedirs(src_dir)
    bundle = os.path.join(work, slug, BUNDLE_NAME)
    out_dir = os.path.join(bundle, "Contents", fixture.get("arch", ARCH_FOLDER))
    os.makedirs(out_dir)
    out = os.path.join(out_dir, BUNDLE_NAME)

    objects = []
    if not fixture.get("no_rc"):
        values = dict(GOOD_RC, **fixture.get("rc", {}))
        rc = os.path.join(src_dir, "version.rc")
        with open(rc, "w") as f:
            f.write(fixture_rc(values))
        res = os.path.join(src_dir, "version.o")
        subprocess.run([f"{MINGW}-windres", "-O", "coff", rc, res], check=True)
        objects.append(res)

    if fixture.get("cxx_shared_runtime"):
        src = os.path.join(src_dir, "module.cpp")
        with open(src, "w") as f:
            f.write(FIXTURE_CXX)
        cmd = [f"{MINGW}-g++-posix", "-shared", "-shared-libgcc", src, *objects, "-o", out]
    else:
        src = os.path.join(src_dir, "module.c")
        with open(src, "w") as f:
            f.write(FIXTURE_C)
        cmd = [f"{MINGW}-gcc-posix", "-shared", "-static-libgcc", "-s", *fixture.get("defines", []),
               src, *objects, "-o", out]
    subprocess.run(cmd, check=True)

    if fixture.get("x86_machine"):
        # Only the header field changes: the check must read it rather than trust the folder.
        pe = pefile.PE(out)
        pe.FILE_HEADER.Machine = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]
        data = pe.write()
        pe.close()
        with open(out, "wb") as f:
            f.write(data)
    return bundle


def self_test():
    if not shutil.which(f"{MINGW}-gcc-posix"):
        print("self-test: the MinGW-w64 compiler is missing (run scripts/win64-deps.sh)")
        return 1
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="krv-win64-check-") as work:
        for name, fixture, expected in SELF_TEST_CASES:
            bundle = build_fixture(work, name, fixture)
            problems, _ = check_bundle(bundle)
            if expected is None:
                ok = not problems
                detail = "accepted" if ok else f"rejected: {problems}"
            else:
                ok = any(p.startswith(expected) for p in problems)
                detail = f"rejected: {problems}" if problems else "accepted"
            print(f"{'  ok  ' if ok else '  FAIL'} {name}: {detail}")
            passed, failed = passed + ok, failed + (not ok)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) == 2 and not argv[1].startswith("-"):
        return report(argv[1])
    print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
