#!/usr/bin/env python3
"""Checks the shipped Windows programs as a user's machine would see them.

For each program: GUI subsystem, 64-bit, imports only DLLs that every Windows has (the mingw runtime
is linked in statically), and resources carrying the icon group "APP" in seven 32-bit sizes, the
version block and the application manifest.

    check_programs.py --objdump x86_64-w64-mingw32-objdump --version 1.0.0 \
        --program build/bin/update.exe update.exe "Korvex Updater" [--program ...]

Headers and imports are read with objdump; resources are read from the file itself.
"""

import argparse
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

# DLLs that ship with Windows 7 and later. msvcrt.dll is the system C runtime mingw builds on.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "dbghelp.dll",
    "gdi32.dll", "imm32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ncrypt.dll", "ntdll.dll",
    "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "secur32.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "userenv.dll", "uxtheme.dll", "version.dll", "winhttp.dll", "ws2_32.dll",
}

# The window and message-box DLLs are bound by name from System32 when first needed, never
# imported: an import would be resolved through the DLL search path (the install directory first).
# shell32 and ole32 likewise: loading them (with the user32 and gdi32 they pull in) at every
# start would slow the launcher, which never calls them.
BOUND_AT_RUN_TIME = {"user32.dll", "comctl32.dll", "shell32.dll", "ole32.dll"}

ICON_SIZES = [256, 128, 64, 48, 32, 24, 16]

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24

SUPPORTED_OS = {
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10/11",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
}
WINDOWS_SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"


class Report:
    def __init__(self, name):
        self.name = name
        self.failures = []

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok


# ---- headers and imports (objdump) ----

def objdump_facts(objdump, path):
    text = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    magic = re.search(r"^Magic\s+([0-9a-fA-F]+)", text, re.M)
    subsystem = re.search(r"^Subsystem\s+([0-9a-fA-F]+)", text, re.M)
    dlls = re.findall(r"^\s*DLL Name:\s*(\S+)", text, re.M)
    return (
        int(magic.group(1), 16) if magic else None,
        int(subsystem.group(1), 16) if subsystem else None,
        dlls,
    )


# ---- resources (PE file) ----

class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections, opt_size = struct.unpack_from("<2xH12xH", data, pe + 4)
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        dirs = opt + (112 if magic == 0x20B else 96)
        count = struct.unpack_from("<I", data, dirs - 4)[0]
        self.rsrc_rva = struct.unpack_from("<I", data, dirs + 2 * 8)[0] if count > 2 else 0
        self.sections = []
        for i in range(sections):
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, opt + opt_size + 40 * i + 8)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, rawptr in self.sections:
            if va <= rva < va + size:
                return rawptr + rva - va
        raise ValueError(f"RVA {rva:#x} is in no section")

    def resources(self):
        """Returns {type: {name: {language: bytes}}}; types and names are ints or upper-case strings."""
        if not self.rsrc_rva:
            return {}
        base = self.offset(self.rsrc_rva)

        def name_of(field):
            if field & 0x80000000:
                at = base + (field & 0x7FFFFFFF)
                length = struct.unpack_from("<H", self.data, at)[0]
                return self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            return field

        def directory(at):
            named, ids = struct.unpack_from("<12xHH", self.data, base + at)
            for i in range(named + ids):
                field, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                yield name_of(field), target

        def leaf(target):
            rva, size = struct.unpack_from("<II", self.data, base + target)
            start = self.offset(rva)
            return self.data[start:start + size]

        tree = {}
        for rtype, t1 in directory(0):
            for name, t2 in directory(t1 & 0x7FFFFFFF):
                for lang, t3 in directory(t2 & 0x7FFFFFFF):
                    tree.setdefault(rtype, {}).setdefault(name, {})[lang] = leaf(t3)
        return tree


def single(entries):
    """The data of a resource that should exist in one language only."""
    return next(iter(entries.values())) if entries and len(entries) == 1 else None


