// The load-time bytecode check over a whole CODE chunk: entries with a block
// of their own are checked one after another in reused storage, entries that
// share a block are checked together. Either way the first refused entry in
// file order is the one reported, with its own name.
#include <functional>
#include <initializer_list>

#include "tests/runner/PrepFixture.h"
#include "vm/Opcodes.h"

using namespace preptest;

namespace {

// Carries the exit code out of the load when the loader gives up on a file.
struct FatalLoad {
    int code;
};
// The loader expects its fatal exit not to come back. Throwing keeps that promise while letting
// the test go on.
[[noreturn]] void ThrowFatal(int code) { throw FatalLoad{code}; }

// Builds sound code of any length. Each round pushes an int and stores it, then adds 3 to a
// variable and drops the result, so the stack is empty again after every round.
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
        // Fills the writer with the entries of one case; their order there is the file order.
        std::function<void(qvgame::GameWriter&)> make;
        const char* report; // null: the game loads
    };
    const Case cases[] = {
        {"a large sound block, then a small broken one",
         [](qvgame::GameWriter& g) {
             // The small entry follows a much larger one, so anything left in the reused storage
             // would show. In the broken body push.i takes offsets 0 to 7, and popz.v at offset 8
             // expects a variable where an int lies.
             Add(g, "big", LongBody(200));
             Add(g, "small", "push.i 5\npopz.v\nexit.i\n");
         },
         "Malformed bytecode in small: the instruction at offset 8 takes the value as a variable, but the stack "
         "holds an int there"},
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
             // Entries are counted from 0, so 1 is "main". The alias has no bytecode of its own,
             // only a start inside that block.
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
             // The first push and the pop take 8 bytes each, so 16 is the start of the third
             // instruction, where the stack is empty.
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
                 // Lengths cycle through one, two and three rounds. Entry 2900 is broken too, but
                 // 1700 must be reported even if another thread finishes 2900 first.
                 Add(g, name, i == 1700 || i == 2900 ? "push.i 5\npopz.v\nexit.i\n" : LongBody(1 + i % 3));
             }
         },
         "Malformed bytecode in e1700: the instruction at offset 8"},
        {"many entries, a broken shared block before a broken block of its own",
         [](qvgame::GameWriter& g) {
             for (int i = 0; i < 3000; ++i) {
                 const std::string name = "e" + std::to_string(i);
                 Add(g, name, i == 2600 ? "push.i 5\npopz.v\nexit.i\n" : LongBody(1 + i % 3));
                 // The alias lands at position 2001, right after e2000 and ahead of the broken
                 // e2600. It enters e5 at offset 4, inside an operand.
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
                 // Here e900 comes before the alias. The alias shares the block of e5, which is
                 // earlier still, but what counts is the position of the refused entry, not that
                 // of the block's owner.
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
        // Each case needs a fresh runner, so the fixture is cycled by hand. GoogleTest's own SetUp
        // and TearDown still pair up around the loop.
        TearDown();
        SetUp();
        qvgame::GameWriter g;
        c.make(g);
        Build(g);
        // The broken code must get through the pre-scan, so that the refusal tested is the one
        // made by Load.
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
        // Removed before any check, so the throwing hook does not stay installed after this load.
        Loader_SetFatalExitHook(nullptr);
        if (c.report == nullptr) {
            EXPECT_TRUE(loaded) << g_out;
            EXPECT_EQ(g_out.find("Malformed bytecode"), std::string::npos) << g_out;
            continue;
        }
        EXPECT_FALSE(loaded);
        EXPECT_EQ(exitCode, 1);
        // The report may arrive in the log or in a message box, so both are searched as one text.
        const std::string all = g_out + (g_boxes.empty() ? "" : g_boxes[0]);
        EXPECT_NE(all.find(c.report), std::string::npos) << all;
        // One refusal, not one per bad entry.
        const size_t at = all.find("Malformed bytecode");
        // The search resumes one character past the first hit, so a second report anywhere would
        // be found.
        EXPECT_EQ(all.find("Malformed bytecode", at + 1), std::string::npos) << all;
    }
}

namespace {

// Writes each word lowest byte first, the order the bytecode is read in: 0x9E020000 becomes 00 00
// 02 9E.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(w >> (8 * k)));
    return out;
}

} // namespace

