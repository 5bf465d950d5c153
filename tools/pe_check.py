#!/usr/bin/env python3
"""Reads a Windows .exe the way the loader and Explorer do and checks it.

    pe_check.py imports EXE                   the DLLs it imports, all in-box
    pe_check.py refuses DLL EXE               the check above fails, naming DLL
    pe_check.py resources EXE VERSION         version resource and manifest

Parses the PE headers, the import and delay-import directories and the
resource tree itself, so a build setting that claims something cannot hide
what the file really holds. Exits 1 with the reasons when a check fails.
"""

import re
import struct
import sys
import xml.etree.ElementTree as ET

# What every supported Windows (Server 2016 and later, Windows 10 and later,
# x64) has in System32. Names are compared in lower case.
IN_BOX = {
    "kernel32.dll", "kernelbase.dll", "ntdll.dll", "advapi32.dll", "bcrypt.dll", "crypt32.dll",
    "winhttp.dll", "ws2_32.dll", "msvcrt.dll", "secur32.dll", "sspicli.dll", "iphlpapi.dll",
    "userenv.dll", "wtsapi32.dll", "dnsapi.dll", "rpcrt4.dll", "psapi.dll", "ncrypt.dll", "version.dll",
}
IN_BOX_PREFIXES = ("api-ms-win-crt-", "api-ms-win-core-")
# In-box, but loading them costs a console process its logoff and shutdown
# events (user32 and gdi32 directly, the others because they load those).
SILENCING = {
    "user32.dll", "gdi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll", "comdlg32.dll",
    "comctl32.dll", "shlwapi.dll", "winspool.drv",
}

RT_VERSION = 16
RT_MANIFEST = 24
WINDOWS_10_GUID = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


class PeFile:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError(f"{path}: not an MZ executable")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE signature")
        sections, optional_size = struct.unpack_from("<H12xH", d, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", d, optional)[0]
        if magic != 0x20B:
            raise ValueError(f"{path}: not a PE32+ (x64) image")
        count = struct.unpack_from("<I", d, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", d, optional + 112 + 8 * i) for i in range(count)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            vsize, vaddr, raw_size, raw = struct.unpack_from("<IIII", d, table + 40 * i + 8)
            self.sections.append((vaddr, max(vsize, raw_size), raw))

    def offset(self, rva):
        for vaddr, size, raw in self.sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raw
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imported_dlls(self):
        names = []
        # The import directory (20-byte descriptors, name at +12) and the
        # delay-load one (32-byte descriptors, name at +4), each ended by zeros.
        for index, size, name_at in ((1, 20, 12), (13, 32, 4)):
            rva, _ = self.directory(index)
            if rva == 0:
                continue
            at = self.offset(rva)
            while any(self.data[at:at + size]):
                names.append(self.cstring(struct.unpack_from("<I", self.data, at + name_at)[0]))
                at += size
        return names

    def resources(self, type_id):
        """The data of every resource of `type_id`, as (name id, bytes)."""
        rva, _ = self.directory(2)
        if rva == 0:
            return []
        base = self.offset(rva)

        def entries(at):
            named, ids = struct.unpack_from("<HH", self.data, base + at + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                yield name, target

        found = []
        for type_name, type_target in entries(0):
            if type_name != type_id or not type_target & 0x80000000:
                continue
            for name, name_target in entries(type_target & 0x7FFFFFFF):
                # One more level, the languages, leads to the data entries.
                for _, leaf in entries(name_target & 0x7FFFFFFF):
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(data_rva)
                    found.append((name, self.data[start:start + data_size]))
        return found


def refused_imports(pe):
    reasons = []
    for dll in pe.imported_dlls():
        name = dll.lower()
        if name in SILENCING:
            reasons.append(f"{dll}: stops console logoff and shutdown events")
        elif name not in IN_BOX and not name.startswith(IN_BOX_PREFIXES):
            reasons.append(f"{dll}: not shipped with every supported Windows")
    return reasons


def version_tree(data, at=0):
    """One VS_VERSIONINFO-style node: (key, value, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_at = at + 6
    key_end = key_at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_at:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    if kind == 1:  # text, its length in characters with the terminator
        value = data[pos:pos + 2 * value_length].decode("utf-16-le").rstrip("\0")
        pos += 2 * value_length
    else:
        value = data[pos:pos + value_length]
        pos += value_length
    children = []
    pos = (pos + 3) & ~3
    while pos < end:
        child = version_tree(data, pos)
        children.append(child[:3])
        pos = (pos + child[3] + 3) & ~3
    return key, value, children, length


def numeric_version(text):
    parts = [int(p) for p in re.match(r"^(\d+(?:\.\d+){0,3})", text).group(1).split(".")]
    return (parts + [0, 0, 0, 0])[:4]


def check_resources(pe, version):
    problems = []
    versions = pe.resources(RT_VERSION)
    if len(versions) != 1:
        problems.append(f"{len(versions)} version resources, want 1")
    else:
        key, fixed, children, _ = version_tree(versions[0][1])
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
        want = numeric_version(version)
        for what, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
            got = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
            if got != want:
                problems.append(f"fixed {what} version {got}, want {want}")
        if key != "VS_VERSION_INFO" or signature != 0xFEEF04BD:
            problems.append(f"malformed version resource ({key!r}, {signature:#x})")
        strings = {}
        for child_key, _, tables in children:
            if child_key == "StringFileInfo":
                for _, _, entries in tables:
                    strings.update({k: v for k, v, _ in entries})
        wanted = {
            "CompanyName": "Korvel",
            "FileDescription": "Korvel Agent",
            "ProductName": "Korvel Agent",
            "OriginalFilename": "korvel-agent.exe",
            "FileVersion": version,
            "ProductVersion": version,
        }
        for name, value in wanted.items():
            if strings.get(name) != value:
                problems.append(f"{name} is {strings.get(name)!r}, want {value!r}")

    manifests = pe.resources(RT_MANIFEST)
    if [name for name, _ in manifests] != [1]:
        problems.append(f"manifest resources {[name for name, _ in manifests]}, want one with id 1")
    else:
        root = ET.fromstring(manifests[0][1])
        levels = [e.get("level") for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
        if levels != ["asInvoker"]:
            problems.append(f"requested execution levels {levels}, want ['asInvoker']")
        systems = [e.get("Id", "").lower() for e in root.iter() if e.tag.endswith("}supportedOS")]
        if WINDOWS_10_GUID not in systems:
            problems.append(f"supportedOS {systems} lacks Windows 10")
        long_paths = [(e.text or "").strip().lower() for e in root.iter() if e.tag.endswith("}longPathAware")]
        if long_paths != ["true"]:
            problems.append(f"longPathAware {long_paths}, want ['true']")
    return problems


def main(argv):
    if len(argv) == 3 and argv[1] == "imports":
        pe = PeFile(argv[2])
        problems = refused_imports(pe)
        print(f"{argv[2]} imports: {', '.join(pe.imported_dlls())}")
    elif len(argv) == 4 and argv[1] == "refuses":
        reasons = refused_imports(PeFile(argv[3]))
        problems = [] if any(r.lower().startswith(argv[2].lower() + ":") for r in reasons) else [
            f"{argv[2]} was not refused (refused: {reasons})"]
    elif len(argv) == 4 and argv[1] == "resources":
        problems = check_resources(PeFile(argv[2]), argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
