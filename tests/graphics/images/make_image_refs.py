#!/usr/bin/env python3
"""Writes encoded test images and their reference pixels into OUTDIR.

For each case NAME it writes NAME.<ext> (the encoded image) and NAME.ref:
width and height as little-endian u32, then width x height RGBA bytes, as
Pillow's convert('RGBA') (PNG, GIF frame 0) or djpeg -pnm (JPEG) see them.
"""
import io
import os
import struct
import subprocess
import sys
import zlib

from PIL import Image

out = sys.argv[1]


def write_ref(name, img):
    img = img.convert('RGBA')
    with open(os.path.join(out, name + '.ref'), 'wb') as f:
        f.write(struct.pack('<II', img.width, img.height))
        f.write(img.tobytes())


def pattern_rgba(w, h):
    img = Image.new('RGBA', (w, h))
    img.putdata([((x * 37 + y * 11) & 255, (x * 5 + y * 29) & 255, (x * y * 3 + 7) & 255,
                  (255 - x * 13 - y * 7) & 255) for y in range(h) for x in range(w)])
    return img


def save_pil(name, img, ext, **kw):
    path = os.path.join(out, name + '.' + ext)
    img.save(path, **kw)
    return path


def png_chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)


def write_raw_png(name, w, h, colour_type, depth, rows, interlaced=False):
    """A PNG written without Pillow: `rows` are the packed sample rows."""
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    bpp = channels * depth // 8
    raw = b''
    if not interlaced:
        for r in rows:
            raw += b'\0' + r
    else:
        passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
        for x0, y0, dx, dy in passes:
            for y in range(y0, h, dy):
                line = b''.join(rows[y][x * bpp:(x + 1) * bpp] for x in range(x0, w, dx))
                if line:
                    raw += b'\0' + line
    ihdr = struct.pack('>IIBBBBB', w, h, depth, colour_type, 0, 0, 1 if interlaced else 0)
    data = b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) + png_chunk(b'IDAT', zlib.compress(raw)) + png_chunk(b'IEND', b'')
    path = os.path.join(out, name + '.png')
    with open(path, 'wb') as f:
        f.write(data)
    return path


def pngs():
    base = pattern_rgba(23, 17)
    save_pil('png_rgba', base, 'png')
    write_ref('png_rgba', base)

    rgb = base.convert('RGB')
    save_pil('png_rgb', rgb, 'png')
    write_ref('png_rgb', rgb)

    pal = base.convert('RGB').quantize(colors=50)
    save_pil('png_palette', pal, 'png')
    write_ref('png_palette', Image.open(os.path.join(out, 'png_palette.png')))

    small = base.convert('RGB').quantize(colors=12)
    save_pil('png_palette4', small, 'png', bits=4)
    write_ref('png_palette4', Image.open(os.path.join(out, 'png_palette4.png')))

    trns = base.convert('RGB').quantize(colors=16)
    alphas = bytes([(i * 17) & 255 for i in range(16)])
    save_pil('png_trns', trns, 'png', transparency=alphas)
    write_ref('png_trns', Image.open(os.path.join(out, 'png_trns.png')))

    grey = base.convert('L')
    save_pil('png_grey', grey, 'png')
    write_ref('png_grey', grey)

    bw = base.convert('L').point(lambda v: 255 if v > 120 else 0).convert('1')
    save_pil('png_grey1', bw, 'png')
    write_ref('png_grey1', Image.open(os.path.join(out, 'png_grey1.png')))

    ga = base.convert('LA')
    save_pil('png_grey_alpha', ga, 'png')
    write_ref('png_grey_alpha', ga)

    # 16-bit RGBA and an interlaced RGBA image; Pillow reads both.
    w, h = 19, 13
    rows16 = []
    for y in range(h):
        rows16.append(b''.join(struct.pack('>HHHH', (x * 3001 + y * 17) & 0xffff, (y * 4999 + x) & 0xffff,
                                           (x * y * 257) & 0xffff, (65535 - x * 900) & 0xffff) for x in range(w)))
    path16 = write_raw_png('png_rgba16', w, h, 6, 16, rows16)
    write_ref('png_rgba16', Image.open(path16))

    w, h = 21, 18
    img = pattern_rgba(w, h)
    rows = [img.tobytes()[y * w * 4:(y + 1) * w * 4] for y in range(h)]
    path = write_raw_png('png_interlaced', w, h, 6, 8, rows, interlaced=True)
    write_ref('png_interlaced', Image.open(path))


def gifs():
    base = pattern_rgba(20, 14).convert('RGB').quantize(colors=32)
    save_pil('gif_plain', base, 'gif')
    write_ref('gif_plain', Image.open(os.path.join(out, 'gif_plain.gif')))

    # A graphics-control block without its transparency bit: fully opaque.
    save_pil('gif_gce_opaque', base, 'gif', duration=120)
    write_ref('gif_gce_opaque', Image.open(os.path.join(out, 'gif_gce_opaque.gif')))

    save_pil('gif_transparent', base, 'gif', transparency=3)
    write_ref('gif_transparent', Image.open(os.path.join(out, 'gif_transparent.gif')))

    frames = [base, pattern_rgba(20, 14).rotate(90).convert('RGB').quantize(colors=32)]
    frames[0].save(os.path.join(out, 'gif_animated.gif'), save_all=True, append_images=frames[1:], duration=50, loop=0)
    write_ref('gif_animated', Image.open(os.path.join(out, 'gif_animated.gif')))

    inter = pattern_rgba(16, 21).convert('RGB').quantize(colors=64)
    save_pil('gif_interlaced', inter, 'gif', interlace=True)
    write_ref('gif_interlaced', Image.open(os.path.join(out, 'gif_interlaced.gif')))


def jpegs():
    base = pattern_rgba(37, 29).convert('RGB')
    for name, img, kw in (('jpeg_baseline', base, {'quality': 90}),
                          ('jpeg_progressive', base, {'quality': 85, 'progressive': True}),
                          ('jpeg_grey', base.convert('L'), {'quality': 90}),
                          ('jpeg_subsampled', pattern_rgba(50, 33).convert('RGB'), {'quality': 70, 'subsampling': 2})):
        path = save_pil(name, img, 'jpg', **kw)
        pnm = subprocess.run(['djpeg', '-pnm', path], check=True, capture_output=True).stdout
        write_ref(name, Image.open(io.BytesIO(pnm)))


pngs()
gifs()
jpegs()
