#!/usr/bin/python3
"""Reference values for the font-file tests.

metrics FONT SIZE CHARS: per character the glyph record the engine builds
(w h shift offset) from freetype-py at SIZE points and 96 dpi, then the
line height, the last code below 0x10000 and the number of such codes.

sdf FONT SIZE CHAR: the character's bitmap converted to a distance field
by FreeType's bsdf renderer (width, rows, then the bytes row by row).

kernfont OUT.ttf SIZE: writes a small TrueType font (glyphs A V T o and space)
with a version-0 'kern' table, and prints per pair "left right amount" with
the amount as the engine scales it at SIZE points.
"""
import sys


def metrics(path, size, chars):
    import freetype
    face = freetype.Face(path)
    face.set_char_size(0, int(size * 64), 96, 96)
    face.select_charmap(freetype.FT_ENCODING_UNICODE)
    asc = face.size.ascender
    for c in chars:
        face.load_char(c, freetype.FT_LOAD_DEFAULT)
        m = face.glyph.metrics
        w = (m.width + 63) >> 6
        h = (asc + m.height - m.horiBearingY + 63) >> 6
        shift = (face.glyph.advance.x + 63) >> 6
        offset = (m.horiBearingX + 63) >> 6
        print(ord(c), w, h, shift, offset)
    codes = [c for c, g in face.get_chars() if g != 0 and c < 0x10000]
    print((face.size.height + 63) >> 6, max(codes), len(codes))


def sdf(path, size, char):
    """The glyph rendered, then converted by FreeType's bsdf renderer: width,
    rows, then the rows' bytes."""
    import freetype
    face = freetype.Face(path)
    face.set_char_size(0, int(size * 64), 96, 96)
    face.load_char(char, freetype.FT_LOAD_DEFAULT)
    slot = face.glyph._FT_GlyphSlot
    assert freetype.FT_Render_Glyph(slot, freetype.FT_RENDER_MODES["FT_RENDER_MODE_NORMAL"]) == 0
    assert freetype.FT_Render_Glyph(slot, freetype.FT_RENDER_MODES["FT_RENDER_MODE_SDF"]) == 0
    bm = face.glyph.bitmap
    print(bm.width, bm.rows)
    for r in range(bm.rows):
        print(" ".join(str(bm.buffer[r * bm.pitch + c]) for c in range(bm.width)))


def mulfix(a, b):
    s = -1 if (a < 0) != (b < 0) else 1
    return s * ((abs(a) * abs(b) + 0x8000) >> 16)


def kernfont(out, size):
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen
    from fontTools.ttLib import newTable
    from fontTools.ttLib.tables._k_e_r_n import KernTable_format_0
    names = [".notdef", "space", "A", "V", "T", "o"]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({32: "space", 65: "A", 86: "V", 84: "T", 111: "o"})
    glyphs = {}
    for n in names:
        pen = TTGlyphPen(None)
        if n != "space":
            pen.moveTo((50, 0)); pen.lineTo((50, 700)); pen.lineTo((550, 700)); pen.lineTo((550, 0)); pen.closePath()
        glyphs[n] = pen.glyph()
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({n: (600, 50) for n in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Quorvalis Kern", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    kern = newTable("kern")
    kern.version = 0
    sub = KernTable_format_0()
    sub.version = 0
    sub.coverage = 1
    sub.kernTable = {("A", "V"): -80, ("T", "o"): -120, ("V", "A"): -75, ("o", "T"): 30}
    kern.kernTables = [sub]
    fb.font["kern"] = kern
    fb.save(out)
    import freetype
    face = freetype.Face(out)
    face.set_char_size(0, int(size * 64), 96, 96)
    xs = face.size.x_scale
    for (l, r), v in sorted(sub.kernTable.items()):
        print(ord(l), ord(r), (mulfix(v, xs) + 32) >> 6)


if __name__ == "__main__":
    if sys.argv[1] == "metrics":
        metrics(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "sdf":
        sdf(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "kernfont":
        kernfont(sys.argv[2], float(sys.argv[3]))
