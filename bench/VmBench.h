// Shared set-up of the interpreter benchmarks: builtin registration, script
// entries cut from an assembled image, the variable tables with the argument
// builtins, and running a program with its result checked.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "tools/qvrun/ProgramImage.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/RValue.h"
#include "vm/Script.h"
#include "vm/VMExec.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

namespace vmbench {

// The id of builtin `name`, registered on first use.
inline int32_t RegisterBuiltin(const char* name, BuiltinImpl impl)
{
    int32_t id = -1;
    if (!Function_Find(name, &id)) {
        Function_Add(name, impl, -1);
        Function_Find(name, &id);
    }
    return id;
}

// Scripts whose bodies are labels of one assembled image, installed as the
// script table (script i is function id 100000 + i) for the owner's life.
class ScriptTable {
public:
    struct Body {
        std::string label;
        int32_t args;
        int32_t locals = 0;
    };
    ScriptTable(const qvrun::ProgramImage& image, const std::vector<Body>& bodies)
        : m_scripts(bodies.size()), m_table(bodies.size()), m_names(bodies.size())
    {
        for (size_t i = 0; i < bodies.size(); ++i) {
            CCode* code = new CCode(0x7FFFFFFF);
            CodeRecord* record = new CodeRecord();
            record->bytecode = image.Code()->codeRecord->bytecode;
            record->length = image.Code()->codeRecord->length;
            code->codeRecord = record;
            code->startOffset = image.LabelOffset(bodies[i].label);
            code->argumentCount = bodies[i].args;
            code->localsCount = bodies[i].locals;
            m_names[i] = bodies[i].label;
            code->name = m_names[i].c_str();
            m_scripts[i].code = code;
            m_table[i] = &m_scripts[i];
        }
        for (size_t i = 0; i < bodies.size(); ++i) m_namePointers.push_back(m_names[i].c_str());
        Script_SetTable(static_cast<int32_t>(m_table.size()), m_table.data(), m_namePointers.data());
    }
    ~ScriptTable()
    {
        Script_ClearTable();
        for (CScript& s : m_scripts) delete s.code;
    }
    ScriptTable(const ScriptTable&) = delete;
    ScriptTable& operator=(const ScriptTable&) = delete;

private:
    std::vector<CScript> m_scripts;
    std::vector<CScript*> m_table;
    std::vector<std::string> m_names;
    std::vector<const char*> m_namePointers;
};

// Variable tables for programs over variables: no instance builtins, the
// argument builtins (argument_relative, argument, argument0..15) as the
// global ones, the global object and user slots by name.
class Variables {
public:
    static Variables& Get()
    {
        static Variables v;
        return v;
    }
    // "$slot$ scope=<scope>" for the assembler.
    std::string Ref(const char* name, const char* scope) const
    {
        return "$" + std::to_string(Variable_GetOrAddSlot(name)) + "$ scope=" + scope;
    }
    // The n-th argument as a compiler reads a named parameter.
    std::string Argument(int n) const
    {
        return "$" + std::to_string(Variable_BuiltIn_Find(("argument" + std::to_string(n)).c_str())) +
               "$ scope=argument";
    }

private:
    Variables()
    {
        g_VariableNamesV15 = true;
        Variable_BuiltIn_Init(nullptr, [] {
            static const char* const kArgs[] = {"argument0",  "argument1",  "argument2",  "argument3",
                                                "argument4",  "argument5",  "argument6",  "argument7",
                                                "argument8",  "argument9",  "argument10", "argument11",
                                                "argument12", "argument13", "argument14", "argument15"};
            Variable_BuiltIn_Add("argument_relative", Nothing, nullptr);
            Variable_BuiltIn_Add("argument", Nothing, nullptr);
            for (const char* name : kArgs) Variable_BuiltIn_Add(name, Nothing, nullptr);
        });
        Variable_InitNameTables(0, 0);
        Variable_Global_ResetFlags();
        Variable_Global_Init();
    }
    static bool Nothing(CInstance*, int32_t, RValue*) { return true; }
};

// Assembles `source` (entry with `locals` local slots); false and the
// benchmark skipped when it does not assemble.
inline bool LoadProgram(benchmark::State& state, qvrun::ProgramImage& image, const std::string& source,
                        int32_t locals = 0)
{
    MemoryManager::EnablePools();
    std::string errors;
    if (image.Load(source, &errors, 17, 0, locals)) return true;
    state.SkipWithError(errors.c_str());
    return false;
}

// Runs the image's entry for `self` once per benchmark iteration; `check`
// gets the result and returns an error text, or null when it is right.
template <typename Check>
void RunProgram(benchmark::State& state, qvrun::ProgramImage& image, CScriptObject* self, Check check)
{
    for (auto _ : state) {
        RValue result;
        RValue_SetUndefined(&result);
        VM_Exec(image.Code(), self, self, &result, nullptr, 0, nullptr);
        const char* wrong = check(result);
        RValue_Free(&result);
        if (wrong != nullptr) {
            state.SkipWithError(wrong);
            return;
        }
    }
}

// The number a result holds (int or real), or -1.
inline double ResultNumber(const RValue& result)
{
    switch (RValue_GetKind(&result)) {
    case VALUE_INT32: return static_cast<double>(result.v32);
    case VALUE_INT64: return static_cast<double>(result.v64);
    case VALUE_REAL: return result.real;
    default: return -1;
    }
}

} // namespace vmbench