def icon_image_facts(blob):
    """(width, height, 32-bit RGBA?, alpha varies?) of one RT_ICON image, PNG or DIB."""
    if blob[:8] == b"\x89PNG\r\n\x1a\n":
        width, height, depth, colour = struct.unpack_from(">IIBB", blob, 16)
        # Alpha variation is not checked through the compression; the colour type says RGBA.
        return width, height, depth == 8 and colour == 6, True
    header, width, height, _planes, bits = struct.unpack_from("<IiiHH", blob, 0)
    if header != 40 or bits != 32:
        return width, height // 2, False, False
    pixels = blob[header:header + width * width * 4]
    alphas = set(pixels[3::4])
    return width, height // 2, True, len(alphas) > 1


def check_icons(report, res):
    group = single(res.get(RT_GROUP_ICON, {}).get("APP", {}))
    if not report.check(group is not None, 'icon group "APP" is missing'):
        return
    _reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    report.check(kind == 1, f"icon group type is {kind}, not 1")
    sizes = []
    for i in range(count):
        w, h, _colours, _res, _planes, bits, _size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        w, h = w or 256, h or 256
        sizes.append(w)
        report.check(w == h, f"icon {icon_id} is not square ({w}x{h})")
        report.check(bits == 32, f"{w}px icon has {bits} bits per pixel in the group, not 32")
        blob = single(res.get(RT_ICON, {}).get(icon_id, {}))
        if not report.check(blob is not None, f"{w}px icon image {icon_id} is missing"):
            continue
        iw, ih, rgba, alpha = icon_image_facts(blob)
        report.check((iw, ih) == (w, h), f"{w}px icon image is {iw}x{ih}")
        report.check(rgba, f"{w}px icon image is not 32-bit colour with alpha")
        report.check(alpha, f"{w}px icon image has a constant alpha channel")
    report.check(sorted(sizes) == sorted(ICON_SIZES), f"icon sizes are {sizes}, want {ICON_SIZES}")


def version_nodes(blob, at=0):
    """Parses one VS_VERSIONINFO node: (key, value bytes or text, children, end offset)."""
    length, value_len, kind = struct.unpack_from("<HHH", blob, at)
    end = at + length
    pos = at + 6
    key_end = pos
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = blob[pos:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    if kind == 1:  # text: the length counts UTF-16 units including the terminator
        value = blob[pos:pos + 2 * value_len].decode("utf-16-le").rstrip("\0")
        pos += 2 * value_len
    else:
        value = blob[pos:pos + value_len]
        pos += value_len
    pos = (pos + 3) & ~3
    children = []
    while pos < end:
        child = version_nodes(blob, pos)
        children.append(child)
        pos = (child[3] + 3) & ~3
    return key, value, children, end


def check_version(report, res, version, file_name, description):
    blob = single(res.get(RT_VERSION, {}).get(1, {}))
    if not report.check(blob is not None, "version block (VS_VERSION_INFO, id 1) is missing"):
        return
    key, fixed, children, _ = version_nodes(blob)
    report.check(key == "VS_VERSION_INFO", f"version block key is {key!r}")
    signature, _struct, file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<6I", fixed, 0)
    report.check(signature == 0xFEEF04BD, "VS_FIXEDFILEINFO signature is wrong")
    parts = [int(p) for p in re.match(r"(\d+)\.(\d+)\.(\d+)", version).groups()] + [0]
    want_ms, want_ls = parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]
    report.check((file_ms, file_ls) == (want_ms, want_ls), f"FILEVERSION is not {version}.0")
    report.check((prod_ms, prod_ls) == (want_ms, want_ls), f"PRODUCTVERSION is not {version}.0")

    by_key = {c[0]: c for c in children}
    tables = by_key.get("StringFileInfo", (None, None, [], 0))[2]
    table = next((t for t in tables if t[0].lower() == "040904b0"), None)
    if report.check(table is not None, 'no StringFileInfo table "040904B0" (US English, Unicode)'):
        strings = {c[0]: c[1] for c in table[2]}
        want = {
            "FileDescription": description,
            "FileVersion": version,
            "InternalName": file_name,
            "OriginalFilename": file_name,
            "ProductName": "Korvex",
            "ProductVersion": version,
        }
        for name, value in want.items():
            report.check(strings.get(name) == value, f"{name} is {strings.get(name)!r}, want {value!r}")
    translations = [c for c in by_key.get("VarFileInfo", (None, None, [], 0))[2] if c[0] == "Translation"]
    report.check(
        len(translations) == 1 and translations[0][1][:4] == struct.pack("<HH", 0x0409, 1200),
        "VarFileInfo Translation is not 0x0409, 1200",
    )


