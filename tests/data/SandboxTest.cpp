// The file sandbox: read and write resolution with the allow lists, the
// refusal text, the temporary directory, symbolic links below the save
// area, and the path-text helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/OutputChannel.h"
#include "data/files/FileReads.h"
#include "data/files/Sandbox.h"
#include "tests/TempFolder.h"

namespace {

// Checks how names become full paths, and which are refused, in a temporary tree where game, save
// and outside are sibling folders. Save and Read wrap the write and read resolvers and return an
// empty string on refusal. The sandbox state, allow lists, current directory and output sink
// belong to the whole process, so SetUp sets them and TearDown puts them back. The text collected
// by Log tells silent refusals and redirections from reported ones.
std::string& Log()
{
    static std::string s;
    return s;
}

class Sandbox : public ::testing::Test {
protected:
    TempFolder root{"qv_sandbox"};
    std::string game, save, outside, oldCwd;
    void SetUp() override
    {
        game = root.Path() + "game/";
        save = root.Path() + "save/";
        outside = root.Path() + "outside/";
        // The folders must exist before the change of directory below, which throws otherwise.
        for (const std::string& d : {game, save, outside}) std::filesystem::create_directories(d);
        oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(game);
        g_Sandbox = SandboxState{};
        g_Sandbox.saveArea = save;
        g_Sandbox.gameDirectory = game;
        g_Sandbox.workingDirectory = game;
        FileAllowList_Clear();
        Log().clear();
        Output::SetCaptureEnabled(false);
        Output::SetStdoutSink([](const char* t, size_t n) { Log().append(t, n); });
    }
    void TearDown() override
    {
        // A test may have moved the process below the temporary root, so it leaves before that
        // folder goes away.
        std::filesystem::current_path(oldCwd);
        FileAllowList_Clear();
        g_Sandbox = SandboxState{};
        Output::SetStdoutSink(nullptr);
    }
    // The status is 0 for a resolved path and -1 for a refusal; callers that only need the path
    // leave it null.
    std::string Save(const char* name, int32_t* status = nullptr)
    {
        std::string out;
        const int32_t s = Sandbox_ResolveSavePath(name, &out);
        if (status) *status = s;
        return out;
    }
    std::string Read(const char* name)
    {
        std::string out;
        Sandbox_ResolveBundlePath(name, &out);
        return out;
    }
};

TEST_F(Sandbox, ReadResolution)
{
    EXPECT_EQ(Read("data/level1.txt"), game + "data/level1.txt");
    // Backslashes count as separators before ".." is folded: data\..\x.txt becomes data/../x.txt
    // and then x.txt.
    EXPECT_EQ(Read("data\\..\\x.txt"), game + "x.txt");
    EXPECT_EQ(Read((outside + "a.txt").c_str()), "") << "outside: refused silently";
    EXPECT_EQ(Log(), "");
    std::string none;
    // Reading tells a null name (-1) from an empty one (0); the write resolver refuses an empty
    // name with -1.
    EXPECT_EQ(Sandbox_ResolveBundlePath(nullptr, &none), -1);
    EXPECT_EQ(Sandbox_ResolveBundlePath("", &none), 0);
    FileAllowList_Add(eAllowRead, (outside + "a.txt").c_str(), false);
    EXPECT_EQ(Read((outside + "a.txt").c_str()), outside + "a.txt");
    EXPECT_EQ(Read((outside + "A.txt").c_str()), "") << "exact entries are case-sensitive";
    g_Sandbox.sandboxOff = true;
    // b.txt is on no list, so only the switched-off sandbox lets it through.
    EXPECT_EQ(Read((outside + "b.txt").c_str()), outside + "b.txt");
}

TEST_F(Sandbox, WriteResolutionAndRefusal)
{
    int32_t status = 9;
    EXPECT_EQ(Save("save1.txt", &status), save + "save1.txt");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Save((game + "cfg/x.ini").c_str()), save + "cfg/x.ini") << "the game directory redirects";
    EXPECT_EQ(Log(), "");
    // The name is joined to the save area and folded before the check, so the message shows the
    // folded path, not the text passed in.
    EXPECT_EQ(Save("../outside/x.txt", &status), "");
    EXPECT_EQ(status, -1);
    EXPECT_EQ(Log(), "Error! not allowing file operation with filename '" + outside + "x.txt'.\n");
    EXPECT_EQ(Save("", &status), "");
    EXPECT_EQ(status, -1);
    // A name that only shares a prefix with the save area is outside it.
    const std::string sibling = root.Path() + "save2/x";
    EXPECT_EQ(Save(sibling.c_str()), "");

