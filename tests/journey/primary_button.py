#!/usr/bin/env python3
"""Finds the page's primary button on a screenshot, as a user finds it by its colour.

    import -window root -depth 8 ppm:- | primary_button.py

Prints "X Y" (screen pixels) for the middle of each filled area of the accent colour at
least 24 pixels wide and 12 high, one a line, top to bottom. Thin lines of that colour (the
current view's tab border) and text are too small to count.
"""
import re
import sys

ACCENT = bytes((0xC2, 0x41, 0x0C))
MIN_WIDTH, MIN_HEIGHT = 24, 12
MAX_GAP = 8


def read_ppm(data):
    # P6 header: magic, width, height, maxval, each after whitespace; comments are not written
    # by ImageMagick.
    fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not fields:
        raise SystemExit("primary_button: not a binary PPM image")
    width, height = int(fields.group(1)), int(fields.group(2))
    if int(fields.group(3)) != 255:
        raise SystemExit("primary_button: the image needs 8 bits a channel (import -depth 8)")
    return width, height, data[fields.end():]


def runs(row):
    """The [start, end) pixel spans of the accent colour in one row, MIN_WIDTH or longer.
    Spans a few pixels apart are one: the button's label cuts its rows into pieces."""
    found = []
    for m in re.finditer(b"(?:" + re.escape(ACCENT) + b")+", row):
        if m.start() % 3:
            continue
        start, end = m.start() // 3, m.end() // 3
        if found and start - found[-1][1] <= MAX_GAP:
            found[-1][1] = end
        else:
            found.append([start, end])
    return [(s, e) for s, e in found if e - s >= MIN_WIDTH]


def main():
    width, height, pixels = read_ppm(sys.stdin.buffer.read())
    stride = width * 3
    areas = []  # [left, right, top, bottom] of each area still growing or done
    open_areas = []
    for y in range(height):
        row_runs = runs(pixels[y * stride:(y + 1) * stride])
        still_open = []
        for left, right in row_runs:
            for area in open_areas:
                if left < area[1] and right > area[0] and area[3] == y:
                    area[0], area[1], area[3] = min(area[0], left), max(area[1], right), y + 1
                    if area not in still_open:
                        still_open.append(area)
                    break
            else:
                area = [left, right, y, y + 1]
                areas.append(area)
                still_open.append(area)
        open_areas = still_open
    for left, right, top, bottom in areas:
        if bottom - top >= MIN_HEIGHT:
            print((left + right) // 2, (top + bottom) // 2)


main()
