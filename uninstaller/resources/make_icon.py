#!/usr/bin/env python3
"""Draws Sweepkit.ico: a blue tile with a white sweep and a red dot, in 16, 32 and 48 pixels,
each with 16 and with 256 colours. Run it again after changing the drawing; the .ico is kept
in the tree so that the build needs no Python."""
import struct
import sys

VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
       (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
       (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLUE, DEEP, WHITE, RED = (0, 0, 255), (0, 0, 128), (255, 255, 255), (255, 0, 0)


def pixel(x, y, size):
    """The colour at (x, y) counted from the top left, or None where the icon is transparent."""
    u, v = (x + 0.5) / size, (y + 0.5) / size
    r = 0.18
    cx, cy = min(max(u, r), 1 - r), min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return None
    if (u - 0.7) ** 2 + (v - 0.7) ** 2 < 0.12 ** 2:
        return RED
    if abs(u + v - 1.0) < 0.11 and 0.15 < u < 0.85:
        return WHITE
    return DEEP if v > 0.85 or u > 0.85 else BLUE


def image(size, bpp):
    palette = VGA if bpp == 4 else VGA + [(0, 0, 0)] * (256 - len(VGA))
    per_byte = 8 // bpp
    xor_stride = ((size * bpp + 31) // 32) * 4
    and_stride = ((size + 31) // 32) * 4
    xor, mask = bytearray(), bytearray()
    for y in reversed(range(size)):
        row, mrow = bytearray(xor_stride), bytearray(and_stride)
        for x in range(size):
            colour = pixel(x, y, size)
            index = 0 if colour is None else palette.index(colour)
            shift = (per_byte - 1 - x % per_byte) * bpp
            row[x // per_byte] |= index << shift
            if colour is None:
                mrow[x // 8] |= 0x80 >> (x % 8)
        xor += row
        mask += mrow
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, bpp, 0, len(xor) + len(mask), 0, 0, 0, 0)
    colours = b''.join(struct.pack('BBBB', b, g, r, 0) for (r, g, b) in palette)
    return header + colours + bytes(xor) + bytes(mask)


def main(path):
    entries = [(size, bpp) for size in (16, 32, 48) for bpp in (4, 8)]
    images = [image(size, bpp) for size, bpp in entries]
    out = struct.pack('<HHH', 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for (size, bpp), data in zip(entries, images):
        out += struct.pack('<BBBBHHII', size, size, 16 if bpp == 4 else 0, 0, 1, bpp, len(data), offset)
        offset += len(data)
    with open(path, 'wb') as f:
        f.write(out + b''.join(images))


main(sys.argv[1] if len(sys.argv) > 1 else 'Sweepkit.ico')
