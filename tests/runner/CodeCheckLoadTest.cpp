// The load-time bytecode check over a whole CODE chunk: entries with a block
// of their own are checked one after another in reused storage, entries that
// share a block are checked together. Either way the first refused entry in
// file order is the one reported, with its own name.
#include <functional>

#include "tests/runner/PrepFixture.h"

using namespace preptest;

namespace {

struct FatalLoad {
    int code;
};
[[noreturn]] void ThrowFatal(int code) { throw FatalLoad{code}; }

std::string LongBody(int blocks)
{
    std::string s;
    for (int k = 0; k < blocks; ++k)
        s += "push.i " + std::to_string(k) + "\npop.v.i self.v" + std::to_string(k % 7) +
             "\npush.v self.v0\npush.i 3\nadd.i.v\npopz.v\n";
    return s + "exit.i\n";
}

} // namespace

TEST_F(PrepTest, TheCodeCheckReportsTheFirstRefusedEntryWhateverItsBlock)
{
    struct Case {
        const char* what;
        std::function<void(qvgame::GameWriter&)> make;
        const char* report; // null: the game loads
    };
    const Case cases[] = {
        {"a large sound block, then a small broken one",
         [](qvgame::GameWriter& g) {
             Add(g, "big", LongBody(200));
             Add(g, "small", "push.i 5\npopz.v\nexit.i\n");
         },
         "Malformed bytecode in small: the instruction at offset 8 takes the value as a variable, but the stack "
         "holds a int there"},
        {"a broken block before sound ones",
         [](qvgame::GameWriter& g) {
             Add(g, "first", "push.i 5\npopz.v\nexit.i\n");
             Add(g, "second", LongBody(3));
         },
         "Malformed bytecode in first: the instruction at offset 8"},
        {"a shared block entered between instructions",
         [](qvgame::GameWriter& g) {
             Add(g, "own", LongBody(2));
             Add(g, "main", LongBody(4));
             g.code.push_back({});
             g.code.back().name = "alias";
             g.code.back().sharesBytecodeOf = 1;
             g.code.back().startOffset = 4; // the operand of the first push
         },
         "Malformed bytecode in alias: the start offset 4 is not an instruction of the code"},
        {"a shared block entered at an instruction, among blocks of their own",
         [](qvgame::GameWriter& g) {
             Add(g, "own", LongBody(2));
             Add(g, "main", LongBody(4));
             g.code.push_back({});
             g.code.back().name = "alias";
             g.code.back().sharesBytecodeOf = 1;
             g.code.back().startOffset = 16;
             Add(g, "after", LongBody(1));
         },
         nullptr},
        // Enough entries that the blocks of their own are checked on several
        // threads: the report is still the first bad entry in file order.
        {"many entries, two broken far apart",
         [](qvgame::GameWriter& g) {
             for (int i = 0; i < 3000; ++i) {
                 const std::string name = "e" + std::to_string(i);
                 Add(g, name, i == 1700 || i == 2900 ? "push.i 5\npopz.v\nexit.i\n" : LongBody(1 + i % 3));
             }
         },
         "Malformed bytecode in e1700: the instruction at offset 8"},
        {"many entries, a broken shared block before a broken block of its own",
         [](qvgame::GameWriter& g) {
             for (int i = 0; i < 3000; ++i) {
                 const std::string name = "e" + std::to_string(i);
                 Add(g, name, i == 2600 ? "push.i 5\npopz.v\nexit.i\n" : LongBody(1 + i % 3));
                 if (i == 2000) {
                     g.code.push_back({});
                     g.code.back().name = "alias";
                     g.code.back().sharesBytecodeOf = 5;
                     g.code.back().startOffset = 4;
                 }
             }
         },
         "Malformed bytecode in alias: the start offset 4 is not an instruction of the code"},
        {"many entries, a broken block of its own before a broken shared block",
         [](qvgame::GameWriter& g) {
             for (int i = 0; i < 3000; ++i) {
                 const std::string name = "e" + std::to_string(i);
                 Add(g, name, i == 900 ? "push.i 5\npopz.v\nexit.i\n" : LongBody(1 + i % 3));
                 if (i == 2000) {
                     g.code.push_back({});
                     g.code.back().name = "alias";
                     g.code.back().sharesBytecodeOf = 5;
                     g.code.back().startOffset = 4;
                 }
             }
         },
         "Malformed bytecode in e900: the instruction at offset 8"},
        {"many sound entries",
         [](qvgame::GameWriter& g) {
             for (int i = 0; i < 3000; ++i) Add(g, "e" + std::to_string(i), LongBody(1 + i % 3));
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        qvgame::GameWriter g;
        c.make(g);
        Build(g);
        ASSERT_TRUE(PreScan()) << g_out;
        // A refused file ends the process; here it ends the load.
        Loader_SetFatalExitHook(ThrowFatal);
        bool loaded = false;
        int exitCode = 0;
        try {
            loaded = Load();
        } catch (const FatalLoad& f) {
            exitCode = f.code;
        }
        Loader_SetFatalExitHook(nullptr);
        if (c.report == nullptr) {
            EXPECT_TRUE(loaded) << g_out;
            EXPECT_EQ(g_out.find("Malformed bytecode"), std::string::npos) << g_out;
            continue;
        }
        EXPECT_FALSE(loaded);
        EXPECT_EQ(exitCode, 1);
        const std::string all = g_out + (g_boxes.empty() ? "" : g_boxes[0]);
        EXPECT_NE(all.find(c.report), std::string::npos) << all;
        // One refusal, not one per bad entry.
        const size_t at = all.find("Malformed bytecode");
        EXPECT_EQ(all.find("Malformed bytecode", at + 1), std::string::npos) << all;
    }
}
