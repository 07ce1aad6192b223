// Shared fixture of the interpreter tests: runs assembled programs as code
// entries in-process, with test stand-ins for the instructions that later
// stages provide (values of any kind pushed from a table, a probe that
// captures the top entry, a minimal script call), and runs qvrun as a
// subprocess for the cases that end the process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qvrun/ProgramImage.h"
#include "vm/Code.h"
#include "vm/RValue.h"
#include "vm/VMExec.h"
#include "vm/VMHandlers.h"

namespace vmtest {

// One entry captured by "push.g.v $T$" (T: the declared type of the entry).
struct Captured {
    uint32_t type;
    uint8_t bytes[16];
    double Double() const;
    float Float() const;
    int32_t Int() const;
    int64_t Long() const;
    RValue Value() const;
    RefString* String() const;
};

// State that "push.b.v $0$" records about the running context.
struct Probe {
    int32_t argCount = -1;
    std::vector<RValue> args;     // bit copies
    int32_t stackSize = 0;
    int64_t spFromEnd = 0;        // stack pointer's distance from the block end
    int64_t frameFromEnd = 0;
    int64_t argsFromEnd = 0;
    uint32_t frameMarker = 0;
    std::vector<uint8_t> frameBytes; // the current frame, all of it
    int32_t callDepth = -1;
    bool currentArgsAreContextArgs = false;
};

extern std::vector<Captured> g_Captured;
// Values that "push.l.v $k$" pushes (a copy with its reference added).
extern std::vector<RValue> g_TestValues;
// Messages of every error report, in order.
extern std::vector<std::string> g_Messages;
// The whole reports of those errors, each followed by its call stack.
extern std::vector<std::string> g_Reports;
extern std::vector<Probe> g_Probes;
// Bodies that "call.i 500001+k argc=n" enters, as a script call would.
extern std::vector<CCode*> g_Callees;
// Catch offset of the try block that "push.b.v $2$" enters.
extern int32_t g_CatchTarget;

// The throw path as the script-exception support will install it: unwinds
// to the innermost try record of the current frame and sets the pending catch.
void TestThrowPath(const RValue* thrown);

// Thrown by the error hook for every report but the "unable to convert"
// ones, which let the handler go on as a returning error would.
struct ErrorStop {
    std::string message;
};

class VMTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Assembles and runs `source` through Code_Execute. True when it ran to
    // its end, false when an error report stopped it.
    bool Run(const std::string& source, RValue* result = nullptr);
    // Loads `source` (asserting that it assembles) without running it.
    CCode* Load(const std::string& source, int32_t declaredArgs = 0, int32_t version = 17);
    // A second entry on the same bytecode, starting at a label.
    CCode* Entry(const std::string& label, int32_t declaredArgs = 0);
    // Deletes the entries: they are views into the image, and one left alive
    // across a new image would keep the old block's predecoded form for a
    // new block built at its address.
    void DropEntries();
    // Index of a value in g_TestValues, for "push.l.v $k$".
    static int32_t AddValue(const RValue& v);
    // The real variable push handlers in place of the harness's stand-ins.
    static void UseRealPushHandlers()
    {
        g_VMBaseHandlers[VMH_PUSHLOC] = DoPushLocal;
        g_VMBaseHandlers[VMH_PUSHGLB] = DoPushGlobal;
        g_VMBaseHandlers[VMH_PUSHBLTN] = DoPushBuiltin;
    }

    qvrun::ProgramImage m_image;
    std::vector<CCode*> m_entries;

private:
    VMHandler m_savedHandlers[VMH_COUNT];
};

// qvrun as a subprocess: stdout and stderr together, and the exit code.
struct ProcessResult {
    int exitCode;
    std::string output;
};
ProcessResult RunQvrun(const std::string& source, const std::string& flags = "");

// Source text of a double for the assembler ("inf", "-inf", "nan" included).
std::string RealText(double d);

} // namespace vmtest
