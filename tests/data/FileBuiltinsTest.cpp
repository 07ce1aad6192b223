// Script files by id (text and binary), whole-file and directory builtins,
// file-name text, and CSV into a ds_grid (against Python's csv module).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "data/AsyncRequest.h"
#include "data/BufferAsync.h"
#include "data/BufferTable.h"
#include "data/ds/DsCore.h"
#include "data/ds/DsGrid.h"
#include "data/files/FileBuiltins.h"
#include "data/files/FileHandles.h"
#include "data/files/FileReads.h"
#include "data/files/Sandbox.h"
#include "data/files/Zip.h"
#include "data/files/ZipArchive.h"
#include "graphics/BufferGraphics.h"
#include "tests/TempFolder.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

namespace fs = std::filesystem;

namespace {

// Kept in a function because the stdout sink set in SetUp is a lambda without captures and can
// reach only static state. The text is shared by the tests in one process, so SetUp empties it
// before each of them.
std::string& Log()
{
    static std::string s;
    return s;
}
// Messages in the order they were raised. Tests compare the whole list, so an extra error fails
// them just as a missing one does; a test that is done with earlier messages clears the list
// itself.
std::vector<std::string>& Errors()
{
    static std::vector<std::string> e;
    return e;
}

// Each test gets a fresh root with three sibling folders: save (where changes may land), game
// (shipped files) and outside (must stay untouched). Builtins are called by name through Call, and
// their effects are read from the return value, Errors(), Log() and the disk.
class FileBuiltins : public ::testing::Test {
protected:
    TempFolder root{"qv_filebuiltins"};
    std::string save, game, outside, oldCwd;
    // The folders must exist before the working directory moves into game, since fs::current_path
    // throws on a missing one. The sandbox is filled in before the file functions are initialised,
    // and the old logs are cleared before the hooks that write to them go in.
    void SetUp() override
    {
        save = root.Path() + "save/";
        game = root.Path() + "game/";
        outside = root.Path() + "outside/";
        for (const std::string& d : {save, game, outside}) fs::create_directories(d);
        oldCwd = fs::current_path();
        fs::current_path(game);
        g_Sandbox = SandboxState{};
        g_Sandbox.saveArea = save;
        g_Sandbox.gameDirectory = game;
        Function_FreeAll();
        InitFileFunctions();
        Buffer_InstallGraphicsHooks();
        Errors().clear();
        Log().clear();
        // The message is copied into a std::string, so the list does not depend on how long the
        // report lives. Tests carry on after an error and look at the list later.
        VM_SetErrorThrowHook([](const VMErrorReport& r) { Errors().emplace_back(r.message); }, [] { return true; });
        g_VariableNameTablesExist = true;
        Output::SetCaptureEnabled(false);
        // Appends by length, so the text handed over needs no terminator. Output arrives in pieces
        // and is searched as one string.
        Output::SetStdoutSink([](const char* t, size_t n) { Log().append(t, n); });
    }
    // Undoes what SetUp put into global state. Kept results are freed first, while the tables are
    // still as the test left them, and the working directory is restored before the root member is
    // destroyed.
    void TearDown() override
    {
        for (RValue& r : m_results) RValue_Free(&r);
        m_results.clear();
        FileTables_ResetForTests();
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        Output::SetStdoutSink(nullptr);
        Function_FreeAll();
        fs::current_path(oldCwd);
        g_Sandbox = SandboxState{};
    }
    // Results handed out by Call, held until TearDown so that their strings and objects outlive
    // the test body. A test must not free a value it got from Call, or it would be freed twice.
    std::vector<RValue> m_results;
    // Takes over the arguments: each one is freed after the builtin returns, so a string made by S
    // serves for one call. The result starts as undefined, which is what a builtin that sets
    // nothing hands back.
    RValue Call(const char* name, std::vector<RValue> args)
    {
        RValue result;
        RValue_SetUndefined(&result);
        vmtest::CallBuiltin(result, name, args);
        for (RValue& a : args) RValue_Free(&a);
        m_results.push_back(result);
        return result;
    }
    // Reads the number field without looking at the kind, so the value means something just for
    // builtins that return a real. Elsewhere it is a short way to make a call whose result is
    // ignored.
    double N(const char* name, std::vector<RValue> args) { return Call(name, std::move(args)).real; }
    // A result that is no string becomes "?", so a test expecting "" still fails when the builtin
    // returned a number or undefined.
    std::string T(const char* name, std::vector<RValue> args)
    {
        const RValue r = Call(name, std::move(args));
        return RValue_GetKind(&r) == VALUE_STRING ? RValue_StringText(&r) : "?";
    }
    // The value is made undefined first so that RValue_SetString does not meet uninitialised
    // memory. The text goes through c_str(), so it would end at the first zero byte.
    static RValue S(const std::string& s)
    {
        RValue v;
        RValue_SetUndefined(&v);
        RValue_SetString(&v, s.c_str());
        return v;
    }
    static RValue R(double d) { return RValue_MakeReal(d); }
    // A file that cannot be opened reads as "", the same as an empty one. Tests that need to tell
    // the two apart use fs::exists; binary mode keeps CR LF as stored.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Makes the parent folders first. The stream is a temporary, so it is flushed and closed at
    // the end of the statement and the next builtin sees the full file.
    static void Write(const std::string& path, const std::string& text)
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Runs the same initialisation as SetUp, so files a test left open do not hold their ids into
    // the next one.
    void FileTables_ResetForTests() { InitFileFunctions(); }
};

TEST_F(FileBuiltins, ThirtyOneIdsPerTableAndSlotReuse)
{
    for (int i = 1; i <= 31; ++i) EXPECT_EQ(N("file_text_open_from_string", {S("x")}), i);
    // Ids 1 to 31 are taken by the loop, so the 32nd open has no slot: it returns -1 and raises
    // one error.
    EXPECT_EQ(N("file_text_open_from_string", {S("x")}), -1);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Cannot open another file (maximum exceeded)."});
    EXPECT_EQ(N("file_bin_open", {S("b.bin"), R(1)}), 1) << "the binary table numbers on its own";
    EXPECT_EQ(N("file_text_close", {R(5)}), 0) << "a string file writes nothing back";
    // Slot 5 is the one free text slot at this point, so the new file must get that number back.
    EXPECT_EQ(N("file_text_open_from_string", {S("x")}), 5);
    EXPECT_EQ(N("file_text_close", {R(5)}), 0);
    EXPECT_EQ(N("file_text_close", {R(5)}), 0) << "free slot in range: no error";
    Errors().clear();
    // One call for each message below, in the same order. Text id 32 is past the last slot, binary
    // id 7 was never opened, and text id 2 is still open but came from a string, so it can be read
    // and not written.
    N("file_text_close", {R(32)});
    N("file_bin_close", {R(7)});
    N("file_text_read_string", {R(9999)});
    N("file_text_write_string", {R(2), S("x")});
    EXPECT_EQ(Errors(), (std::vector<std::string>{"Trying to close text file that has not been opened.",
                                                  "Trying to close unopened file.", "File is not opened for reading.",
                                                  "File not opened for writing."}));
}

TEST_F(FileBuiltins, TextReadingRules)
{
    Write(game + "t.txt", "ab\r\ncd");
    const double f = N("file_text_open_read", {S("t.txt")});
    ASSERT_GE(f, 1);
    // Reading a string stops before the line end and leaves it unread; that is why eoln is true
    // next and readln returns just "\r\n". After "cd" nothing is left, so eof is true and another
    // readln gives "".
    EXPECT_EQ(T("file_text_read_string", {R(f)}), "ab");
    EXPECT_EQ(N("file_text_eoln", {R(f)}), 1);
    EXPECT_EQ(T("file_text_readln", {R(f)}), "\r\n");
    EXPECT_EQ(T("file_text_read_string", {R(f)}), "cd");
    EXPECT_EQ(N("file_text_eof", {R(f)}), 1);
    EXPECT_EQ(T("file_text_readln", {R(f)}), "");
    N("file_text_close", {R(f)});

    // The escape \xBF ends before 'h' because h is no hex digit, so the file holds three mark
    // bytes and "hi". Opening a file skips the mark.
    Write(game + "bom.txt", "\xEF\xBB\xBFhi");
    const double b = N("file_text_open_read", {S("bom.txt")});
    EXPECT_EQ(T("file_text_read_string", {R(b)}), "hi");
    const double s = N("file_text_open_from_string", {S("\xEF\xBB\xBFhi")});
    EXPECT_EQ(T("file_text_read_string", {R(s)}), "\xEF\xBB\xBFhi") << "strings keep their mark";

    // Reading a real skips the two spaces, takes 12.5 and stops at 'a', so the next string read
    // gives "abc". The readln is needed to step over the line end before the second number is
    // tried.
    const double r = N("file_text_open_from_string", {S("  12.5abc\n   x")});
    EXPECT_EQ(N("file_text_read_real", {R(r)}), 12.5);
    EXPECT_EQ(T("file_text_read_string", {R(r)}), "abc");
    T("file_text_readln", {R(r)});
    EXPECT_EQ(N("file_text_read_real", {R(r)}), 0);
    EXPECT_EQ(T("file_text_read_string", {R(r)}), "x") << "no number: the position stays after the spaces";
    // The save area shadows the game directory.
    Write(save + "t.txt", "saved");
    // Both folders now hold t.txt, with different text, so the string read shows which one was
    // opened.
    const double sh = N("file_text_open_read", {S("t.txt")});
    EXPECT_EQ(T("file_text_read_string", {R(sh)}), "saved");
    EXPECT_EQ(N("file_text_open_read", {S("missing.txt")}), -1);
    EXPECT_NE(Log().find("ERROR!!! :: Failed to open file: missing.txt\n"), std::string::npos) << Log();
}

TEST_F(FileBuiltins, TextWritingStoresCrLfAndCLocaleNumbers)
{
    const double f = N("file_text_open_write", {S("out/a.txt")});
    // A bare \n is stored as \r\n, while the "\r\n" written below stays as it is and does not
    // become \r\r\n. Each real is followed by one space, which gives "0.5 1e+20 " at the end of
    // the expected text.
    N("file_text_write_string", {R(f), S("one\ntwo")});
    N("file_text_writeln", {R(f)});
    N("file_text_write_string", {R(f), S("kept\r\n")});
    N("file_text_write_real", {R(f), R(0.5)});
    N("file_text_write_real", {R(f), R(1e20)});
    EXPECT_FALSE(fs::exists(save + "out/a.txt")) << "nothing reaches the disk before the close";
    EXPECT_EQ(N("file_text_close", {R(f)}), 1);
    EXPECT_EQ(Read(save + "out/a.txt"), "one\r\ntwo\r\nkept\r\n0.5 1e+20 ");
    // Appending to a file shipped with the game continues a save-area copy.
    Write(game + "log.txt", "start");
    const double a = N("file_text_open_append", {S("log.txt")});
    // The copy into the save area is made by the open itself: it is there with "start" before
    // anything is written. The shipped file keeps its text after the close as well.
    EXPECT_EQ(Read(save + "log.txt"), "start");
    N("file_text_write_string", {R(a), S("+more")});
    EXPECT_EQ(N("file_text_close", {R(a)}), 1);
    EXPECT_EQ(Read(save + "log.txt"), "start+more");
    EXPECT_EQ(Read(game + "log.txt"), "start");
    // A refused name opens, and its close reports the lost write.
    const double refused = N("file_text_open_write", {S("../outside/x.txt")});
    EXPECT_GE(refused, 1);
    EXPECT_EQ(N("file_text_close", {R(refused)}), 0);
    EXPECT_FALSE(fs::exists(outside + "x.txt"));
    EXPECT_NE(Log().find("Error! not allowing file operation with filename '" + outside + "x.txt'.\n"),
              std::string::npos);
}

TEST_F(FileBuiltins, BinaryFiles)
{
    EXPECT_EQ(N("file_bin_open", {S("none.bin"), R(0)}), -1);
    EXPECT_NE(Log().find("Error opening binary file none.bin\n"), std::string::npos);
    // Mode 1 makes the missing folders when the file is opened, but the file itself appears on
    // disk at the close, as with text files.
    const double w = N("file_bin_open", {S("deep/er/b.bin"), R(1)});
    EXPECT_TRUE(fs::is_directory(save + "deep/er"));
    EXPECT_FALSE(fs::exists(save + "deep/er/b.bin"));
    // Only the low eight bits are stored: 0x1FF ends up as 0xFF, the third byte read back below.
    for (int v : {1, 2, 0x1FF}) N("file_bin_write_byte", {R(w), R(v)});
    EXPECT_EQ(N("file_bin_close", {R(w)}), 1);
    EXPECT_EQ(Read(save + "deep/er/b.bin"), std::string("\x01\x02\xFF", 3));
    const double r = N("file_bin_open", {S("deep/er/b.bin"), R(0)});
    // Positions count from 0, so seeking to 1 makes the next read return the second byte, 2.
    N("file_bin_seek", {R(r), R(1)});
    EXPECT_EQ(N("file_bin_size", {R(r)}), 3);
    EXPECT_EQ(N("file_bin_position", {R(r)}), 1);
    EXPECT_EQ(N("file_bin_read_byte", {R(r)}), 2);
    N("file_bin_write_byte", {R(r), R(9)});
    EXPECT_TRUE(Errors().empty()) << "writing to a read-only id is ignored";
    // Position 10 is past the three bytes of the file. The seek raises nothing; the error comes
    // from the read that follows.
    N("file_bin_seek", {R(r), R(10)});
    N("file_bin_read_byte", {R(r)});
    EXPECT_EQ(Errors(), std::vector<std::string>{"Error reading byte."});
    EXPECT_EQ(N("file_bin_close", {R(r)}), 0);
    // Mode 2 reads and writes back; rewrite starts the file over.
    const double rw = N("file_bin_open", {S("deep/er/b.bin"), R(2)});
    // The read moves the position from 0 to 1, so the write replaces the second byte: 01 02 FF
    // becomes 01 07 FF and the last byte survives.
    EXPECT_EQ(N("file_bin_read_byte", {R(rw)}), 1);
    N("file_bin_write_byte", {R(rw), R(7)});
    EXPECT_EQ(N("file_bin_close", {R(rw)}), 1);
    EXPECT_EQ(Read(save + "deep/er/b.bin"), std::string("\x01\x07\xFF", 3));
    const double again = N("file_bin_open", {S("deep/er/b.bin"), R(2)});
    // After the rewrite the size is 0, so the single byte 65 is the whole new content. The id is
    // left open on purpose, for File_CloseAll to write back.
    N("file_bin_rewrite", {R(again)});
    EXPECT_EQ(N("file_bin_size", {R(again)}), 0);
    N("file_bin_write_byte", {R(again), R(65)});
    File_CloseAll();
    EXPECT_EQ(Read(save + "deep/er/b.bin"), "A") << "binary files open at exit are written back";
}

TEST_F(FileBuiltins, WholeFilesAndDirectories)
{
    Write(game + "shipped.txt", "s");
    EXPECT_EQ(N("file_exists", {S("shipped.txt")}), 1);
    EXPECT_EQ(N("file_delete", {S("shipped.txt")}), 0);
    EXPECT_TRUE(fs::exists(game + "shipped.txt")) << "the game directory is never changed";
    // Here 0 means the copy was made and -1 that the source could not be opened, unlike delete and
    // rename, where 1 is success and 0 failure.
    EXPECT_EQ(N("file_copy", {S("shipped.txt"), S("c/copy.txt")}), 0);
    EXPECT_EQ(Read(save + "c/copy.txt"), "s");
    EXPECT_EQ(N("file_copy", {S("nothing.txt"), S("x.txt")}), -1);
    EXPECT_NE(Log().find("Unable to open source file nothing.txt\n"), std::string::npos);
    EXPECT_EQ(N("file_rename", {S("c/copy.txt"), S("c/moved.txt")}), 1);
    EXPECT_TRUE(fs::exists(save + "c/moved.txt"));
    EXPECT_EQ(N("file_delete", {S("c/moved.txt")}), 1);
    EXPECT_EQ(N("file_exists", {S("c/moved.txt")}), 0);
    EXPECT_EQ(N("directory_exists", {S("c")}), 1);
    EXPECT_EQ(N("directory_create", {S("d/e/f")}), 1);
    EXPECT_TRUE(fs::is_directory(save + "d/e/f"));
    Write(save + "d/e/f/in.txt", "x");
    // Removes the folder with everything below it, including the file just written three levels
    // down.
    N("directory_destroy", {S("d")});
    EXPECT_FALSE(fs::exists(save + "d"));
    EXPECT_EQ(N("directory_create", {S("../outside/made")}), 0);
    EXPECT_FALSE(fs::exists(outside + "made"));

    // Find: save-area names first, each name once, folders only when asked.
    Write(save + "f/a.sav", "");
    Write(save + "f/b.sav", "");
    Write(game + "f/a.sav", "");
    Write(game + "f/c.sav", "");
    fs::create_directories(save + "f/dir.sav");
    // The mask matches a.sav in both folders and also the folder dir.sav. A name reported twice
    // would make a fourth entry, and attribute 0 must keep the folder out. Names are sorted before
    // comparing because their order is not part of what is checked.
    std::vector<std::string> names{T("file_find_first", {S("f/*.sav"), R(0)})};
    for (std::string n; !(n = T("file_find_next", {})).empty();) names.push_back(n);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.sav", "b.sav", "c.sav"}));
    EXPECT_EQ(T("file_find_next", {}), "");
    N("file_find_close", {});
    EXPECT_EQ(T("file_find_next", {}), "");
    int folders = 0;
    // With attribute 16 folders are reported too. Counting instead of stopping at the first hit
    // also catches dir.sav being listed twice.
    for (std::string n = T("file_find_first", {S("f/*"), R(16)}); !n.empty(); n = T("file_find_next", {}))
        folders += n == "dir.sav";
    EXPECT_EQ(folders, 1);
    EXPECT_EQ(N("file_attributes", {S("f/dir.sav"), R(0xFF)}), 16);
    // Read-only asked for: only read-only files.
    fs::permissions(save + "f/b.sav", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Attribute 1 narrows the search to read-only files, so a.sav and c.sav drop out and the
    // second call is already at the end.
    EXPECT_EQ(T("file_find_first", {S("f/*.sav"), R(1)}), "b.sav");
    EXPECT_EQ(T("file_find_next", {}), "");
    // 33 is 32 + 1, where the 1 is the same read-only bit that the search above asked for.
    EXPECT_EQ(N("file_attributes", {S("f/b.sav"), R(0xFF)}), 33);
}

// Links planted in the save area never carry a change outside it.
TEST_F(FileBuiltins, LinksInTheSaveAreaAreNotFollowed)
{
    Write(outside + "sub/victim.txt", "keep");
    // The link sits inside the save area, so link/sub/victim.txt looks like a save-area path by
    // its text alone. Each changing builtin is tried through it, and the victim must keep its
    // text.
    ASSERT_EQ(symlink(outside.c_str(), (save + "link").c_str()), 0);
    N("directory_destroy", {S("link/sub")});
    N("directory_destroy", {S("link")});
    EXPECT_EQ(N("file_delete", {S("link/sub/victim.txt")}), 0);
    EXPECT_EQ(N("file_rename", {S("link/sub/victim.txt"), S("stolen.txt")}), 0);
    EXPECT_EQ(N("directory_create", {S("link/new")}), 0);
    const double f = N("file_text_open_write", {S("link/sub/victim.txt")});
    N("file_text_write_string", {R(f), S("changed")});
    // As with other refused names, the open and the write go through without effect and the close
    // returns 0 for the lost data.
    EXPECT_EQ(N("file_text_close", {R(f)}), 0);
    EXPECT_EQ(Read(outside + "sub/victim.txt"), "keep");
    EXPECT_FALSE(fs::exists(outside + "new"));
    EXPECT_FALSE(fs::exists(save + "stolen.txt"));

    // A link as the last name: deleting, renaming onto it or making a
    // folder there is refused and the link stays; a tree holding links is
    // removed with the links themselves, never what they name.
    Write(save + "mine.txt", "m");
    ASSERT_EQ(symlink((outside + "sub/victim.txt").c_str(), (save + "leaf").c_str()), 0);
    EXPECT_EQ(N("file_delete", {S("leaf")}), 0);
    EXPECT_EQ(N("file_rename", {S("mine.txt"), S("leaf")}), 0);
    // The other direction: here the link is the source, so the rename would move the link itself.
    // The is_symlink check below does not follow the link, so it shows the link is still in place.
    EXPECT_EQ(N("file_rename", {S("leaf"), S("moved")}), 0);
    EXPECT_EQ(N("directory_create", {S("leaf")}), 0);
    EXPECT_TRUE(fs::is_symlink(save + "leaf"));
    EXPECT_EQ(Read(save + "mine.txt"), "m");
    fs::create_directories(save + "tree/a/b");
    Write(save + "tree/a/b/f.txt", "f");
    // One link names a folder and one a file, at different depths. The tree must go completely,
    // while the victim both of them lead to keeps its text.
    ASSERT_EQ(symlink(outside.c_str(), (save + "tree/a/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "sub/victim.txt").c_str(), (save + "tree/a/b/file").c_str()), 0);
    N("directory_destroy", {S("tree")});
    EXPECT_FALSE(fs::exists(save + "tree"));
    EXPECT_EQ(Read(outside + "sub/victim.txt"), "keep");
    EXPECT_NE(Log().find("Error! not allowing file operation with filename '" + save + "leaf'.\n"), std::string::npos)
        << Log();
}

// Hostile names for the changing builtins: nothing outside the save area
// changes, nothing crashes; a tree deeper than the walk's limit is left
// (the call fails) instead of recursing without end.
TEST_F(FileBuiltins, ChangesSurviveHostileNames)
{
    Write(outside + "keep.txt", "k");
    // Longer than the 255 bytes Linux allows for one file name, so the system calls themselves
    // fail on it. The messages below cut it to 40 characters.
    const std::string longName(5000, 'x');
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("/"),
                                    std::string("a/../../outside/keep.txt"), std::string("../outside"), longName,
                                    save, save + "../outside/keep.txt"}) {
        EXPECT_EQ(N("file_delete", {S(name)}), 0) << name.substr(0, 40);
        EXPECT_EQ(N("file_rename", {S(name), S("r.txt")}), 0) << name.substr(0, 40);
        // Results of these two calls are not compared, since a name such as "." may well allow a
        // folder below it. What counts is the state of the disk after the loop: keep.txt
        // unchanged, no outside/made, and the save folder still there.
        N("directory_create", {S(name + "/made")});
        N("directory_destroy", {S(name)});
    }
    EXPECT_EQ(Read(outside + "keep.txt"), "k");
    EXPECT_FALSE(fs::exists(outside + "made"));
    EXPECT_TRUE(fs::is_directory(save));
    // 300 levels of "/d" add 600 bytes to the 4 of "deep", far below the usual path length limit,
    // so it is the depth and not the length that stops the walk.
    std::string deep = "deep";
    for (int i = 0; i < 300; ++i) deep += "/d";
    fs::create_directories(save + deep);
    Write(save + "deep/a.txt", "a");
    Write(save + "deep/e.txt", "e");
    N("directory_destroy", {S("deep")});
    EXPECT_TRUE(fs::exists(save + "deep")) << "deeper than the limit: left";
    // Entries go in name order and the first one left ends the walk: a.txt
    // before the too-deep d goes, e.txt after it stays.
    EXPECT_FALSE(fs::exists(save + "deep/a.txt"));
    EXPECT_TRUE(fs::exists(save + "deep/e.txt"));
    EXPECT_EQ(Read(outside + "keep.txt"), "k");
}

TEST_F(FileBuiltins, FileNameText)
{
    // One row per call: the builtin, its arguments and the expected text. In the
    // filename_change_ext rows the old extension goes together with its dot and the new text is
    // joined as given ("a.txt" with "png" gives "apng"); a name with no extension gets a dot if
    // the new one lacks it.
    struct Case {
        const char* fn;
        std::vector<std::string> args;
        const char* want;
    } cases[] = {
        {"filename_name", {"a/b\\c.txt"}, "c.txt"},
        {"filename_name", {"plain"}, "plain"},
        {"filename_path", {"dir/x.txt"}, "dir/"},
        {"filename_path", {""}, ""},
        {"filename_path", {"nowhere.txt"}, ""},
        {"filename_dir", {"dir/x.txt"}, "dir"},
        {"filename_dir", {"/x"}, ""},
        {"filename_drive", {"C:\\games\\x"}, "C:"},
        {"filename_drive", {"/games/x"}, ""},
        {"filename_ext", {"archive.tar.gz"}, ".gz"},
        {"filename_ext", {"noext"}, ""},
        {"filename_change_ext", {"a.txt", ".png"}, "a.png"},
        {"filename_change_ext", {"a.txt", "png"}, "apng"},
        {"filename_change_ext", {"a.txt", ""}, "a"},
        {"filename_change_ext", {"readme", "md"}, "readme.md"},
        {"filename_change_ext", {"readme", ".md"}, "readme.md"},
    };
    for (const Case& c : cases) {
        std::vector<RValue> args;
        for (const std::string& a : c.args) args.push_back(S(a));
        // The vector is passed by copy, and Call frees the values through that copy, so the loop
        // must not free args again.
        EXPECT_EQ(T(c.fn, args), c.want) << c.fn << " " << c.args[0];
    }
    Write(save + "found.txt", "");
    // A bare name that exists is answered with the full folder it was found in, while
    // "nowhere.txt" in the table gives "". The dir form is the same text without the final slash.
    EXPECT_EQ(T("filename_path", {S("found.txt")}), save);
    EXPECT_EQ(T("filename_dir", {S("found.txt")}), save.substr(0, save.size() - 1));
    N("filename_path", {R(1)});
    N("filename_dir", {R(1)});
    EXPECT_EQ(Errors(), (std::vector<std::string>{"null string passed to filename_path",
                                                  "null string passed to filename_dir"}));
    // The value holds an '=' of its own, so a lookup that split the entry at the wrong place would
    // return a shorter text.
    setenv("QV_FILE_TEST_VAR", "v=1", 1);
    EXPECT_EQ(T("environment_get_variable", {S("QV_FILE_TEST_VAR")}), "v=1");
    EXPECT_EQ(T("environment_get_variable", {S("QV_FILE_TEST_UNSET_VAR")}), "");
    // Static because the lambda below has no captures and hands out a pointer to the words after
    // it returns.
    static const char* const words[] = {"qvrunner", "-game", "x.win"};
    g_FileCommandLine = [](int32_t* n) {
        *n = 3;
        return words;
    };
    EXPECT_EQ(N("parameter_count", {}), 3);
    // Indices run from 0, so 2 is the last of three words. 3 and -1 are out of range on either
    // side and give "" without an error.
    EXPECT_EQ(T("parameter_string", {R(2)}), "x.win");
    EXPECT_EQ(T("parameter_string", {R(3)}), "");
    EXPECT_EQ(T("parameter_string", {R(-1)}), "");
    // TearDown does not reset this hook, so it is cleared here to keep it from later tests.
    g_FileCommandLine = nullptr;
}

// The grid against Python's csv module on texts where the two grammars
// agree (quoted commas, doubled quotes, quoted line ends, CR LF, a BOM).
TEST_F(FileBuiltins, CsvMatchesPythonCsv)
{
    const std::vector<std::string> texts = {
        "a,b,c\r\n1,\"x, y\",3\r\n",
        "h1,h2\n\"say \"\"hi\"\"\",\"two\nlines\"\nlast,row",
        "\xEF\xBB\xBFk,v\r\nname,\"q\"\"\"\r\n",
        "one\n\n\ntwo\r\n\r\nthree",
        "x,y,z\n1,2,3,4,5\n9\n",
    };
    for (size_t t = 0; t < texts.size(); ++t) {
        const std::string name = "csv" + std::to_string(t) + ".csv";
        Write(save + name, texts[t]);
        const std::string script = root.Path() + "dump.py";
        // The script prints one row per line, with fields joined by 0x1F and line ends inside a
        // field written as \n and \r, so a row stays on one line. Blank rows are dropped and
        // utf-8-sig removes the mark, which matches what load_csv is expected to do.
        std::ofstream(script) << "import csv,sys\n"
                                 "for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8-sig')):\n"
                                 "    if row: print('\\x1f'.join(row).replace('\\n','\\\\n').replace('\\r','\\\\r'))\n";
        FILE* p = popen(("python3 " + script + " " + save + name).c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::vector<std::vector<std::string>> rows;
        // A row longer than 4095 bytes would be split in two here; the texts above stay far below
        // that.
        for (char line[4096]; fgets(line, sizeof line, p);) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            std::vector<std::string> fields;
            // Cuts the line at each 0x1F and turns the escapes back into real line ends. The last
            // field has no separator after it, so it is stored before the loop breaks, and an
            // empty last field is kept.
            for (size_t start = 0;;) {
                const size_t cut = l.find('\x1f', start);
                std::string f = l.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
                for (size_t at; (at = f.find("\\n")) != std::string::npos;) f.replace(at, 2, "\n");
                for (size_t at; (at = f.find("\\r")) != std::string::npos;) f.replace(at, 2, "\r");
                fields.push_back(f);
                if (cut == std::string::npos) break;
                start = cut + 1;
            }
            rows.push_back(fields);
        }
        // A script that failed would leave rows short or empty, so its exit status is checked
        // before rows[0] is used.
        ASSERT_EQ(pclose(p), 0);
        const RValue grid = Call("load_csv", {S(name)});
        // The grid comes back as a reference whose low 32 bits are its index. An empty file gives
        // -1 in the same bits, as checked after the loop.
        const int32_t index = int32_t(grid.v64 & 0xFFFFFFFF);
        CDS_Grid* g = DsGrid_Get(index);
        ASSERT_NE(g, nullptr) << texts[t];
        ASSERT_EQ(g->height, int32_t(rows.size())) << texts[t];
        ASSERT_EQ(g->width, int32_t(rows[0].size())) << texts[t];
        // Width comes from the first row. In the last text it is 3, so fields 4 and 5 of the
        // second row have no cell, and the row "9" is compared in its first cell alone. Both
        // bounds are needed for that.
        for (size_t y = 0; y < rows.size(); ++y)
            for (size_t x = 0; x < rows[y].size() && x < size_t(g->width); ++x) {
                const RValue* cell = g->Cell(int32_t(x), int32_t(y));
                ASSERT_EQ(RValue_GetKind(cell), VALUE_STRING) << texts[t] << " " << x << "," << y;
                EXPECT_EQ(RValue_StringText(cell), rows[y][x]) << texts[t] << " " << x << "," << y;
            }
        DS_DestroySlot(DS_TYPE_GRID, index);
    }
    Write(save + "empty.csv", "");
    const RValue none = Call("load_csv", {S("empty.csv")});
    EXPECT_EQ(int32_t(none.v64 & 0xFFFFFFFF), -1);
    Call("load_csv", {R(3)});
    EXPECT_EQ(Errors(), std::vector<std::string>{"load_csv - parameter should be a filename"});
}

// The archive builder's argument and state errors, in the order it checks
// them; a save in progress refuses a second save and new entries.
TEST_F(FileBuiltins, ZipBuilderErrors)
{
    const RValue zip = Call("zip_create", {});
    ASSERT_EQ(RValue_GetKind(&zip), VALUE_OBJECT);
    const RValue empty = Call("zip_create", {});
    EXPECT_EQ(N("zip_save", {empty, S("none.zip")}), -1) << "no entries: no save, no event";
    EXPECT_TRUE(Errors().empty());
    // Each call makes one mistake and has the arguments before it right, so every message belongs
    // to a single check. The list below must match call for call.
    N("zip_add_file", {zip, S("a")});
    N("zip_add_file", {R(1), S("a"), S("b")});
    N("zip_add_file", {zip, R(1), S("b")});
    N("zip_add_file", {zip, S("a"), R(2)});
    N("zip_save", {zip});
    N("zip_save", {R(1), S("x.zip")});
    N("zip_save", {zip, R(3)});
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "zip_add_file() - wrong number of arguments passed to function",
                            "zip_add_file() - first argument should be zip file object",
                            "zip_add_file() - second argument should be path to destination location in zip file",
                            "zip_add_file() - third argument should be path to source file",
                            "zip_save() - wrong number of arguments passed to function",
                            "zip_save() - first argument should be zip file object",
                            "zip_save() - second argument should be output path"}));
    Errors().clear();
    Write(save + "src.txt", "x");
    EXPECT_EQ(N("zip_add_file", {zip, S("in/src.txt"), S("src.txt")}), 0);
    EXPECT_GE(N("zip_save", {zip, S("out.zip")}), 0);
    // The load queued by the first save has not run, so the archive still counts as being saved;
    // both this call and the new entry are refused.
    EXPECT_EQ(N("zip_save", {zip, S("out.zip")}), -1);
    EXPECT_EQ(N("zip_add_file", {zip, S("more.txt"), S("src.txt")}), -1);
    g_BufferGroupOpen = true;
    // The archive without entries would return -1 silently outside a group. The message it raises
    // here shows that the open group is checked before the entries are.
    EXPECT_EQ(N("zip_save", {empty, S("x.zip")}), -1);
    EXPECT_EQ(N("zip_unzip_async", {S("x.zip"), S("d")}), -1);
    // SetUp does not reset this flag, so it must be cleared here or later saves would be refused.
    g_BufferGroupOpen = false;
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{
                  "zip_save() - can't trigger save as a save of the specified zip file is currently in progress",
                  "zip_add_file() - can't add new file as specified zip file is currently being saved",
                  "zip_save() not supported within buffer_async_group_begin()/buffer_async_group_end() block",
                  "zip_unzip_async() not supported within buffer_async_group_begin()/buffer_async_group_end() block"}));
    // The queued loads never run here: drop them and the buffers they held.
    AsyncRequests_Shutdown();
    Zip_Reset();
    Buffer_DeleteAll();
}

