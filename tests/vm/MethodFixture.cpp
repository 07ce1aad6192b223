/*
 * Prepares the VM for each test, runs a main program in it and records builtin calls in the global
 * g_Calls. SetUp has to come first, since it registers the builtins whose ids the programs embed;
 * Scripts then builds the script table and Exec runs the loaded image. TearDown releases the
 * recorded arguments and the result.
 */
#include "tests/vm/MethodFixture.h"
#include "tests/vm/TestSupport.h"
#include "vm/RefArray.h"

#include <cstring>

namespace vmtest {

std::vector<Call> g_Calls;

namespace {

void QvtWho(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    Call c{reinterpret_cast<CScriptObject*>(self), reinterpret_cast<CScriptObject*>(other), {}, g_ArrayOwnerStamp};
    for (int32_t i = 0; i < argc; ++i) {
        RValue copy;
        RValue_SetUndefined(&copy);
        RValue_Copy(&copy, &args[i]);
        // The vector takes over this reference, so copy is not freed here.
        c.args.push_back(copy);
    }
    g_Calls.push_back(std::move(c));
    RValue_SetReal(&result, argc);
}

// Bodies call it with argc=0, so the count comes from the global: in a body called with 2
// arguments it gives 2.
void QvtArgn(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, g_CurrentArgCount); }

using vmtest::RegisterBuiltin;

} // namespace

void MethodVM::SetUp()
{
    VMTest::SetUp();
    g_VMBaseHandlers[VMH_PUSHLOC] = DoPushLocal;
    g_VMBaseHandlers[VMH_PUSHGLB] = DoPushGlobal;
    g_VMBaseHandlers[VMH_PUSHBLTN] = DoPushBuiltin;
    g_VMBaseHandlers[VMH_CALL] = DoCall;
    m_fake.Install();
    m_fake.SetObjectNames({"obj_a", "obj_b"});
    Method_Reset();
    Method_InstallServices();
    g_MethodOtherOption = true;
    who = RegisterBuiltin("qvt_who", QvtWho);
    argn = RegisterBuiltin("qvt_argn", QvtArgn);
    g_Calls.clear();
    m_self = m_fake.Add(100001, 0);
    m_other = m_fake.Add(100002, 1);
    RValue_SetUndefined(&m_result);
    m_loaded = false;
}

void MethodVM::TearDown()
{
    for (Call& c : g_Calls)
        for (RValue& v : c.args) RValue_Free(&v);
    g_Calls.clear();
    RValue_Free(&m_result);
    // The table refers to records in m_scripts, so it is emptied before the fixture goes away.
    Script_ClearTable();
    Method_Reset();
    m_fake.Uninstall();
    VMTest::TearDown();
}

void MethodVM::Scripts(const std::string& program, const std::vector<Body>& bodies)
{
    ASSERT_NE(Load(program), nullptr);
    m_loaded = true;
    // Sized once up front, because the table holds addresses of the elements.
    m_scripts.assign(bodies.size(), CScript{});
    m_table.clear();
    m_nameText.clear();
    m_names.clear();
    for (size_t i = 0; i < bodies.size(); ++i) {
        CCode* code = Entry(bodies[i].label, bodies[i].args);
        // Starts well past a small table, so id 100000 finds the first body by position and 101000
        // finds it by code index.
        code->codeIndex = 1000 + static_cast<int32_t>(i);
        code->localsCount = bodies[i].locals;
        if (bodies[i].constructor) code->flags |= CODEFLAG_CONSTRUCTOR;
        m_scripts[i].code = code;
        m_table.push_back(&m_scripts[i]);
        m_nameText.push_back("qvl_Script_" + bodies[i].label);
    }
    // Names are taken in a second pass: growing m_nameText may move its strings and leave earlier
    // c_str() pointers dangling.
    for (size_t i = 0; i < bodies.size(); ++i) {
        m_names.push_back(m_nameText[i].c_str());
        m_scripts[i].code->name = m_names[i];
    }
    Script_SetTable(static_cast<int32_t>(m_table.size()), m_table.data(), m_names.data());
}

bool MethodVM::Exec(const std::string& program)
{
    // After Scripts the program argument is ignored and the image already loaded runs.
    if (!m_loaded) {
        std::string errors;
        EXPECT_TRUE(m_image.Load(program, &errors, 17, 0, 0)) << errors;
        m_loaded = true;
    }
    RValue_Free(&m_result);
    RValue_SetUndefined(&m_result);
    try {
        VM_Exec(m_image.Code(), m_self, m_other, &m_result, nullptr, 0, nullptr);
        return true;
    } catch (const ErrorStop&) {
        return false;
    }
}

RValue MethodVM::MethodOf(int32_t id, CScriptObject* self)
{
    RValue out;
    RValue_SetUndefined(&out);
    RValue fid;
    RValue_SetReal(&fid, id);
    // On failure out stays undefined, and that is what the caller gets.
    EXPECT_TRUE(Method_Make(&out, self, &fid)) << id;
    return out;
}

void MethodVM::SetSelfVar(const char* name, const RValue& v)
{
    RValue* slot = m_self->GetOrAddSlot(Variable_GetOrAddSlot(name));
    ASSERT_NE(slot, nullptr);
    RValue_Copy(slot, &v);
}

} // namespace vmtest
