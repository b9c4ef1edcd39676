#!/usr/bin/env python3
"""Reads screenshots of the main window (xwd files of it alone) and judges status panel 1.

  painted_progress.py list FRAME          prints "filled" or "empty": whether the file list
                                          shows rows
  painted_progress.py judge BEFORE FRAME...
                                          BEFORE shows the window before the search; the
                                          frames were taken while it ran (those whose list is
                                          filled are taken as after it). Exit 0 when panel 1
                                          holds text in every frame of the search, never the
                                          text it held before, and not always the same text.

Only the standard library: the xwd format is a header of 32-bit fields, a colour map and the
pixels, which is all that is read here.
"""
import struct
import sys

DARK = 110  # luma below which a pixel counts as ink


class Frame:
    def __init__(self, path):
        with open(path, "rb") as file:
            data = file.read()
        fields = struct.unpack(">25I", data[:100])
        header_size, _, _, depth, self.width, self.height = fields[:6]
        byte_order, bits_per_pixel, self.bytes_per_line = fields[7], fields[11], fields[12]
        red_mask, green_mask, blue_mask, colours = fields[14], fields[15], fields[16], fields[19]
        if bits_per_pixel != 32 or depth != 24:
            raise SystemExit(f"{path}: {depth}-bit pixels in {bits_per_pixel} bits not read")
        self.pixels = data[header_size + 12 * colours:]
        self.order = "<" if byte_order == 0 else ">"
        self.shifts = [mask.bit_length() - 8 for mask in (red_mask, green_mask, blue_mask)]

    def luma(self, x, y):
        offset = y * self.bytes_per_line + 4 * x
        (value,) = struct.unpack(self.order + "I", self.pixels[offset:offset + 4])
        red, green, blue = ((value >> shift) & 0xFF for shift in self.shifts)
        return (299 * red + 587 * green + 114 * blue) // 1000

    def ink(self, left, top, right, bottom):
        """The dark pixels of a region as a set of points relative to its corner."""
        return frozenset((x - left, y - top) for y in range(top, bottom)
                         for x in range(left, right) if self.luma(x, y) < DARK)

    def panel1(self):
        # The status bar is the bottom strip; panel 1 starts at its left. The frame lines of a
        # panel are lighter than ink and lie outside these rows and columns.
        return self.ink(6, self.height - 16, self.width * 3 // 5, self.height - 5)

    def list_filled(self):
        # Rows, when there are any, fill the top of the list below its header strip.
        return len(self.ink(6, self.height // 4, self.width // 2, self.height // 2)) > 0


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "list":
        print("filled" if Frame(arguments[1]).list_filled() else "empty")
        return 0
    if len(arguments) < 2 or arguments[0] != "judge":
        print(__doc__)
        return 2
    before = Frame(arguments[1]).panel1()
    during = [Frame(path) for path in arguments[2:]]
    during = [frame.panel1() for frame in during if not frame.list_filled()]
    print(f"{len(during)} frames taken during the search")
    if len(during) < 3:
        print("FAILED: fewer than three frames were taken while the search ran")
        return 1
    blank = sum(1 for panel in during if len(panel) < 20)
    stale = sum(1 for panel in during if panel == before)
    print(f"panel 1: blank in {blank}, showing its text from before the search in {stale}, "
          f"{len(set(during))} different pictures")
    if blank or stale or len(set(during)) < 2:
        print("FAILED: the search's progress is not painted in status panel 1")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
