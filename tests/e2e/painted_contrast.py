#!/usr/bin/env python3
"""Judges a screenshot (an xwd file) of the main window with a filled list: the "Project file:"
label and the list's grid lines must stand out from what is behind them by 4.5:1, as AA of the
Web Content Accessibility Guidelines asks of text.

  painted_contrast.py SCREENSHOT.xwd light|dark

"dark" also checks that the palette was a dark one. Prints what it measured; exits 1 on failure.
"""
import collections
import struct
import sys

from painted_progress import Frame

AA = 4.5


def linear(channel):
    channel /= 255
    return channel / 12.92 if channel <= 0.04045 else ((channel + 0.055) / 1.055) ** 2.4


def luminance(colour):
    red, green, blue = colour
    return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue)


def contrast(first, second):
    a, b = luminance(first), luminance(second)
    return (max(a, b) + 0.05) / (min(a, b) + 0.05)


def pixel(frame, x, y):
    start = y * frame.bytes_per_line + 4 * x
    (value,) = struct.unpack(frame.order + "I", frame.pixels[start:start + 4])
    return tuple((value >> shift) & 0xFF for shift in frame.shifts)


def frame_top(frame):
    """The first row of the frame under the menu bar, seen at the window's right edge."""
    x = frame.width - 5
    menu = pixel(frame, x, 0)
    for y in range(1, frame.height // 2):
        colour = pixel(frame, x, y)
        if colour != menu and all(pixel(frame, x, y + d) == colour for d in range(15)):
            return y, colour
    raise SystemExit("FAILED: no frame under the menu bar")


def check_label(frame, top, background):
    ink = [pixel(frame, x, y) for y in range(top + 2, top + 28) for x in range(2, 68)]
    standing_out = [colour for colour in ink if contrast(colour, background) >= AA]
    best = max(contrast(colour, background) for colour in ink)
    print(f"label: {len(standing_out)} pixels stand out from the frame by {AA}:1 or more, "
          f"at most {best:.1f}:1")
    return len(standing_out) >= 20


def check_grid(frame, top):
    left, right = 10, min(frame.width - 30, 600)
    region = range(top + 60, frame.height - 40)
    counts = collections.Counter(pixel(frame, x, y) for y in region for x in range(left, right, 7))
    base = counts.most_common(1)[0][0]
    lines = []
    for y in region:
        row = collections.Counter(pixel(frame, x, y) for x in range(left, right))
        colour, count = row.most_common(1)[0]
        if colour != base and count >= 0.9 * (right - left):
            lines.append(colour)
    if len(lines) < 3:
        print(f"grid: only {len(lines)} lines found")
        return False
    weakest = min(contrast(colour, base) for colour in lines)
    print(f"grid: {len(lines)} lines, the weakest at {weakest:.2f}:1 against the rows {base}")
    return weakest >= AA


def main(path, palette):
    with open(path, "rb") as file:
        frame = Frame(file.read())
    top, background = frame_top(frame)
    good = True
    if palette == "dark" and luminance(background) > 0.1:
        print(f"FAILED: the frame is not dark: {background}")
        good = False
    good = check_label(frame, top, background) and good
    good = check_grid(frame, top) and good
    if not good:
        print(f"FAILED: the {palette} palette's window does not stand out enough")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