// Walks the list of queued requests from its head. Tests use the length to tell a call that queued
// work from one that failed before doing so.
int32_t PendingRequests()
{
    int32_t n = 0;
    for (AsyncRequest* r = g_AsyncRequests; r != nullptr; r = r->next) ++n;
    return n;
}

// A buffer the work cannot make is reported by its index: the unzip starts
// nothing; a save goes on with the entries that have one.
TEST_F(FileBuiltins, ZipWorkReportsABufferItCannotMake)
{
    Write(save + "src.txt", "x");
    // Makes the next buffer creation fail, and just that one. Since the unzip needs its buffer
    // before anything else, no request may be queued.
    BufferTable_FailSlotsForTests(1);
    EXPECT_EQ(N("zip_unzip_async", {S("x.zip"), S("d")}), -1);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Illegal Buffer Index -1"});
    EXPECT_EQ(PendingRequests(), 0);
    Errors().clear();
    const RValue zip = Call("zip_create", {});
    N("zip_add_file", {zip, S("a.txt"), S("src.txt")});
    N("zip_add_file", {zip, S("b.txt"), S("src.txt")});
    // The failure hits the load of a.txt. The error is raised for it, and b.txt still gets a
    // buffer, which leaves one pending request whose id the save returns.
    BufferTable_FailSlotsForTests(1);
    EXPECT_GE(N("zip_save", {zip, S("out.zip")}), 0) << "the second entry's load is the save's request";
    EXPECT_EQ(Errors(), std::vector<std::string>{"Illegal Buffer Index -1"});
    EXPECT_EQ(PendingRequests(), 1);
    BufferTable_FailSlotsForTests(0);
    AsyncRequests_Shutdown();
    Zip_Reset();
    Buffer_DeleteAll();
}