// A block of its own is decoded by the check-only path, a block two entries
// share by the path that keeps its form for running: each broken block is
// refused by both with the same words.
TEST_F(PrepTest, BrokenInstructionsAreRefusedAlikeAloneAndShared)
{
    // These are instruction words only. An operand follows as words of its own: one for an int or
    // a call id, two for a double.
    const uint32_t pushI = Instr_Make(OP_PUSH, VMT_INT, 0, 0);
    const uint32_t pushD = Instr_Make(OP_PUSH, VMT_DOUBLE, 0, 0);
    const uint32_t exitI = Instr_Make(OP_EXIT, VMT_INT, 0, 0);
    const uint32_t popzI = Instr_Make(OP_POPZ, VMT_INT, 0, 0);
    const uint32_t callI = Instr_Make(OP_CALL, VMT_INT, 0, 0);
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        std::string message; // "" : the block is sound
    };
    const std::string builtins = "@"; // the registry's size, known once a game is loaded
    // Branch distances count 4-byte words from the branch itself: 5 words from offset 8 is 28, and
    // -2 words from offset 16 is 8. The very end is a valid target, so distance 1 in a 4-byte
    // block is accepted. An unknown opcode wins over an earlier bad branch, because targets can be
    // judged only once all instruction starts are known. Code after an exit is checked as well.
    const Case cases[] = {
        {"a branch past the end", Words({pushI, 1, Instr_MakeBranch(OP_B, 5)}),
         "the branch at offset 8 targets offset 28, which is not an instruction of the code (length 12)"},
        {"a branch before the start", Words({Instr_MakeBranch(OP_BT, -1)}),
         "the branch at offset 0 targets offset -4, which is not an instruction of the code (length 4)"},
        {"a branch into an operand", Words({pushI, 1, Instr_MakeBranch(OP_BF, -1)}),
         "the branch at offset 8 targets offset 4, which is not an instruction of the code (length 12)"},
        {"a branch into the second word of an 8-byte operand",
         Words({pushD, 0, 0, popzI, Instr_MakeBranch(OP_B, -2)}),
         "the branch at offset 16 targets offset 8, which is not an instruction of the code (length 20)"},
        {"a branch to the instruction after an 8-byte operand", Words({pushD, 0, 0, Instr_MakeBranch(OP_B, 0)}), ""},
        {"a branch to the very end", Words({Instr_MakeBranch(OP_B, 1)}), ""},
        {"an operand past the end", Words({pushD, 0}),
         "the operand of the instruction at offset 0 runs past the end of the code (length 8)"},
        {"a word cut short", {0x00, 0x00, 0x02, 0x9E, 0x00, 0x00},
         "the instruction at offset 4 runs past the end of the code (length 6)"},
        {"an unknown opcode", Words({exitI, Instr_Make(0x01, 0, 0, 0)}), "unknown opcode 0x01 at offset 4"},
        {"an unknown opcode after a bad branch", Words({Instr_MakeBranch(OP_B, 9), Instr_Make(0x01, 0, 0, 0)}),
         "unknown opcode 0x01 at offset 4"},
        {"a builtin id past the registry", Words({callI, 70000, exitI}),
         "the call at offset 0 names builtin 70000, but only " + builtins + " builtins are registered"},
        {"a negative builtin id", Words({callI, static_cast<uint32_t>(-5)}),
         "the call at offset 0 names builtin -5, but only " + builtins + " builtins are registered"},
        {"a call without its id", Words({Instr_Make(OP_CALLV, VMT_INT, 0, 0)}),
         "the call at offset 0 has no function id operand"},
        {"a pushref without its asset", Words({Instr_Make(OP_BREAK, VMT_UNSET, 0, BREAK_PUSHREF)}),
         "the pushref at offset 0 has no asset operand"},
        {"the first of two bad operands", Words({exitI, callI, 70000, Instr_MakeBranch(OP_B, 40)}),
         "the call at offset 4 names builtin 70000, but only " + builtins + " builtins are registered"},
    };
    for (const Case& c : cases) {
        // Each block is loaded twice, once used by a single entry and once by two, to reach both
        // decoding paths with the same expected words.
        for (const bool shared : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (shared ? ", shared" : ", alone"));
            TearDown();
            SetUp();
            qvgame::GameWriter g;
            // A sound entry in front puts the block at position 1, which is the number the alias
            // refers to.
            Add(g, "before", LongBody(1));
            g.code.push_back({});
            g.code.back().name = "block";
            g.code.back().bytecode = c.code;
            // The alias comes after the block, so the report must still name "block" and not the
            // entry that shares it.
            if (shared) {
                g.code.push_back({});
                g.code.back().name = "alias";
                g.code.back().sharesBytecodeOf = 1;
            }
            // Its refusal is what proves a sound block was accepted: the load then gets as far as
            // "after" and names that entry instead.
            Add(g, "after", "push.i 5\npopz.v\nexit.i\n"); // refused too, but later
            Build(g);
            ASSERT_TRUE(PreScan()) << g_out;
            Loader_SetFatalExitHook(ThrowFatal);
            bool loaded = false;
            try {
                loaded = Load();
            } catch (const FatalLoad&) {
            }
            Loader_SetFatalExitHook(nullptr);
            // Every case ends in a refusal, since even a sound block is followed by the broken
            // last entry.
            EXPECT_FALSE(loaded);
            const std::string all = g_out + (g_boxes.empty() ? "" : g_boxes[0]);
            std::string expected = c.message.empty() ? "Malformed bytecode in after: the instruction at offset 8"
                                                     : "Malformed bytecode in block: " + c.message;
            // The builtin count is filled in only after the load, when the registry is complete.
            // Messages without the mark stay as they are.
            if (const size_t at = expected.find('@'); at != std::string::npos)
                expected.replace(at, 1, std::to_string(g_BuiltinFunctions.count));
            EXPECT_NE(all.find(expected), std::string::npos) << all;
        }
    }
}