def local(tag):
    return tag.rsplit("}", 1)[-1]


def check_manifest(report, res):
    manifests = res.get(RT_MANIFEST, {})
    report.check(list(manifests) == [1], f"manifest resources are {list(manifests)}, want exactly id 1")
    blob = single(manifests.get(1, {}))
    if not report.check(blob is not None, "manifest (RT_MANIFEST id 1) is missing"):
        return
    try:
        root = ET.fromstring(blob)
    except ET.ParseError as e:
        report.check(False, f"manifest is not well-formed XML: {e}")
        return
    elements = list(root.iter())

    levels = [e for e in elements if local(e.tag) == "requestedExecutionLevel"]
    report.check(
        len(levels) == 1 and levels[0].get("level") == "asInvoker" and levels[0].get("uiAccess") == "false",
        'requestedExecutionLevel is not level="asInvoker" uiAccess="false"',
    )
    ids = {e.get("Id", "").lower() for e in elements if local(e.tag) == "supportedOS"}
    for guid, name in SUPPORTED_OS.items():
        report.check(guid in ids, f"supportedOS for {name} is missing")
    long_paths = [e for e in elements if e.tag == f"{{{WINDOWS_SETTINGS_2016}}}longPathAware"]
    report.check(
        len(long_paths) == 1 and (long_paths[0].text or "").strip().lower() == "true",
        "longPathAware true (2016 windowsSettings namespace) is missing",
    )
    controls = [
        e for e in elements
        if local(e.tag) == "assemblyIdentity" and e.get("name") == "Microsoft.Windows.Common-Controls"
    ]
    report.check(
        len(controls) == 1
        and controls[0].get("version") == "6.0.0.0"
        and controls[0].get("processorArchitecture") == "*"
        and controls[0].get("publicKeyToken") == "6595b64144ccf1df",
        "dependency on Microsoft.Windows.Common-Controls 6.0.0.0 is missing or wrong",
    )
    # The progress window scales itself per monitor; without the declaration Windows stretches its bitmap.
    dpi = {local(e.tag): (e.text or "").strip() for e in elements if local(e.tag) in ("dpiAware", "dpiAwareness")}
    report.check(
        dpi.get("dpiAware") == "true/pm" and dpi.get("dpiAwareness", "").split(",")[0].strip() == "PerMonitorV2",
        f"manifest does not declare per-monitor DPI awareness ({dpi})",
    )


def check_program(objdump, version, path, file_name, description):
    report = Report(path)
    magic, subsystem, dlls = objdump_facts(objdump, path)
    report.check(magic == 0x20B, f"not a PE32+ (64-bit) image: magic {magic}")
    report.check(subsystem == 2, f"subsystem is {subsystem}, not 2 (Windows GUI)")
    report.check(bool(dlls), "objdump listed no imported DLLs")
    for dll in dlls:
        report.check(dll.lower() in SYSTEM_DLLS, f"imports {dll}, which is not a Windows system DLL")
        report.check(dll.lower() not in BOUND_AT_RUN_TIME, f"imports {dll}, which must be bound from System32 at run time")

    with open(path, "rb") as f:
        res = PeFile(f.read()).resources()
    check_icons(report, res)
    check_version(report, res, version, file_name, description)
    check_manifest(report, res)

    print(f"{path} ({file_name}): subsystem {subsystem}, imports {', '.join(dlls)}")
    for failure in report.failures:
        print(f"  FAIL: {failure}")
    return not report.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--version", required=True, help="expected MAJOR.MINOR.PATCH")
    parser.add_argument("--program", nargs=3, action="append", required=True,
                        metavar=("PATH", "FILE_NAME", "DESCRIPTION"))
    args = parser.parse_args()
    ok = True
    for path, file_name, description in args.program:
        ok = check_program(args.objdump, args.version, path, file_name, description) and ok
    print("all checks passed" if ok else "some checks failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