    const std::string chosen = outside + "Chosen.sav";
    FileAllowList_Add(eAllowWrite, chosen.c_str(), false);
    Log().clear();
    EXPECT_EQ(Save(chosen.c_str()), chosen);
    EXPECT_EQ(Log(), "");
    // An exact entry matches the whole name, not everything that begins with it.
    EXPECT_EQ(Save((chosen + "x").c_str()), "");
    // Listing a file inside the game directory does not let it be written there. It is still
    // redirected, but now with a warning, while the unlisted cfg/x.ini above moved silently.
    FileAllowList_Add(eAllowWrite, (game + "listed.txt").c_str(), false);
    Log().clear();
    EXPECT_EQ(Save((game + "listed.txt").c_str()), save + "listed.txt");
    EXPECT_EQ(Log(), "Warning! Save location - redirected to: '" + save + "listed.txt'\n");
    g_Sandbox.sandboxOff = true;
    EXPECT_EQ(Save((outside + "free.txt").c_str()), outside + "free.txt");
    // Even with the sandbox off, a relative name goes to the save area and not to the current
    // directory.
    EXPECT_EQ(Save("rel.txt"), save + "rel.txt");
}

// The order of the write redirections, where it matters: the save area lies
// below the current or working directory (a game started from the home
// folder, whose save area is below it), or one of them lies below the save
// area. A path already in the save area stays as it is, so a save lands in
// the same file wherever the game was started; paths under the current
// directory go before those under the working directory.
TEST_F(Sandbox, WriteRedirectionOrder)
{
    const std::string top = root.Path();
    // The expected paths tell the rules apart. With the root as current directory, moving
    // save/d/a.txt again would give save/save/d/a.txt. With game as current and the root as
    // working directory, game/x gives save/x; taking the working directory first would give
    // save/game/x. The name sub/y is joined to the save area, not to save/sub/, or it would become
    // save/sub/sub/y.
    struct Case {
        const char* what;
        std::string cwd, working, name, expected;
    } cases[] = {
        {"save area below the current directory", top, game, "a.txt", save + "a.txt"},
        {"its absolute path", top, game, save + "d/a.txt", save + "d/a.txt"},
        {"save area below the working directory", game, top, "a.txt", save + "a.txt"},
        {"current directory below the save area", save + "sub/", game, "sub/y", save + "sub/y"},
        {"its absolute path", save + "sub/", game, save + "sub/z", save + "sub/z"},
        {"working directory below the save area", game, save + "sub/", save + "sub/z", save + "sub/z"},
        {"current directory before the working directory", game, top, game + "x", save + "x"},
        {"the working directory when the current one does not hold it", outside, game, game + "w/x",
         save + "w/x"},
    };
    for (const Case& c : cases) {
        // SetUp does not make save/sub/, and current_path throws on a missing folder.
        std::filesystem::create_directories(c.cwd);
        std::filesystem::current_path(c.cwd);
        g_Sandbox.workingDirectory = c.working;
        int32_t status = -1;
        EXPECT_EQ(Save(c.name.c_str(), &status), c.expected) << c.what;
        EXPECT_EQ(status, 0) << c.what;
    }
    EXPECT_EQ(Log(), "");
}

TEST_F(Sandbox, ScriptsCannotWidenTheWriteList)
{
    EXPECT_FALSE(FileAllowList_AddScriptWritePrefix(outside.c_str()));
    // The prefix is folded before it is judged: save/../outside starts with the save area as text
    // but lies outside it.
    EXPECT_FALSE(FileAllowList_AddScriptWritePrefix((save + "../outside").c_str()));
    EXPECT_FALSE(FileAllowList_AddScriptWritePrefix("/"));
    EXPECT_EQ(Save((outside + "x").c_str()), "");
    // A folder inside the save area is accepted, since scripts can already write there.
    EXPECT_TRUE(FileAllowList_AddScriptWritePrefix((save + "sub").c_str()));
}

