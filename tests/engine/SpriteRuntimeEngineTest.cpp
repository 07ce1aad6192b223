// Sprites loaded and edited by running games: images made at test time (by
// Pillow and by the compact-image test encoder) in the game's save area,
// answers printed and compared by line, frames drawn and saved with
// screen_save, and saved sprites checked with pngcheck and Pillow.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"
#include "tests/graphics/images/QoifTestEncoder.h"

using namespace drawgame;

namespace {

// Emits the call and pops its answer into an instance variable, so later lines, even in a later
// event, can name the sprite as `self.<var>`. Arguments are script operands given as text, so a
// string argument must carry its own quotes.
Lines Keep(const std::string& var, const std::string& name, const std::vector<std::string>& args)
{
    return SetV("self." + var, name, args);
}
// CallV leaves its answer on the script's stack; popz.v drops it, so a call made for its effect
// leaves the stack balanced.
Lines Do(const std::string& name, const std::vector<std::string>& args) { return CallV(name, args) + Lines{"popz.v"}; }

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // a game or Python opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void Le32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    // Low byte first, whatever the host's order: 124 at offset 4 becomes 7C 00 00 00. The vector
    // must already hold at + 4 bytes, as nothing here grows it.
    for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

// A DDS file of 8 x 8 pixels: `code` as its four-character code, `dxgi`
// after it for "DX10", and `blocks` bytes of block data.
std::vector<uint8_t> Dds(const char* code, uint32_t dxgi, size_t blocks)
{
    // Compared as a std::string, since == on two char pointers would compare addresses.
    const bool dx10 = std::string(code) == "DX10";
    // Four bytes of magic and a 124-byte header make 128; a DX10 file has 20 more before its
    // blocks. Starting from zeros leaves the fields not set below at 0, and the block data too.
    std::vector<uint8_t> v(128 + (dx10 ? 20 : 0) + blocks, 0);
    memcpy(v.data(), "DDS ", 4);
    // The header's own size, which does not count the four magic bytes.
    Le32(v, 4, 124);
    // Height is stored before width; both are 8, so the order does not show in the tests.
    Le32(v, 12, 8);
    Le32(v, 16, 8);
    // The pixel format record starts here with its own size, 32. The flag 4 after it says that the
    // four-character code at offset 84 is valid.
    Le32(v, 76, 32);
    Le32(v, 80, 4);
    memcpy(v.data() + 84, code, 4);
    // The DXGI format is the first field of the extra header, directly after the first 128 bytes.
    if (dx10) Le32(v, 128, dxgi);
    return v;
}

// The images every test loads, in the save area `dir`.
void MakeImages(const std::string& dir)
{
    // Must come first: an ofstream creates files but not folders. `dir` has to end in a slash,
    // because file names are appended to it directly here and in the script.
    std::filesystem::create_directories(dir);
    const std::string script = dir + "make.py";
    // strip96 has thirds of exactly 32 columns. In strip100 a third is 100 // 3 = 33, so columns 0
    // to 98 are coloured and column 99 is white, left over when three frames are cut. In trim.png
    // the opaque boxes are x 4..11, y 6..9 in the left half and x 40..47, y 20..25 in the right
    // half, which is x 8..15 within a 32-wide frame.
    std::ofstream(script) <<
        "import sys\n"
        "from PIL import Image\n"
        "d = sys.argv[1]\n"
        "cols = [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)]\n"
        "def strip(w, name):\n"
        "    im = Image.new('RGBA', (w, 32))\n"
        "    for x in range(w):\n"
        "        for y in range(32):\n"
        "            im.putpixel((x, y), cols[min(x // (w // 3), 2)] if x < 3 * (w // 3) else (255, 255, 255, 255))\n"
        "    im.save(d + name)\n"
        "strip(96, 'strip96.png')\n"
        "strip(100, 'strip100.png')\n"
        "Image.new('RGBA', (64, 32), (255, 0, 255, 255)).save(d + 'strip64.png')\n"
        "Image.new('RGBA', (64, 64), (255, 255, 0, 255)).save(d + 'big.png')\n"
        "Image.new('RGBA', (64, 64), (255, 255, 255, 255)).save(d + 'white.png')\n"
        "Image.new('RGBA', (64, 64), (0, 0, 0, 255)).save(d + 'black.png')\n"
        "Image.new('RGBA', (2, 1), (9, 9, 9, 255)).save(d + 'tiny.png')\n"
        "t = Image.new('RGBA', (64, 32), (0, 0, 0, 0))\n"
        "for x in range(4, 12):\n"
        "    for y in range(6, 10): t.putpixel((x, y), (200, 10, 10, 255))\n"
        "for x in range(40, 48):\n"
        "    for y in range(20, 26): t.putpixel((x, y), (10, 200, 10, 255))\n"
        "t.save(d + 'trim.png')\n";
    const std::string cmd = "/usr/bin/python3 '" + script + "' '" + dir + "'";
    // A fatal assertion returns from the function it stands in, so MakeImages has to return void.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "Pillow is needed (python3-pil)";
    // A compact image of 4 x 2 pixels.
    std::vector<uint8_t> px(4 * 2 * 4, 0x80);
    WriteBytes(dir + "qv.fioq", qoif_test::Encode(px.data(), 4, 2));
    // An 8 x 8 image is 2 x 2 blocks of 16 bytes, so 64 bytes are exactly enough for DXT5. The
    // next file has the same amount of data in BC7 (DXGI 98).
    WriteBytes(dir + "qv5.dds", Dds("DXT5", 0, 64));
    WriteBytes(dir + "qv16.dds", Dds("DX10", 98, 64));
    // The three refused files each differ in one respect: BC6H (DXGI 95) is another format,
    // qvshort lacks the last byte of its last block, and DXT1 needs only 32 bytes here, so its
    // refusal is about the format and not about missing data.
    WriteBytes(dir + "qvbc6.dds", Dds("DX10", 95, 64));
    WriteBytes(dir + "qvshort.dds", Dds("DXT5", 0, 63));
    WriteBytes(dir + "qvdxt1.dds", Dds("DXT1", 0, 64));
}

std::string Base64(const std::string& path)
{
    // Binary mode keeps the PNG's bytes unchanged on platforms that translate line ends.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes are packed into 24 bits and read back as four 6-bit digits. The cast to
        // uint8_t comes first because a plain char may be signed, and a byte such as 0x89 would
        // then spread ones over the upper bits.
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= uint8_t(bytes[i + 2]);
        out += k[n >> 18 & 63];
        out += k[n >> 12 & 63];
        // A short last group is padded: one byte gives two digits and "==", two bytes give three
        // digits and "=". The single byte 0x4D becomes "TQ==".
        out += i + 1 < bytes.size() ? k[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? k[n & 63] : '=';
    }
    return out;
}

// Number, width and height of a sprite variable.
Lines Sizes(const std::string& var)
{
    // Prints three lines in this order; the expected lists below rely on it.
    return ShowV("sprite_get_number", {var}) + ShowV("sprite_get_width", {var}) +
           ShowV("sprite_get_height", {var});
}

Lines Add(const std::string& var, const std::string& file, const std::string& frames)
{
    // Quotes the file name itself, so it suits plain names; the data URI below already has its
    // quotes and goes through Keep instead.
    return Keep(var, "sprite_add", {"\"" + file + "\"", frames, "0", "0", "0", "0"});
}

TEST(SpriteRuntime, LoadsCutStripsAndRefuseWhatTheyCannotRead)
{
    TempFolder tmp;
    // This folder is the game's save area: the refusal messages below show "../" leading from it
    // to data/.
    const std::string save = tmp.Path() + "data/DrawTest/";
    MakeImages(save);
    // Outside the save area, one folder up.
    std::filesystem::copy_file(save + "tiny.png", tmp.Path() + "data/escape.png");
    // tiny.png is 2 x 1, so the sprite loaded from this URI must print 1 frame, width 2, height 1.
    const std::string uri = "\"data:image/png;base64," + Base64(save + "tiny.png") + "\"";
    // Everything runs in one event and prints in order, so the list below reads as a transcript.
    // Successful loads take the next index, which shows in the name: a to d are 0 to 3, e fails,
    // and f becomes __newsprite4. To show what sprite_replace answers, the answer is left on the
    // stack and fed to sprite_get_name: 1 prints sprite 1's name and 0 prints sprite 0's.
    const Lines draw =
        Add("a", "strip96.png", "3") + Sizes("self.a") + ShowV("sprite_get_name", {"self.a"}) +
        Add("b", "strip96.png", "0") + Sizes("self.b") +
        Add("c", "strip100.png", "3") + Sizes("self.c") +
        // Frame counts past the width are capped at one column each.
        Add("d", "strip96.png", "500") + Sizes("self.d") +
        Add("e", "qv.fioq", "1") + ShowV("sprite_exists", {"self.e"}) +
        Keep("f", "sprite_add_ext", {"\"qv.fioq\"", "1", "0", "0", "0"}) + ShowV("sprite_get_name", {"self.f"}) +
        Add("g", "missing.png", "1") + ShowV("sprite_exists", {"self.g"}) +
        Keep("h", "sprite_add_ext", {"\"missing.png\"", "1", "0", "0", "0"}) + ShowV("sprite_exists", {"self.h"}) +
        Add("i", "qv5.dds", "1") + Sizes("self.i") + ShowV("sprite_get_bbox_left", {"self.i"}) +
        ShowV("sprite_get_bbox_right", {"self.i"}) + ShowV("sprite_get_bbox_top", {"self.i"}) +
        ShowV("sprite_get_bbox_bottom", {"self.i"}) +
        Add("j", "qv16.dds", "1") + ShowV("sprite_get_width", {"self.j"}) +
        Add("k", "qvbc6.dds", "1") + ShowV("sprite_exists", {"self.k"}) +
        Add("l", "qvshort.dds", "1") + ShowV("sprite_exists", {"self.l"}) +
        Add("m", "qvdxt1.dds", "1") + ShowV("sprite_exists", {"self.m"}) +
        Keep("n2", "sprite_add", {uri, "1", "0", "0", "0", "0"}) + Sizes("self.n2") +
        Add("o", "../escape.png", "1") + ShowV("sprite_exists", {"self.o"}) +
        Add("p", "/etc/passwd", "1") + ShowV("sprite_exists", {"self.p"}) +
        // sprite_replace answers 1 for a loaded file, not the sprite's index.
        CallV("sprite_replace", {"self.a", "\"strip64.png\"", "2", "0", "0", "0", "0"}) +
        Lines{"call.i sprite_get_name argc=1", "call.i show_debug_message argc=1", "popz.v"} + Sizes("self.a") +
        ShowV("sprite_get_name", {"self.a"}) +
        CallV("sprite_replace", {"self.a", "\"missing.png\"", "2", "0", "0", "0", "0"}) +
        Lines{"call.i sprite_get_name argc=1", "call.i show_debug_message argc=1", "popz.v"} + Sizes("self.a");
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // A frame count of 0 acts as 1, giving one frame of 96 x 32. Three frames from 100 columns are
    // 100 / 3 = 33 wide. After the replacement a has 2 frames of 64 / 2 = 32 columns under its old
    // name, and the replacement by a missing file leaves those sizes alone.
    const std::vector<std::string> want = {
        "3", "32", "32", "__newsprite0", "1", "96", "32", "3", "33", "32", "96", "1", "32",
        "0", "__newsprite4",  // the failed compact load took no slot
        "0", "0",
        "1", "1", "1",       // an 8 x 8 encoded frame leaves a new sprite's 1 x 1 size ...
        "0", "0", "0", "0",  // ... and its box (left, right, top, bottom) follows that size
        "1", "0", "0", "0",
        "1", "2", "1",
        "Error! not allowing file operation with filename '" + tmp.Path() + "data/escape.png'.", "0",
        "Error! not allowing file operation with filename '/etc/passwd'.", "0",
        "__newsprite1",  // index 1: loaded
        "2", "32", "32", "__newsprite0",
        "__newsprite0", "2", "32", "32"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
}

// body when `var` equals value.
Lines IfEquals(const std::string& var, int value, const Lines& body)
{
    // The counter lives across calls, so two uses in one script get different labels and a branch
    // cannot land at the end of another body.
    static int s_label = 0;
    const std::string label = "sprskip" + std::to_string(++s_label);
    // bf jumps over the body when the comparison is false. Both ways meet at the label, so the
    // body must leave the stack as it found it.
    return Lines{"push.v " + var, "push.i " + std::to_string(value), "set.i.v imm=0x300", "bf " + label} + body +
           Lines{label + ":"};
}

TEST(SpriteRuntime, LoadedAndEditedSpritesDrawSaveAndDelete)
{
    TempFolder tmp;
    const std::string save = tmp.Path() + "data/DrawTest/";
    MakeImages(save);
    // Indices follow the order of creation: s 0, t 1, big 2, m64 3, mg 4, white 5, black 6, aw 7,
    // ab 8, q 9. The merge and alpha calls change sprites in place and take no index. mg starts as
    // a copy of big, one 64 x 64 frame, and gains the two 32 x 32 frames of m64.
    const Lines load =
        Add("s", "strip96.png", "3") + Keep("t", "sprite_add_ext", {"\"trim.png\"", "2", "0", "0", "1"}) +
        Add("big", "big.png", "1") + Add("m64", "strip64.png", "2") + Keep("mg", "sprite_duplicate", {"self.big"}) +
        Do("sprite_merge", {"self.mg", "self.m64"}) + Add("white", "white.png", "1") + Add("black", "black.png", "1") +
        Add("aw", "big.png", "1") + Add("ab", "big.png", "1") + Do("sprite_set_alpha_from_sprite", {"self.aw", "self.white"}) +
        Do("sprite_set_alpha_from_sprite", {"self.ab", "self.black"}) +
        Keep("q", "sprite_add_ext", {"\"qv.fioq\"", "1", "0", "0", "0"});
    // Loading is guarded by self.n being 0, so the sprites are made once and then drawn again in
    // later frames. The 32-wide frames fill the top row from x = 0 to 127; the 64 x 64 frames lie
    // below, from y = 32. ab is drawn last and exactly over aw, so aw stays visible only if black
    // really became zero alpha.
    const Lines draw = IfEquals("self.n", 0, load) + Do("draw_sprite", {"self.s", "0", "0", "0"}) +
                       Do("draw_sprite", {"self.s", "1", "32", "0"}) + Do("draw_sprite", {"self.s", "2", "64", "0"}) +
                       Do("draw_sprite", {"self.t", "1", "96", "0"}) + Do("draw_sprite", {"self.mg", "2", "0", "32"}) +
                       Do("draw_sprite", {"self.aw", "0", "64", "32"}) + Do("draw_sprite", {"self.ab", "0", "64", "32"});
    // Order matters here: sizes are read before the edits, so mg prints 3 frames, then 6 after
    // being merged with itself, and still 6 after being assigned to itself. mg is deleted only
    // after its last use, and the late load follows to show which index it gets.
    const Lines atSave =
        ShowV("sprite_get_number", {"self.t"}) + ShowV("sprite_get_width", {"self.t"}) +
        ShowV("sprite_get_bbox_left", {"self.t"}) + ShowV("sprite_get_bbox_right", {"self.t"}) +
        ShowV("sprite_get_bbox_top", {"self.t"}) + ShowV("sprite_get_bbox_bottom", {"self.t"}) +
        Sizes("self.q") + Sizes("self.mg") + Do("sprite_merge", {"self.mg", "self.mg"}) + ShowV("sprite_get_number", {"self.mg"}) +
        Do("sprite_assign", {"self.mg", "self.mg"}) + ShowV("sprite_get_number", {"self.mg"}) +
        Do("sprite_save", {"self.aw", "0", "\"aw.png\""}) + Do("sprite_save", {"self.ab", "0", "\"ab.png\""}) +
        Do("sprite_save", {"self.s", "1", "\"f1.png\""}) + Do("sprite_save_strip", {"self.s", "\"strip_out.png\""}) +
        Do("sprite_save", {"self.t", "0", "\"none.png\""}) +
        ShowV("sprite_delete", {"self.mg"}) + ShowV("sprite_exists", {"self.mg"}) +
        ShowV("sprite_get_width", {"self.mg"}) + Add("late", "tiny.png", "1") + ShowV("sprite_get_name", {"self.late"});
    const DrawRun run = RunDrawGame(tmp, draw, "\"shot.png\"", "", atSave, 20);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // t's box is the union of both trimmed frames: left min(4, 8) = 4, right max(11, 15) = 15, top
    // 6, bottom 25. The late sprite is number 10: the index 4 freed by deleting mg is not given
    // out again.
    const std::vector<std::string> want = {
        "2", "32", "4", "15", "6", "25",  // trimmed frames: (4..11, 6..9) and (8..15, 20..25)
        "1", "4", "2",                    // the compact image, loaded in the background
        "3", "64", "64", "6", "6",        // merged 2 frames of 32 x 32 into 1 of 64 x 64; merged with itself
        "sprite_save() failed - no bitmap data available", "1", "0", "-1", "__newsprite10"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;

    Image shot;
    ASSERT_TRUE(ReadPng(save + "shot.png", &shot));
    struct Probe {
        int x, y;
        uint32_t colour;
    };
    // Colours have red in the low byte, so 0xFFFF00FF is magenta. (108, 22) is 12 columns into the
    // cell at x = 96, inside the box 8..15. (32, 64) lies just beyond the corner of an unscaled 32
    // x 32 frame drawn at (0, 32), so magenta there proves the frame was enlarged to 64 x 64.
    const Probe probes[] = {
        {16, 16, 0xFF0000FFu}, {48, 16, 0xFF00FF00u}, {80, 16, 0xFFFF0000u},  // the three frames of the strip
        {108, 22, 0xFF0AC80Au},                                               // trimmed frame 1 at its offset
        {32, 64, 0xFFFF00FFu},                                                // merged frame, resized
        {96, 64, 0xFF00FFFFu},                                                // white alpha kept, black drew nothing
    };
    for (const Probe& p : probes)
        EXPECT_LE(ChannelDistance(shot.At(p.x, p.y), p.colour), 2) << p.x << "," << p.y << " " << std::hex
                                                                  << shot.At(p.x, p.y);
    // Relative to the cell at x = 96 this is (4, 10), left of and above the opaque box; (120, 28)
    // in the next check is (24, 28), right of and below it.
    EXPECT_NE(shot.At(100, 10), 0xFF0AC80Au) << "outside the trimmed rectangle";
    EXPECT_EQ(shot.At(100, 10), shot.At(120, 28)) << "background";

    // Saved sprites: pngcheck accepts them and Pillow reads what was drawn.
    for (const char* f : {"aw.png", "ab.png", "f1.png", "strip_out.png"}) EXPECT_TRUE(PngCheck(save + f)) << f;
    // The refused save must not leave an empty file behind either.
    EXPECT_FALSE(std::filesystem::exists(save + "none.png"));
    const std::string check = save + "check.py";
    // The saved strip must equal strip96.png pixel for pixel, so cutting and joining again loses
    // nothing. f1.png is frame 1 alone, the green one. aw.png keeps yellow at full alpha, while
    // for ab.png only the alpha is compared, as colour has no visible meaning at alpha 0.
    std::ofstream(check) <<
        "import sys\n"
        "from PIL import Image\n"
        "d = sys.argv[1]\n"
        "def px(n, x, y): return Image.open(d + n).convert('RGBA').getpixel((x, y))\n"
        "assert Image.open(d + 'strip_out.png').size == (96, 32)\n"
        "assert Image.open(d + 'f1.png').size == (32, 32)\n"
        "assert list(Image.open(d + 'strip_out.png').convert('RGBA').getdata()) == "
        "list(Image.open(d + 'strip96.png').convert('RGBA').getdata())\n"
        "assert px('f1.png', 5, 5) == (0, 255, 0, 255), px('f1.png', 5, 5)\n"
        "assert px('aw.png', 10, 10) == (255, 255, 0, 255), px('aw.png', 10, 10)\n"
        "assert px('ab.png', 10, 10)[3] == 0, px('ab.png', 10, 10)\n";
    // A failed Python assert ends the script with a non-zero status, which is what this line sees.
    EXPECT_EQ(std::system(("/usr/bin/python3 '" + check + "' '" + save + "'").c_str()), 0);
}

// Reference decode of DXT5 blocks, from the format's definition: an alpha
// block (two end points, 3-bit indices) and a colour block (two 5:6:5 end
// points, 2-bit indices, always four colours). Pixels red in the low byte.
std::vector<uint32_t> DecodeDxt5(const uint8_t* data, int w, int h)
{
    std::vector<uint32_t> out(size_t(w) * size_t(h));
    // Rounded up, since a partly used block is still stored whole: a width of 8 gives 2 blocks,
    // and 5 gives 2 as well.
    const int bw = (w + 3) / 4, bh = (h + 3) / 4;
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            // Blocks are stored row by row, 16 bytes each: alpha in bytes 0 to 7, colour in bytes
            // 8 to 15.
            const uint8_t* b = data + (size_t(by) * bw + bx) * 16;
            int a[8] = {b[0], b[1]};
            // The order of the end points selects the mode. Falling ones get six steps between
            // them: 70 and 0 give 60, 50, 40, 30, 20, 10 in a[2] to a[7].
            if (a[0] > a[1])
                for (int i = 1; i < 7; ++i) a[i + 1] = ((7 - i) * a[0] + i * a[1]) / 7;
            else {
                // Otherwise there are four steps, and the last two entries are fixed at 0 and 255:
                // 0 and 50 give 10, 20, 30, 40 in a[2] to a[5].
                for (int i = 1; i < 5; ++i) a[i + 1] = ((5 - i) * a[0] + i * a[1]) / 5;
                a[6] = 0;
                a[7] = 255;
            }
            // The sixteen 3-bit indices fill 48 bits and cross byte borders, so the six bytes are
            // joined into one number first, low byte first.
            uint64_t abits = 0;
            for (int i = 0; i < 6; ++i) abits |= uint64_t(b[2 + i]) << (8 * i);
            const uint16_t c0 = uint16_t(b[8] | b[9] << 8), c1 = uint16_t(b[10] | b[11] << 8);
            // Scales 5 or 6 bits to 0..255 with integer division, so the ends are exact (31 gives
            // 255) and values between are cut down: 16 * 255 / 31 = 131.
            auto expand = [](uint16_t c, int ch) {
                if (ch == 0) return ((c >> 11) & 31) * 255 / 31;
                if (ch == 1) return ((c >> 5) & 63) * 255 / 63;
                return (c & 31) * 255 / 31;
            };
            int col[4][3];
            for (int ch = 0; ch < 3; ++ch) {
                col[0][ch] = expand(c0, ch);
                col[1][ch] = expand(c1, ch);
                // The two mixed colours lie a third and two thirds of the way from the first end
                // point to the second. The order of c0 and c1 is not examined, as the four-colour
                // mode applies in either case.
                col[2][ch] = (2 * col[0][ch] + col[1][ch]) / 3;
                col[3][ch] = (col[0][ch] + 2 * col[1][ch]) / 3;
            }
            // The top byte is widened to unsigned before its shift; as a promoted int, a value of
            // 0x80 or more would be shifted into the sign bit.
            const uint32_t cbits = uint32_t(b[12] | b[13] << 8 | b[14] << 16 | uint32_t(b[15]) << 24);
            for (int i = 0; i < 16; ++i) {
                const int x = bx * 4 + i % 4, y = by * 4 + i / 4;
                // Blocks at the right and bottom edge may reach past the image; those padding
                // pixels have no place in `out`.
                if (x >= w || y >= h) continue;
                // Pixel i counts along the rows of its block. Pixel 5 is column 1 of row 1, with
                // colour bits 10 and 11 and alpha bits 15 to 17.
                const int ci = int(cbits >> (2 * i) & 3), ai = int(abits >> (3 * i) & 7);
                out[size_t(y) * w + x] = uint32_t(col[ci][0]) | uint32_t(col[ci][1]) << 8 |
                                         uint32_t(col[ci][2]) << 16 | uint32_t(a[ai]) << 24;
            }
        }
    return out;
}

TEST(SpriteRuntime, DxtFiveFramesDrawAsTheirBlocksDecode)
{
    TempFolder tmp;
    const std::string save = tmp.Path() + "data/DrawTest/";
    // MakeImages is not used here, so the save area has to be created before the first write.
    std::filesystem::create_directories(save);
    std::vector<uint8_t> dds = Dds("DXT5", 0, 64);
    // A fixed seed gives the same blocks in each run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (size_t i = 128; i < dds.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        // Taken from bits 16 to 23 because the low bits of such a generator repeat after short
        // periods.
        dds[i] = uint8_t(seed >> 16);
    }
    // Both alpha modes: end points falling in blocks 0 and 2, rising in 1 and 3.
    for (int blk = 0; blk < 4; ++blk) {
        uint8_t* b = dds.data() + 128 + blk * 16;
        // Swapping the two alpha end points selects the mode and leaves the remaining bytes of the
        // block as generated.
        if ((blk & 1) == 0 && b[0] <= b[1]) std::swap(b[0], b[1]);
        if ((blk & 1) == 1 && b[0] > b[1]) std::swap(b[0], b[1]);
        if (b[0] == b[1]) b[blk & 1] ^= 0x40;
    }
    WriteBytes(save + "qv5.dds", dds);
    // The reference decode as a PNG, drawn beside it through the same path.
    const std::vector<uint32_t> ref = DecodeDxt5(dds.data() + 128, 8, 8);
    std::vector<uint8_t> raw(ref.size() * 4);
    // On a little-endian host the low byte comes first in memory, so the copy yields R, G, B, A,
    // the order Pillow's 'RGBA' raw data has.
    memcpy(raw.data(), ref.data(), raw.size());
    WriteBytes(save + "ref.rgba", raw);
    const std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; import sys; Image.frombytes('RGBA', (8, 8), "
                            "open(sys.argv[1] + 'ref.rgba', 'rb').read()).save(sys.argv[1] + 'ref.png')\" '" + save + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Both are drawn four times enlarged, so 8 pixels become 32: the DDS frame covers x 8..39, the
    // reference x 48..79, both y 8..39. 16777215 is 0xFFFFFF, white, so there is no tint.
    const Lines draw = Add("d", "qv5.dds", "1") + Add("r", "ref.png", "1") +
                       Do("draw_sprite_ext", {"self.d", "0", "8", "8", "4", "4", "0", "16777215", "1"}) +
                       Do("draw_sprite_ext", {"self.r", "0", "48", "8", "4", "4", "0", "16777215", "1"});
    const DrawRun run = RunDrawGame(tmp, draw, "\"shot.png\"", "", {}, 2);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image shot;
    ASSERT_TRUE(ReadPng(save + "shot.png", &shot));
    int worst = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            // The centre of each 4 x 4 cell.
            const int px = x * 4 + 2, py = 8 + y * 4 + 2;
            const int d = ChannelDistance(shot.At(8 + px, py), shot.At(48 + px, py));
            worst = std::max(worst, d);
            // Some difference is allowed, since decoders may round the mixed alpha and colour
            // values differently from the integer divisions above.
            EXPECT_LE(d, 6) << x << "," << y << " got " << std::hex << shot.At(8 + px, py) << " reference "
                            << shot.At(48 + px, py) << " decoded " << ref[size_t(y) * 8 + x];
        }
    // Not the background: the frame was drawn.
    EXPECT_NE(shot.At(10, 10), shot.At(100, 90));
    // Puts the largest difference into the test report, so a drift shows even while it stays
    // within the limit.
    RecordProperty("worst", worst);
}

// One sprite of the game data (index 0) on a page of one colour.
const std::string kGameSprite =
    "\"texturePages\": [{\"rgba\": \"3060c0ff\", \"width\": 1, \"height\": 1}], \"texturePageEntries\": "
    "[{\"x\": 0, \"y\": 0, \"width\": 1, \"height\": 1, \"page\": 0}], \"sprites\": [{\"name\": \"sprQV\", "
    "\"layout\": \"zero\", \"entries\": [0], \"width\": 1, \"height\": 1}]";

TEST(SpriteBuiltins, AnswersChecksAndQuietDefaults)
{
    TempFolder tmp;
    MakeImages(tmp.Path() + "data/DrawTest/");
    // Index 0 belongs to the game's own sprite, so a is 1 and b is 2; the failed
    // sprite_create_from_surface takes no index, and d is 3. Mode 7 is ignored and mode 2 stays.
    // The box corners 10, 8, 2, 1 are put in order as left 2, top 1, right 10, bottom 8.
    const Lines draw =
        ShowV("sprite_exists", {"0"}) + ShowV("sprite_exists", {"5"}) + ShowV("sprite_exists", {"-1"}) +
        ShowV("sprite_get_name", {"99"}) + ShowV("sprite_get_number", {"99"}) + ShowV("sprite_get_width", {"99"}) +
        Add("a", "strip96.png", "3") + ShowV("sprite_delete", {"self.a"}) + ShowV("sprite_get_width", {"self.a"}) +
        ShowV("sprite_exists", {"self.a"}) +
        Add("b", "strip96.png", "3") + Do("sprite_set_bbox_mode", {"self.b", "2"}) +
        Do("sprite_set_bbox_mode", {"self.b", "7"}) + ShowV("sprite_get_bbox_mode", {"self.b"}) +
        // Box given the wrong way round, tolerance past a byte.
        Do("sprite_collision_mask", {"self.b", "0", "2", "10", "8", "2", "1", "0", "300"}) +
        ShowV("sprite_get_bbox_left", {"self.b"}) + ShowV("sprite_get_bbox_top", {"self.b"}) +
        ShowV("sprite_get_bbox_right", {"self.b"}) + ShowV("sprite_get_bbox_bottom", {"self.b"}) +
        Do("sprite_set_offset", {"self.b", "5", "6"}) + ShowV("sprite_get_xoffset", {"self.b"}) +
        ShowV("sprite_get_yoffset", {"self.b"}) + Do("sprite_set_speed", {"self.b", "12.5", "1"}) +
        ShowV("sprite_get_speed", {"self.b"}) + ShowV("sprite_get_speed_type", {"self.b"}) +
        Keep("c", "sprite_create_from_surface", {"-1", "0", "0", "0", "4", "0", "0", "0", "0"}) +
        ShowV("sprite_exists", {"self.c"}) + Do("sprite_save_strip", {"0", "\"qv.png\""}) +
        // A duplicate of a game-data sprite reads its frame back and can be merged into.
        Keep("d", "sprite_duplicate", {"0"}) + Do("sprite_merge", {"self.d", "self.b"}) + Sizes("self.d") +
        ShowV("sprite_get_name", {"self.d"}) +
        Do("sprite_assign", {"self.b", "self.d"}) + Sizes("self.b") + ShowV("sprite_get_name", {"self.b"}) +
        ShowV("sprite_set_nineslice", {"self.b", "-1"});
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1, "128, \"height\": 96", {}, kGameSprite);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // d holds its own frame and the three of b, 1 + 3 = 4, and keeps the 1 x 1 size of its source.
    // Assigning d to b copies the frame count and size, but b keeps its own name, __newsprite2.
    const std::vector<std::string> want = {
        "1", "0", "0", "<undefined>", "-1", "-1", "1", "-1", "0", "2", "2", "1", "10", "8", "5", "6", "12.50", "1",
        "0", "sprite_save_strip() failed - Missing bitmap data", "4", "1", "1", "__newsprite3", "4", "1", "1", "__newsprite2", "-1"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
}

// Instances whose collision sprite changes recompute their boxes.
TEST(SpriteBuiltins, OriginAndBoxChangesReachTheInstancesUsingTheSprite)
{
    TempFolder tmp;
    MakeImages(tmp.Path() + "data/DrawTest/");
    // The box is printed after each change without moving the instance or assigning its sprite
    // again, so a new value can only come from the change to the sprite.
    const Lines draw = Add("s", "strip96.png", "3") + CallV("sprite_get_name", {"self.s"}) + Lines{"popz.v"} +
                       Lines{"push.v self.s", "pop.v.v self.sprite_index", "push.v self.x", "call.i show_debug_message argc=1", "popz.v",
                             "push.v self.bbox_left", "call.i show_debug_message argc=1", "popz.v"} +
                       Do("sprite_set_offset", {"self.s", "10", "0"}) +
                       Lines{"push.v self.bbox_left", "call.i show_debug_message argc=1", "popz.v"} +
                       Do("sprite_set_bbox_mode", {"self.s", "2"}) + Do("sprite_set_bbox", {"self.s", "4", "0", "8", "8"}) +
                       Lines{"push.v self.bbox_left", "call.i show_debug_message argc=1", "popz.v"};
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // The instance's x is 0 and its left edge is x - origin + box left: 0 at first, 0 - 10 + 0 =
    // -10 with the origin at 10, then 0 - 10 + 4 = -6 with the box starting at column 4.
    const std::vector<std::string> want = {"0", "0", "-10", "-6"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
}

// Hostile arguments end quietly: sizes past any surface, frames out of
// range, names outside the save area, boxes far outside the sprite.
TEST(SpriteBuiltins, HostileArgumentsChangeNothingAndCrashNothing)
{
    TempFolder tmp;
    const std::string save = tmp.Path() + "data/DrawTest/";
    MakeImages(save);
    // The strip has frames 0 to 2, so -5 and 3 lie just outside or far below the range. The second
    // mask call is wider than the 32-pixel frame on both sides, and its tolerance is below zero.
    const Lines draw =
        Add("s", "strip96.png", "3") +
        Keep("c", "sprite_create_from_surface", {"-1", "0", "0", "70000", "70000", "0", "0", "0", "0"}) +
        Sizes("self.c") +
        Do("sprite_save", {"self.s", "-5", "\"neg.png\""}) + Do("sprite_save", {"self.s", "3", "\"past.png\""}) +
        Do("sprite_save_strip", {"self.s", "\"../up.png\""}) +
        Do("sprite_collision_mask", {"self.s", "1", "2", "-1000000000", "-1000000000", "1000000000", "1000000000", "2", "0"}) +
        Do("sprite_collision_mask", {"self.s", "1", "2", "-5", "-5", "100", "100", "0", "-7"}) +
        ShowV("sprite_get_bbox_right", {"self.s"}) +
        Do("sprite_merge", {"self.s", "self.s"}) + Do("sprite_merge", {"self.s", "self.s"}) + Sizes("self.s") +
        Do("sprite_set_alpha_from_sprite", {"self.s", "self.s"}) + ShowV("sprite_delete", {"self.s"}) +
        ShowV("sprite_delete", {"self.c"}) + ShowV("sprite_exists", {"self.s"});
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // The oversized surface request still yields a sprite, with no frames and a size of 1 x 1, and
    // deleting it answers 1. The right edge of the box is held at the last column, 32 - 1 = 31.
    // Merging s with itself twice doubles its frames each time: 3, 6, 12.
    const std::vector<std::string> want = {
        "0", "1", "1",
        "sprite_save() failed - no bitmap data available", "sprite_save() failed - no bitmap data available",
        "Error! not allowing file operation with filename '" + tmp.Path() + "data/up.png'.", "31", "12", "32", "32",
        "1", "1", "0"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
    // The message alone would not prove that nothing was written, so the disk is checked too.
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "data/up.png"));
}

// sprite_replace takes files from the save area and the game only: names
// leaving them are refused and the sprite stays as it was.
TEST(SpriteBuiltins, ReplaceRefusesNamesOutsideTheSaveArea)
{
    TempFolder tmp;
    const std::string save = tmp.Path() + "data/DrawTest/";
    MakeImages(save);
    // A readable image is placed at the forbidden path, so the refusal can only come from where
    // the file lies and not from its being missing or broken.
    std::filesystem::copy_file(save + "strip64.png", tmp.Path() + "data/up.png");
    // Had strip64.png been taken, the count would be 2, with the same 32 x 32 size as before; the
    // frame count of 3 is therefore what shows the sprite is untouched.
    const Lines draw = Add("a", "strip96.png", "3") +
                       ShowV("sprite_replace", {"self.a", "\"../up.png\"", "2", "0", "0", "0", "0"}) +
                       ShowV("sprite_replace", {"self.a", "\"/etc/passwd\"", "2", "0", "0", "0", "0"}) +
                       Sizes("self.a");
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // The answer is a ref of index 0 (not loaded), here the name of sprite 0.
    const std::vector<std::string> want = {
        "Error! not allowing file operation with filename '" + tmp.Path() + "data/up.png'.", "ref sprite __newsprite0",
        "Error! not allowing file operation with filename '/etc/passwd'.", "ref sprite __newsprite0", "3", "32",
        "32"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
}

TEST(SpriteBuiltins, ErrorsNameTheProblem)
{
    TempFolder tmp;
    MakeImages(tmp.Path() + "data/DrawTest/");
    // The call is the whole Draw script up to the expected error; the message is a piece of text
    // to be found somewhere in the output.
    struct Case {
        Lines call;
        const char* message;
    };
    // "max" in these messages is the number of slots, counting from the one sprite in the game
    // data. Adding a sprite makes it 2, and deleting that sprite does not lower it, so index 1 is
    // reported as requested 1, max 2. Sprite 0 serves as the target, or source, that was neither
    // duplicated nor loaded.
    const Case cases[] = {
        {Do("sprite_get_height", {"9"}), "sprite_get_height argument 1 invalid reference to (sprite) - requested 9 max is 1"},
        {Add("a", "strip96.png", "3") + Do("sprite_delete", {"self.a"}) + Do("sprite_get_height", {"self.a"}),
         "sprite_get_height argument 1 invalid reference to (sprite) - requested 1 max is 2"},
        {Add("a", "strip96.png", "3") + Do("sprite_merge", {"0", "self.a"}),
         "sprite_merge() requires the destination sprite to have been either duplicated or loaded dynamically"},
        {Do("sprite_merge", {"0", "7"}), "sprite_merge argument 2 invalid reference to (sprite) - requested 7 max is 1"},
        {Add("a", "strip96.png", "3") + Do("sprite_set_alpha_from_sprite", {"0", "self.a"}),
         "sprite_set_alpha_from_sprite() requires the destination sprite to have been duplicated"},
        {Do("sprite_get_nineslice", {"0", "1"}),
         "Invalid number of arguments to sprite_get_nineslice() - should be 1 argument"},
        {Add("a", "strip96.png", "3") + Do("sprite_add_from_surface", {"0", "-1", "0", "0", "4", "4", "0", "0"}),
         "sprite_add_from_surface() requires the destination sprite to have been duplicated"},
        {Add("a", "strip96.png", "3") + Do("sprite_set_alpha_from_sprite", {"self.a", "0"}),
         "sprite_set_alpha_from_sprite() requires the source sprite to have been duplicated"},
        {Add("a", "strip96.png", "3") + Do("sprite_collision_mask", {"self.a", "0", "0", "0", "0", "0", "0", "4", "0"}),
         "sprite_collision_mask: kind cannot be bboxkind_spine for bitmap sprites"},
        {Do("sprite_set_nineslice", {"0"}),
         "Invalid number of arguments passed to sprite_set_nineslice() - should be 2 arguments"},
    };
    // An error ends the game, so each case needs a run of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The marker is printed only if the script goes on past the failing call; its absence
        // below shows that the event stopped there.
        const DrawRun run = RunDrawGame(tmp, c.call + ShowV("show_debug_message", {"\"@after\""}), "", "", {}, 1,
                                        "128, \"height\": 96", {}, kGameSprite);
        EXPECT_EQ(run.result.exitCode, 1) << run.result.output;
        EXPECT_NE(run.result.output.find(c.message), std::string::npos) << run.result.output;
        EXPECT_EQ(run.result.output.find("@after"), std::string::npos) << run.result.output;
        // Checked separately because a sanitizer report also ends a process with status 1 by
        // default, so the exit code cannot tell the two apart.
        EXPECT_EQ(run.result.output.find("AddressSanitizer"), std::string::npos) << run.result.output;
    }
}

} // namespace
