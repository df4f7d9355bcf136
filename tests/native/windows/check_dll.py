#!/usr/bin/python3
"""Reads cross-built veltrum.dll files back and checks them against what the package promises
on Windows: the exports of src/interface/exports.txt, undecorated (and the public header
declaring the same functions); nothing from R.dll but its two memory routines; and the
version record, field by field and in order, its FileVersion DESCRIPTION's Version.

    check_dll.py PACKAGE_DIR DLL...
"""
import re
import struct
import sys

import pefile

R_IMPORTS = ["R_chk_calloc", "R_chk_free"]


def read_exports(package):
    with open(f"{package}/src/interface/exports.txt") as f:
        return sorted(l.strip() for l in f if l.strip() and not l.startswith("#"))


def read_version(package):
    with open(f"{package}/DESCRIPTION") as f:
        return next(l.split(":", 1)[1].strip() for l in f if l.startswith("Version:"))


def read_declared(package):
    with open(f"{package}/inst/include/veltrum.h") as f:
        return sorted(re.findall(r"^VELTRUM_API[^(]*?\b(\w+)\(", f.read(), re.M))


PACKAGE = sys.argv[1] if len(sys.argv) > 1 else "."
EXPORTS = read_exports(PACKAGE)
STRINGS = [
    ("FileDescription", "DLL for R package `veltrum'"),
    ("FileVersion", read_version(PACKAGE)),
    ("Compiled under R Version", "2.5.1 (2007-08-01)"),
    ("Project info", "https://www.r-project.org/"),
]
CODE_PAGE_BLOCK = "040904E4"
TRANSLATION = (0x0409, 0x04E4)
FIXED = [  # VS_FIXEDFILEINFO, in the order of its fields
    ("dwSignature", 0xFEEF04BD),
    ("dwStrucVersion", 0x00010000),
    ("dwFileVersionMS", (2 << 16) | 51),
    ("dwFileVersionLS", (42387 << 16) | 0),
    ("dwProductVersionMS", (3 << 16) | 0),
    ("dwProductVersionLS", 0),
    ("dwFileFlagsMask", 0),
    ("dwFileFlags", 0),
    ("dwFileOS", 4),
    ("dwFileType", 1),
    ("dwFileSubtype", 0),
    ("dwFileDateMS", 0),
    ("dwFileDateLS", 0),
]
MACHINES = {0x8664: "x86-64", 0x14C: "i386"}

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)


def align4(offset):
    return (offset + 3) & ~3


def parse_node(data, offset):
    """One node of a VS_VERSIONINFO tree: (key, type, value bytes, value length field, children)."""
    length, value_length, node_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    value_start = align4(key_end + 2)
    value_bytes = value_length * 2 if node_type == 1 else value_length
    value = data[value_start:value_start + value_bytes]
    children = []
    child = align4(value_start + value_bytes)
    while child < end:
        node = parse_node(data, child)
        children.append(node)
        child = align4(child + struct.unpack_from("<H", data, child)[0])
    return key, node_type, value, value_length, children


def check_version_record(name, pe):
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    versions = [entry for entry in (resources.entries if resources else [])
                if entry.id == pefile.RESOURCE_TYPE["RT_VERSION"]]
    expect(len(versions) == 1, f"{name}: one version resource type, found {len(versions)}")
    if len(versions) != 1:
        return
    leaves = [(item.id, lang.id, lang.data.struct)
              for item in versions[0].directory.entries for lang in item.directory.entries]
    expect([(item, lang) for item, lang, _ in leaves] == [(1, 0x409)],
           f"{name}: one version record, id 1, language 0x409; found {leaves}")
    if not leaves:
        return
    entry = leaves[0][2]
    data = pe.get_data(entry.OffsetToData, entry.Size)

    key, node_type, value, _, children = parse_node(data, 0)
    expect(key == "VS_VERSION_INFO" and node_type == 0, f"{name}: root is {key!r}")
    fixed = struct.unpack("<13I", value)
    for (field, wanted), got in zip(FIXED, fixed):
        expect(got == wanted, f"{name}: {field} is {got:#x}, not {wanted:#x}")
    expect(len(value) == 52, f"{name}: fixed part of {len(value)} bytes")

    expect([c[0] for c in children] == ["StringFileInfo", "VarFileInfo"],
           f"{name}: top-level blocks {[c[0] for c in children]}")
    by_key = {c[0]: c for c in children}
    tables = by_key.get("StringFileInfo", ("", 0, b"", 0, []))[4]
    expect([t[0] for t in tables] == [CODE_PAGE_BLOCK],
           f"{name}: string tables {[t[0] for t in tables]}")
    strings = []
    for string_key, string_type, string_value, length, _ in (tables[0][4] if tables else []):
        text = string_value.decode("utf-16-le")
        # One NUL ends each value, and the length field counts it.
        expect(string_type == 1 and text.endswith("\0") and length == len(text),
               f"{name}: {string_key!r} is not one NUL-terminated string of its length")
        strings.append((string_key, text[:-1] if text.endswith("\0") else text))
    expect(strings == STRINGS, f"{name}: strings {strings}")

    variables = by_key.get("VarFileInfo", ("", 0, b"", 0, []))[4]
    expect([(v[0], v[1]) for v in variables] == [("Translation", 0)],
           f"{name}: VarFileInfo holds {[v[0] for v in variables]}")
    if variables:
        pairs = struct.unpack("<%dH" % (len(variables[0][2]) // 2), variables[0][2])
        expect(pairs == TRANSLATION, f"{name}: translation {[hex(v) for v in pairs]}")


def check_dll(path):
    pe = pefile.PE(path)
    machine = MACHINES.get(pe.FILE_HEADER.Machine, hex(pe.FILE_HEADER.Machine))
    name = f"{path} ({machine})"
    expect(pe.is_dll(), f"{name}: not a DLL")

    export_dir = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    symbols = export_dir.symbols if export_dir else []
    names = [s.name.decode() if s.name else f"#{s.ordinal}" for s in symbols]
    expect(sorted(names) == EXPORTS, f"{name}: exports {names}")
    decorated = [n for n in names if "@" in n or n.startswith("_")]
    expect(not decorated, f"{name}: decorated exports {decorated}")
    expect(all(s.forwarder is None for s in symbols), f"{name}: forwarded exports")
    if export_dir:
        dll_name = pe.get_string_at_rva(export_dir.struct.Name)
        expect(dll_name == b"veltrum.dll", f"{name}: export table names {dll_name!r}")

    imports = {d.dll.decode(): sorted(i.name.decode() for i in d.imports)
               for d in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    expect(imports.get("R.dll") == R_IMPORTS, f"{name}: imports from R.dll {imports.get('R.dll')}")
    check_version_record(name, pe)
    others = ", ".join(sorted(d for d in imports if d != "R.dll"))
    print(f"{name}: {len(names)} exports, R.dll: {', '.join(imports.get('R.dll', []))}; "
          f"also imports {others}")


def check_sources():
    expect(len(EXPORTS) > 0, "src/interface/exports.txt lists no names")
    declared = read_declared(PACKAGE)
    expect(declared == EXPORTS,
           f"inst/include/veltrum.h declares {declared}, src/interface/exports.txt lists {EXPORTS}")


def main(argv):
    check_sources()
    for path in argv[2:]:
        check_dll(path)
    for failure in failures:
        print("FAILED:", failure)
    print(f"check_dll: {len(argv) - 2} DLLs, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
