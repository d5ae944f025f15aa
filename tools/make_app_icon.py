#!/usr/bin/env python3
"""Build-time icon steps for the Windows program, standard library only.

  make_app_icon.py <render.png> <out.png> <size>   the render with an alpha channel added (cairo
                                                     writes opaque renders as RGB); fails on a render
                                                     of the wrong size or one that is not opaque
  make_app_icon.py --ico <out.ico> <png>...        the PNGs packed, in the order given, into one icon
"""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunks(data):
    if not data.startswith(SIGNATURE):
        raise ValueError("not a PNG")
    at = len(SIGNATURE)
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8]
        yield kind, data[at + 8:at + 8 + length]
        at += 12 + length


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def unfilter(raw, width, height, bpp):
    stride = width * bpp
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            elif kind != 0:
                raise ValueError("unknown PNG filter %d" % kind)
        rows.append(bytes(line))
        prev = line
    return rows


def to_rgba(source, target, size):
    data = open(source, "rb").read()
    header, idat = None, b""
    for kind, body in chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    if (width, height) != (size, size) or depth != 8 or interlace != 0 or colour not in (2, 6):
        raise ValueError("%s: expected a %dx%d 8-bit RGB(A) render, not interlaced" % (source, size, size))
    bpp = 3 if colour == 2 else 4
    rows = unfilter(zlib.decompress(idat), width, height, bpp)
    out = bytearray()
    for row in rows:
        out.append(0)
        if bpp == 4:
            if any(row[i] != 255 for i in range(3, len(row), 4)):
                raise ValueError("%s: the render is not opaque" % source)
            out += row
        else:
            for i in range(0, len(row), 3):
                out += row[i:i + 3] + b"\xff"
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    png = SIGNATURE + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(out), 9)) + chunk(b"IEND", b"")
    open(target, "wb").write(png)


def to_ico(target, pngs):
    images = [open(p, "rb").read() for p in pngs]
    entries, offset = b"", 6 + 16 * len(images)
    for path, image in zip(pngs, images):
        header = next(body for kind, body in chunks(image) if kind == b"IHDR")
        width, height, depth, colour = struct.unpack(">IIBB", header[:10])
        if width > 256 or height > 256 or depth != 8 or colour != 6:
            raise ValueError("%s: an icon image must be 8-bit RGBA and at most 256 px" % path)
        # 256 is written as 0; the planes and bit count describe the 32-bit image inside.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    open(target, "wb").write(struct.pack("<HHH", 0, 1, len(images)) + entries + b"".join(images))


def main(argv):
    try:
        if len(argv) >= 3 and argv[0] == "--ico":
            to_ico(argv[1], argv[2:])
        elif len(argv) == 3:
            to_rgba(argv[0], argv[1], int(argv[2]))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (OSError, ValueError, StopIteration, TypeError, zlib.error) as error:
        print("make_app_icon: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