TEST_F(Sandbox, TemporaryDirectory)
{
    const char* old = getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string keep = old ? old : "";
    setenv("TMPDIR", root.Path().c_str(), 1);
    ASSERT_TRUE(File_CreateTempDirectory("../Qv/Game"));
    const std::string first = g_Sandbox.tempDirectory;
    ASSERT_TRUE(File_CreateTempDirectory("../Qv/Game"));
    EXPECT_NE(g_Sandbox.tempDirectory, first) << "a second start in the same second takes the next number";
    // Put back before the later checks, so that the ASSERT on stat cannot leave TMPDIR changed.
    if (old) setenv("TMPDIR", keep.c_str(), 1);
    else unsetenv("TMPDIR");
    // The slashes of the name become underscores, so "../Qv/Game" gives one folder name beginning
    // ".._Qv_Game." and cannot climb out of TMPDIR.
    EXPECT_EQ(first.rfind(root.Path() + ".._Qv_Game.", 0), 0u) << first;
    EXPECT_EQ(first.back(), '/');
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Both lists take the new folder as a prefix: x and x/y match although neither exists.
    EXPECT_TRUE(FileAllowList_Contains(eAllowWrite, (first + "x/y").c_str()));
    EXPECT_TRUE(FileAllowList_Contains(eAllowRead, (first + "x").c_str()));
}