// Random text of the bytes the grammar cares about: every grid made has the
// first row's width and string cells only where a field was read.
TEST_F(FileBuiltins, CsvSurvivesHostileText)
{
    // A brace list adds no terminator, so sizeof is exactly the ten choices, and the zero byte
    // among them is a deliberate one.
    const char alphabet[] = {',', '"', '\r', '\n', 'a', '\xEF', '\xBB', '\xBF', '\0', ' '};
    // A fixed seed gives the same 3000 texts on each run, so a failure can be repeated. The upper
    // bits of each step are used: the first draw picks a length from 0 to 119, the others pick
    // bytes.
    uint32_t seed = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int n = int((seed = seed * 1103515245u + 12345u) >> 16) % 120;
        for (int i = 0; i < n; ++i) text += alphabet[((seed = seed * 1103515245u + 12345u) >> 16) % sizeof alphabet];
        // The length is passed beside the pointer because the text may hold zero bytes. A negative
        // result means no grid was made, as for an empty text, and there is nothing to check or
        // destroy.
        const int32_t grid = CSV_Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        if (grid < 0) continue;
        CDS_Grid* g = DsGrid_Get(grid);
        ASSERT_NE(g, nullptr);
        ASSERT_GE(g->width, 1);
        ASSERT_GE(g->height, 1);
        for (int32_t y = 0; y < g->height; ++y) {
            const RValue* first = g->Cell(0, y);
            EXPECT_EQ(RValue_GetKind(first), VALUE_STRING) << "every row has a first field";
        }
        // Frees the slot in each round, so grids do not pile up over the 3000 rounds.
        DS_DestroySlot(DS_TYPE_GRID, grid);
    }
}

