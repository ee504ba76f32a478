#!/usr/bin/python3
"""Draws the tray and application icons into icons/. Run once after changing the artwork:

    /usr/bin/python3 scripts/draw_icons.py

The tray images are 512 x 512 RGBA: a shield (about 316 x 400, light grey outline, dark slate
body) with a status disc (about 164 px across, centred at (256, 305)) on its lower half.
The application icons use the same shield with the accent colour.
"""
import math
import os

from PIL import Image, ImageDraw

SIZE = 512
SCALE = 4  # drawn at 4x and scaled down, for smooth edges
OUTLINE = (0xC8, 0xCD, 0xD7, 255)
BODY = (0x2D, 0x31, 0x3D, 255)
DISCS = {
    "tray-green": (0x3E, 0xC9, 0x8E, 255),
    "tray-yellow": (0xE0, 0xAF, 0x68, 255),
    "tray-red": (0xE0, 0x6C, 0x75, 255),
}
ACCENT = (0x7A, 0xA2, 0xF7, 255)

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons")


def shield_points(left, top, width, height, steps=48):
    """Outline of a shield: a flat top with rounded shoulders, straight sides down to 55% of
    the height, then two curves meeting in a point at the bottom."""
    right = left + width
    mid = left + width / 2
    r = height * 0.08  # shoulder radius
    side_end = top + height * 0.55
    bottom = top + height

    def arc(cx, cy, a0, a1):
        return [(cx + r * math.cos(a0 + (a1 - a0) * i / steps),
                 cy + r * math.sin(a0 + (a1 - a0) * i / steps)) for i in range(steps + 1)]

    def bezier(p0, c, p1):
        return [((1 - t) ** 2 * p0[0] + 2 * (1 - t) * t * c[0] + t * t * p1[0],
                 (1 - t) ** 2 * p0[1] + 2 * (1 - t) * t * c[1] + t * t * p1[1])
                for t in (i / steps for i in range(steps + 1))]

    pts = arc(left + r, top + r, math.pi, 1.5 * math.pi)
    pts += arc(right - r, top + r, 1.5 * math.pi, 2 * math.pi)
    pts += bezier((right, side_end), (right, top + height * 0.82), (mid, bottom))
    pts += bezier((mid, bottom), (left, top + height * 0.82), (left, side_end))
    return pts


def draw(disc):
    s = SCALE
    img = Image.new("RGBA", (SIZE * s, SIZE * s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    width, height = 316, 400
    left, top = (SIZE - width) / 2, 56
    outer = [(x * s, y * s) for x, y in shield_points(left, top, width, height)]
    d.polygon(outer, fill=OUTLINE)
    ring = 14
    inner = [(x * s, y * s) for x, y in shield_points(left + ring, top + ring, width - 2 * ring,
                                                      height - 2.4 * ring)]
    d.polygon(inner, fill=BODY)
    r = 82
    cx, cy = 256, 305
    d.ellipse([(cx - r) * s, (cy - r) * s, (cx + r) * s, (cy + r) * s], fill=disc)
    return img.resize((SIZE, SIZE), Image.LANCZOS)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, colour in DISCS.items():
        draw(colour).save(os.path.join(OUT, name + ".png"), optimize=True)
    app = draw(ACCENT)
    app.resize((32, 32), Image.LANCZOS).save(os.path.join(OUT, "32x32.png"), optimize=True)
    app.resize((128, 128), Image.LANCZOS).save(os.path.join(OUT, "128x128.png"), optimize=True)
    app.resize((256, 256), Image.LANCZOS).save(os.path.join(OUT, "128x128@2x.png"), optimize=True)
    app.save(os.path.join(OUT, "icon.ico"), sizes=[(16, 16), (32, 32), (48, 48), (64, 64),
                                                   (128, 128), (256, 256)])
    app.save(os.path.join(OUT, "icon.icns"))


if __name__ == "__main__":
    main()
