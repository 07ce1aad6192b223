// A builtin that tests pass as a callback (by its function id, which the
// callable reader wraps in a method): it records each call's arguments as
// text and runs a body the test chooses to make the result.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "vm/Builtins.h"
#include "vm/Method.h"
#include "vm/RValue.h"
#include "vm/RefArray.h"

namespace cbtest {

// Text of a value for the call log: strings bare, numbers with %g, bools
// true/false, arrays as [a,b].
inline std::string Text(const RValue* v)
{
    switch (v->kind & KIND_MASK) {
    case VALUE_STRING: return v->str && v->str->text ? v->str->text : "<null>";
    case VALUE_REAL: {
        char b[64];
        snprintf(b, sizeof b, "%g", v->real);
        return b;
    }
    case VALUE_INT32: return "i" + std::to_string(v->v32);
    case VALUE_BOOL: return v->real != 0 ? "true" : "false";
    case VALUE_UNDEFINED: return "undefined";
    case VALUE_ARRAY: {
        std::string s = "[";
        for (int32_t i = 0; v->arr && i < v->arr->length; ++i) s += (i ? "," : "") + Text(&v->arr->elements[i]);
        return s + "]";
    }
    default: return "?";
    }
}

inline std::vector<std::string> g_calls;
inline std::function<void(RValue& result, int32_t argc, RValue* args)> g_body;

inline void F_TestCallback(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    std::string entry;
    for (int32_t i = 0; i < argc; ++i) entry += (i ? "|" : "") + Text(&args[i]);
    g_calls.push_back(entry);
    if (g_body) g_body(result, argc, args);
}

// Installs the method services and registers the callback; returns its id.
inline double Install()
{
    Method_InstallServices();
    g_calls.clear();
    g_body = nullptr;
    Function_Add("test_callback", F_TestCallback, -1);
    int32_t id = -1;
    Function_Find("test_callback", &id);
    return id;
}

inline void Reset()
{
    g_calls.clear();
    g_body = nullptr;
    Method_Reset();
    g_ArgReaderHooks = ArgReaderHooks{};
}

// Thrown by a callback body to leave the builtin the way a native script
// exception does.
struct Thrown {
    int32_t atCall;
};

} // namespace cbtest