// Archives made by Python's zipfile: hostile names write nothing outside
// the destination, the others land below it, and entries above the cap are
// skipped.
TEST_F(FileBuiltins, UnzipRefusesEntriesLeavingTheDestination)
{
    const std::string script = root.Path() + "mkzip.py";
    std::ofstream(script) << "import zipfile,sys\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                             "    for n in ['../x', '..\\\\../x2', '/abs', 'C:\\\\x3', 'a/../../y', 'ok/../../z',\n"
                             "              'sub\\\\..\\\\w', 'ok/good.txt', 'big.bin']:\n"
                             "        z.writestr(n, ('0' * 5000) if n == 'big.bin' else 'data:' + n)\n"
                             "    z.writestr('emptydir/', '')\n";
    ASSERT_EQ(system(("python3 " + script + " " + save + "hostile.zip").c_str()), 0);
    const uint64_t oldCap = g_ZipMaxEntryBytes;
    // big.bin holds 5000 bytes, above this lowered cap, so it is skipped while the short entries
    // pass. The old cap is put back right after the call because it is global and SetUp does not
    // touch it.
    g_ZipMaxEntryBytes = 4096;
    // Nine names from the list plus emptydir/ make ten entries. The result counts refused and
    // skipped ones too, so it does not say how many files were written.
    EXPECT_EQ(N("zip_unzip", {S("hostile.zip"), S("out")}), 10);
    g_ZipMaxEntryBytes = oldCap;
    EXPECT_EQ(Read(save + "out/ok/good.txt"), "data:ok/good.txt");
    EXPECT_FALSE(fs::exists(save + "out/big.bin"));
    std::vector<std::string> written;
    // Walks the whole root, not just the destination, so a file that landed in game, outside or
    // the root itself would appear in the list. Sorting is needed because the iterator gives no
    // fixed order.
    for (const auto& e : fs::recursive_directory_iterator(root.Path()))
        if (e.is_regular_file()) written.push_back(e.path().string().substr(root.Path().size()));
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"mkzip.py", "save/hostile.zip", "save/out/ok/good.txt"}));
    for (const char* n : {"../x", "/abs", "a/../../y", "ok/../../z"})
        EXPECT_NE(Log().find(std::string("UNZIP: Suspicious zip entry file will be ignored: ") + save + "out/" + n),
                  std::string::npos)
            << n << Log();
    EXPECT_EQ(N("zip_unzip", {S("missing.zip"), S("out")}), 0);
    EXPECT_NE(Log().find("Unable to open "), std::string::npos);
    // The whole tree of a zip -r archive comes back unchanged.
    Write(root.Path() + "tree/a/b.txt", "bee");
    Write(root.Path() + "tree/c.bin", std::string("\0\1\2", 3));
    // Changing into the tree first makes the stored names relative (a/b.txt), so they land
    // directly below copy. zip -r may add entries for folders, which is why the count below is
    // just required to be positive.
    ASSERT_EQ(system(("cd " + root.Path() + "tree && zip -qr " + save + "tree.zip .").c_str()), 0);
    EXPECT_GT(N("zip_unzip", {S("tree.zip"), S("copy")}), 0);
    EXPECT_EQ(system(("diff -r " + root.Path() + "tree " + save + "copy").c_str()), 0);
}

} // namespace

