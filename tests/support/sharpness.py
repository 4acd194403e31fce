"""Whether text on a screenshot was rendered at the screen's resolution or stretched from a
smaller picture, for the launcher windows' high-DPI tests.

A stretched bitmap smears every edge of a glyph over a ramp of pixels as wide as the stretch,
while text rendered at the device's resolution goes from the ground to the ink within a pixel
or two. `transition_width` measures that: over the differences between neighbouring pixels
(across and down) in a box, C * sum(|d|) / sum(d * d), where C is the contrast between ink
and ground. An edge that jumps at once counts 1, an edge spread evenly over n pixels counts n.
Text rendered at the screen's resolution measures 1 to 1.6 (its anti-aliasing); the same
picture stretched 1.5 or 2 times with bilinear filtering measures about 2.4 to 4.2.

Run with /usr/bin/python3 (Pillow from python3-pil).
"""
from PIL import Image


def scaled(length: int, dpi: int) -> int:
    """A 96 DPI length at `dpi`, rounded to the nearest pixel, halves up (the window's rule)."""
    return (length * dpi + 48) // 96


def scaled_box(box, dpi: int) -> tuple:
    return tuple(scaled(edge, dpi) for edge in box)


def luminance(rgb) -> float:
    return 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]


def transition_width(image: Image.Image, box, ground, ink) -> float:
    """The mean width in pixels of the ground-to-ink edges inside `box` (left, top, right,
    bottom; right and bottom exclusive); infinite when nothing but the ground is there."""
    crop = image.crop(box).convert("RGB")
    width, height = crop.size
    values = [luminance(p) for p in crop.getdata()]
    total = squares = 0.0
    for y in range(height):
        for x in range(width):
            here = values[y * width + x]
            for neighbour in ((x + 1, y), (x, y + 1)):
                if neighbour[0] < width and neighbour[1] < height:
                    step = abs(values[neighbour[1] * width + neighbour[0]] - here)
                    total += step
                    squares += step * step
    contrast = abs(luminance(ink) - luminance(ground))
    return contrast * total / squares if squares else float("inf")


def stretched(image: Image.Image, factor: float) -> Image.Image:
    """`image` enlarged as a system stretches the bitmap of a window that ignores the DPI."""
    return image.resize((round(image.size[0] * factor), round(image.size[1] * factor)), Image.BILINEAR)


def ink_rows(image: Image.Image, box, ground) -> int:
    """How many rows of `box` hold anything but the ground: the height of the text in it."""
    crop = image.crop(box).convert("RGB")
    width = crop.size[0]
    data = list(crop.getdata())
    rows = [y for y in range(crop.size[1]) if any(p != ground for p in data[y * width:(y + 1) * width])]
    return rows[-1] - rows[0] + 1 if rows else 0