TEST_F(Sandbox, SymbolicLinksAreNeverFollowedOutOfTheSaveArea)
{
    ASSERT_EQ(symlink(outside.c_str(), (save + "link").c_str()), 0);
    std::ofstream(outside + "victim.txt") << "keep";
    // The link is a folder on the way here and the file itself below. O_TRUNC would empty
    // victim.txt if either were followed, which the last check of its text would show.
    const int fd = Sandbox_OpenBelow(save, save + "link/victim.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_LT(fd, 0);
    ASSERT_EQ(symlink((outside + "victim.txt").c_str(), (save + "file").c_str()), 0);
    EXPECT_LT(Sandbox_OpenBelow(save, save + "file", O_WRONLY | O_TRUNC, 0644), 0);
    // The missing folders a and b are made on the way. The descriptor belongs to the caller, who
    // closes it.
    const int good = Sandbox_OpenBelow(save, save + "a/b/c.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(good, 0);
    if (good >= 0) close(good);
    EXPECT_TRUE(std::filesystem::exists(save + "a/b/c.txt"));
    EXPECT_LT(Sandbox_OpenBelow(save, save + "../outside/victim.txt", O_WRONLY, 0), 0);
    // Deleting a tree removes the link, not what it points at.
    EXPECT_TRUE(Directory_Delete(save.c_str()));
    EXPECT_TRUE(std::filesystem::exists(outside + "victim.txt"));
    std::ifstream in(outside + "victim.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep");
}

// The runner's answers stand in when the state names no folder; every
// older entry point (the savers' and loaders' resolvers) goes through the
// same resolution; the run's temporary directory is a second root.
TEST_F(Sandbox, OneResolverBehindEveryEntryPoint)
{
    // Static because the provider lambdas cannot capture.
    static std::string s_save, s_game;
    s_save = save;
    s_game = game;
    // The folder names must be empty for the providers to be asked.
    g_Sandbox = SandboxState{};
    g_SandboxSaveAreaProvider = [] { return s_save.c_str(); };
    g_SandboxGameDirectoryProvider = [] { return s_game.c_str(); };
    std::string path, rootDir, relative;
    EXPECT_TRUE(File_ResolveSavePath("a/b.txt", "test", &path));
    EXPECT_EQ(path, save + "a/b.txt");
    EXPECT_FALSE(File_ResolveSavePath("../outside/x", "test", &path));
    EXPECT_NE(Log().find("Error! not allowing file operation with filename '" + outside + "x'.\n"), std::string::npos);
    Log().clear();
    EXPECT_FALSE(File_ResolveSaveParts("../outside/x", &rootDir, &relative));
    EXPECT_EQ(Log(), "") << "the parts resolver is silent";
    EXPECT_TRUE(File_ResolveSaveParts("a/b.txt", &rootDir, &relative));
    // Root and relative part are joined with a bar, so one comparison checks both and where the
    // split falls.
    EXPECT_EQ(rootDir + "|" + relative, save + "|a/b.txt");
    EXPECT_TRUE(File_ResolveBundlePath("data/x.bin", &path));
    EXPECT_EQ(path, game + "data/x.bin");
    EXPECT_FALSE(File_ResolveBundlePath((outside + "x").c_str(), &path));

    const std::string temp = root.Path() + "tmp.1/";
    Sandbox_SetTempDirectory(temp.c_str());
    EXPECT_TRUE(File_ResolveSaveParts((temp + "t/x.bin").c_str(), &rootDir, &relative));
    EXPECT_EQ(rootDir + "|" + relative, temp + "|t/x.bin");
    // The temporary directory is a root for reading as well as for writing.
    EXPECT_TRUE(File_ResolveBundlePath((temp + "x").c_str(), &path));

    // The read lookup: the save-area file shadows the game's.
    std::filesystem::create_directories(save + "d");
    std::filesystem::create_directories(game + "d");
    // The same name is looked up twice: first only the game has the file, then the save area gets
    // its own copy and wins.
    std::ofstream(game + "d/f.txt") << "g";
    EXPECT_TRUE(Sandbox_FindForReading("d/f.txt", &path));
    EXPECT_EQ(path, game + "d/f.txt");
    std::ofstream(save + "d/f.txt") << "s";
    EXPECT_TRUE(Sandbox_FindForReading("d/f.txt", &path));
    EXPECT_EQ(path, save + "d/f.txt");
    EXPECT_FALSE(Sandbox_FindForReading("d/none.txt", &path));
    // TearDown does not reset the providers, so they are cleared here for the next test.
    g_SandboxSaveAreaProvider = nullptr;
    g_SandboxGameDirectoryProvider = nullptr;
}

TEST_F(Sandbox, PathText)
{
    // The last separator of either kind ends the folder part and is kept as written. Without it,
    // "/x" gives an empty string because the slash was all there was.
    EXPECT_EQ(Filename_Path("a/b\\c.txt", true), "a/b\\");
    EXPECT_EQ(Filename_Path("a/b\\c.txt", false), "a/b");
    EXPECT_EQ(Filename_Path("c.txt", true), "");
    EXPECT_EQ(Filename_Path("/x", false), "");
    EXPECT_EQ(Filename_Path("/x", true), "/");
    EXPECT_EQ(File_GetExtension("archive.tar.gz"), ".gz");
    EXPECT_EQ(File_GetExtension("noext"), "");
    // Traced: "." and the doubled slash vanish, ".." removes b, and the trailing slash stays,
    // leaving /a/c/.
    EXPECT_EQ(Path_Normalise("/a/./b//../c/"), "/a/c/");
    // A ".." at the root has nothing to remove and is dropped.
    EXPECT_EQ(Path_Normalise("/../../x"), "/x");
    EXPECT_TRUE(Directory_Create((save + "p/q/r").c_str()));
    // A folder that already exists counts as success.
    EXPECT_TRUE(Directory_Create((save + "p/q/r").c_str()));
    EXPECT_TRUE(Directory_Exists((save + "p/q").c_str()));
    std::ofstream(save + "plain") << "x";
    // plain is a regular file, so no folder can be made below it.
    EXPECT_FALSE(Directory_Create((save + "plain/child").c_str()));
    std::string v;
    setenv("QV_SANDBOX_TEST", "value", 1);
    EXPECT_TRUE(Environment_GetVariable("QV_SANDBOX_TEST", &v));
    EXPECT_EQ(v, "value");
    unsetenv("QV_SANDBOX_TEST");
    EXPECT_FALSE(Environment_GetVariable("QV_SANDBOX_TEST", &v));
}

} // namespace