// Entries whose headers claim 200 MiB each (under the entry cap) but hold
// one byte: each yields its byte, and what is read is what is held (a
// buffer the size of the claim made a ~1 KB archive cost 200 MiB per entry).
TEST(ZipArchiveEntries, ClaimsLargerThanTheDataYieldTheData)
{
    std::vector<ZipArchiveEntry> entries;
    // Level 0 and one byte of data each: 'a' for e0 up to 'h' for e7, so a mix-up between entries
    // would show.
    for (int i = 0; i < 8; ++i) entries.push_back({"e" + std::to_string(i), 0, {uint8_t('a' + i)}});
    std::vector<uint8_t> zip;
    ASSERT_TRUE(ZipArchive_Build(entries, "claims", &zip));
    // Overwrites the four bytes found at a fixed distance after each signature and returns how
    // many places it changed. The loop bound keeps the write inside the archive.
    auto patch = [&](const uint8_t sig[4], size_t at) {
        int patched = 0;
        for (size_t i = 0; i + at + 4 <= zip.size(); ++i)
            if (std::equal(sig, sig + 4, zip.begin() + std::ptrdiff_t(i))) {
                const uint32_t claim = 200u << 20;
                // Zip stores numbers low byte first: 200 << 20 is 0x0C800000, written as 00 00 80
                // 0C.
                for (int b = 0; b < 4; ++b) zip[i + at + size_t(b)] = uint8_t(claim >> (8 * b));
                ++patched;
            }
        return patched;
    };
    const uint8_t local[4] = {'P', 'K', 3, 4}, central[4] = {'P', 'K', 1, 2};
    // The uncompressed size lies 22 bytes into a local header and 24 into a central one. Both
    // copies are changed so that they agree, and exactly 8 hits show that each entry was reached
    // and no other bytes were taken for a header.
    ASSERT_EQ(patch(local, 22), 8);
    ASSERT_EQ(patch(central, 24), 8);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> got;
    // Works in memory: the callback gets the destination joined with the entry name, and the bytes
    // really read. It moves both into got, so nothing is written to disk.
    const int32_t count = ZipArchive_Extract(zip.data(), zip.size(), "claims", "out",
                                             [&](std::string joined, std::vector<uint8_t> data) {
                                                 got.emplace_back(std::move(joined), std::move(data));
                                             });
    EXPECT_EQ(count, 8);
    ASSERT_EQ(got.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(got[size_t(i)].first, "out/e" + std::to_string(i));
        EXPECT_EQ(got[size_t(i)].second, std::vector<uint8_t>{uint8_t('a' + i)});
    }
}
