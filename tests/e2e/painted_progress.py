#!/usr/bin/env python3
"""Takes screenshots of the main window under X and judges what status panel 1 shows.

  painted_progress.py list WINDOW           prints "filled" or "empty": whether the window's
                                            file list shows rows
  painted_progress.py watch WINDOW BEFORE   BEFORE is an xwd file of the window taken before
                                            a search began. Takes screenshots until the list
                                            is filled (the search has ended), then exits 0
                                            when panel 1 held text in every screenshot of the
                                            search, never the text it held before, and not
                                            always the same text.

Screenshots come from xwd; only the standard library reads them: an xwd file is a header of
32-bit fields, a colour map and the pixels.
"""
import struct
import subprocess
import sys
import time

DARK = 110  # luma below which a pixel counts as ink
WATCH_SECONDS = 60


class Frame:
    def __init__(self, data):
        fields = struct.unpack(">25I", data[:100])
        header_size, _, _, depth, self.width, self.height = fields[:6]
        byte_order, bits_per_pixel, self.bytes_per_line = fields[7], fields[11], fields[12]
        masks, colours = fields[14:17], fields[19]
        if bits_per_pixel != 32 or depth != 24:
            raise SystemExit(f"{depth}-bit pixels in {bits_per_pixel} bits are not read here")
        self.pixels = memoryview(data)[header_size + 12 * colours:]
        self.order = "<" if byte_order == 0 else ">"
        self.shifts = [mask.bit_length() - 8 for mask in masks]

    def ink(self, left, top, right, bottom):
        """The dark pixels of a region, as points relative to its corner."""
        points = []
        for y in range(top, bottom):
            start = y * self.bytes_per_line + 4 * left
            row = struct.unpack(f"{self.order}{right - left}I",
                                self.pixels[start:start + 4 * (right - left)])
            for x, value in enumerate(row):
                red, green, blue = ((value >> shift) & 0xFF for shift in self.shifts)
                if (299 * red + 587 * green + 114 * blue) // 1000 < DARK:
                    points.append((x, y - top))
        return frozenset(points)

    def panel1(self):
        # The status bar is the bottom strip and panel 1 its left part; the panels' frame lines
        # are lighter than ink and lie outside these rows and columns.
        return self.ink(6, self.height - 16, self.width * 3 // 5, self.height - 5)

    def list_filled(self):
        # Rows, when there are any, fill the top of the list below its header strip.
        top = self.height // 4
        return bool(self.ink(6, top, self.width // 2, top + 40))


def screenshot(window):
    return Frame(subprocess.run(["xwd", "-id", window, "-silent"], check=True,
                                stdout=subprocess.PIPE).stdout)


def watch(window, before_path):
    with open(before_path, "rb") as file:
        before = Frame(file.read()).panel1()
    during = []
    deadline = time.monotonic() + WATCH_SECONDS
    while time.monotonic() < deadline:
        frame = screenshot(window)
        if frame.list_filled():
            break
        during.append(frame.panel1())
    else:
        print(f"FAILED: the search did not end within {WATCH_SECONDS} s")
        return 1
    blank = sum(1 for panel in during if len(panel) < 20)
    stale = sum(1 for panel in during if panel == before)
    print(f"{len(during)} screenshots during the search; panel 1 blank in {blank}, showing "
          f"its text from before the search in {stale}, {len(set(during))} different pictures")
    if len(during) < 3:
        print("FAILED: fewer than three screenshots were taken while the search ran")
        return 1
    if blank or stale or len(set(during)) < 2:
        print("FAILED: the search's progress is not painted in status panel 1")
        return 1
    return 0


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "list":
        print("filled" if screenshot(arguments[1]).list_filled() else "empty")
        return 0
    if len(arguments) == 3 and arguments[0] == "watch":
        return watch(arguments[1], arguments[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
