#!/usr/bin/env python3
"""Reads the resources back from lindevar.exe with wrestool (icoutils) and checks them:
the icon group 32512 with six 32-bit PNG images, the version block, the manifest; and that the
program is a GUI-subsystem executable (no console).

  check_resources.py <lindevar.exe>
"""
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def wrestool(exe, *args):
    return subprocess.run(["wrestool", *args, exe], check=True, capture_output=True).stdout


def listing(exe):
    """(type, name, language) of every resource."""
    out = []
    for line in wrestool(exe, "-l").decode().splitlines():
        fields = dict(part.split("=", 1) for part in line.split() if part.startswith("--"))
        out.append((fields["--type"], fields["--name"], fields["--language"]))
    return out


def check_icon(exe, resources):
    check(("14", "32512", "1033") in resources, "icon group 32512 (language 1033) missing")
    check([r for r in resources if r[0] == "14"] == [("14", "32512", "1033")], "exactly one icon group")
    ico = wrestool(exe, "-x", "--type=14", "--name=32512")
    _, kind, count = struct.unpack("<HHH", ico[:6])
    check(kind == 1 and count == 6, "icon group holds %d images, not 6" % count)
    sizes = []
    for i in range(count):
        width, height, _, _, _, bits, length, offset = struct.unpack("<BBBBHHII", ico[6 + 16 * i:22 + 16 * i])
        size = (width or 256, height or 256)
        sizes.append(size)
        image = ico[offset:offset + length]
        check(bits == 32, "image %d: %d bits per pixel" % (i + 1, bits))
        check(image.startswith(b"\x89PNG\r\n\x1a\n"), "image %d is not stored as PNG" % (i + 1))
        png_w, png_h, depth, colour = struct.unpack(">IIBB", image[16:26])
        check((png_w, png_h) == size, "image %d: PNG is %dx%d, directory says %s" % (i + 1, png_w, png_h, size))
        check(depth == 8 and colour == 6, "image %d: not 8-bit RGBA" % (i + 1))
    check(sizes == [(s, s) for s in (16, 32, 48, 64, 128, 256)], "icon sizes in order: %s" % sizes)


def version_nodes(data, at, end):
    """The VS_VERSIONINFO nodes between at and end: (key, value bytes, value type, children)."""
    nodes = []
    while at + 6 <= end:
        length, value_length, value_type = struct.unpack("<HHH", data[at:at + 6])
        if length == 0:
            break
        key_end = data.index(b"\0\0", at + 6)
        while (key_end - (at + 6)) % 2:
            key_end = data.index(b"\0\0", key_end + 1)
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_bytes = value_length * 2 if value_type == 1 else value_length
        value = data[value_at:value_at + value_bytes]
        children_at = (value_at + value_bytes + 3) & ~3
        nodes.append((key, value, value_type, version_nodes(data, children_at, at + length)))
        at = (at + length + 3) & ~3
    return nodes


def check_version(exe, resources):
    check([r for r in resources if r[0] == "16"] == [("16", "1", "1033")], "one version block, number 1, 1033")
    data = wrestool(exe, "-x", "--raw", "--type=16", "--name=1")
    (root,) = version_nodes(data, 0, len(data))
    key, fixed, _, children = root
    check(key == "VS_VERSION_INFO", "version root key %r" % key)
    fields = struct.unpack("<13I", fixed[:52])
    check(fields[0] == 0xFEEF04BD, "fixed file info signature")
    check(fields[2:6] == (0x00000001, 0x00010000, 0x00000001, 0x00010000), "file/product version 0.1.1.0")
    check(fields[6:8] == (0x3F, 0), "flag mask 0x3F, no flags")
    check(fields[8] == 0x00040004, "VOS_NT_WINDOWS32")
    check(fields[9:13] == (1, 0, 0, 0), "VFT_APP, no subtype, no date")
    by_key = {node[0]: node for node in children}
    check(set(by_key) == {"StringFileInfo", "VarFileInfo"}, "version children %s" % list(by_key))
    tables = by_key["StringFileInfo"][3]
    check([t[0] for t in tables] == ["000004b0"], "string tables %s" % [t[0] for t in tables])
    strings = [(s[0], s[1].decode("utf-16-le").rstrip("\0")) for s in tables[0][3]]
    check(strings == [("CompanyName", "lindevar"), ("FileDescription", "Lindevar"), ("FileVersion", "0.1.1"),
                      ("ProductName", "Lindevar"), ("ProductVersion", "0.1.1")], "version strings %s" % strings)
    (translation,) = by_key["VarFileInfo"][3]
    check(translation[0] == "Translation" and translation[1] == struct.pack("<HH", 0, 0x04B0),
          "translation %r" % (translation[1],))


def check_manifest(exe, resources):
    check([r for r in resources if r[0] == "24"] == [("24", "1", "1033")], "one manifest, number 1, 1033")
    text = wrestool(exe, "-x", "--raw", "--type=24", "--name=1")
    root = ET.fromstring(text)
    ns = "{urn:schemas-microsoft-com:asm.v1}"
    check(root.tag == ns + "assembly" and root.get("manifestVersion") == "1.0", "assembly root")
    check([child.tag for child in root] == [ns + "dependency"], "only a dependency: %s" % [c.tag for c in root])
    identities = root.findall("./%sdependency/%sdependentAssembly/%sassemblyIdentity" % (ns, ns, ns))
    check(len(identities) == 1, "one assembly identity")
    check(identities and identities[0].attrib == {
        "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
        "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"},
        "Common Controls 6 identity")


def check_subsystem(exe, _):
    data = open(exe, "rb").read(4096)
    (pe,) = struct.unpack("<I", data[0x3C:0x40])
    check(data[pe:pe + 4] == b"PE\0\0", "not a PE file")
    (subsystem,) = struct.unpack("<H", data[pe + 24 + 68:pe + 24 + 70])
    check(subsystem == 2, "subsystem %d, not Windows GUI (2)" % subsystem)


def main(exe):
    resources = listing(exe)
    for step in (check_icon, check_version, check_manifest, check_subsystem):
        try:
            step(exe, resources)
        except Exception as error:  # a malformed resource is a failure, not a crash of the check
            failures.append("%s: %r" % (step.__name__, error))
    for failure in failures:
        print("FAIL:", failure)
    print("resources: %d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
