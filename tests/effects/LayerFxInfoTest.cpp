// Effect definitions read from their JSON text and made up from names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/layerfx/FXInfo.h"

namespace {

FXInfo Parse(const std::string& text)
{
    FXInfo info;
    FXInfo_Parse(info, text.c_str());
    return info;
}

std::string Param(const std::string& body)
{
    return R"({"name": "x", "type": "filter", "parameters": [{"name": "p", )" + body + "}]}";
}

} // namespace

TEST(LayerFxInfo, DefinitionsAndParameterBuffers)
{
    const FXInfo f = Parse(Param(R"("type": "float", "elements": 1, "default": 0.5)"));
    EXPECT_EQ(f.type, FX_TYPE_FILTER);
    EXPECT_EQ(f.shaderOrScript, "x_shader");
    ASSERT_EQ(f.params.size(), 1u);
    EXPECT_EQ(f.params[0].type, FX_PARAM_FLOAT);
    EXPECT_TRUE(f.params[0].hasDefaults);
    EXPECT_EQ(f.params[0].defaults.numbers, std::vector<double>{0.5});

    // An array fills (array size) x elements values, zero beyond those given.
    const FXInfo a = Parse(Param(R"("type": "int", "elements": 2, "arraysize": 3, "defaults": [1, 2, 3])"));
    EXPECT_EQ(a.params[0].defaults.numbers, (std::vector<double>{1, 2, 3, 0, 0, 0}));

    // A single value is taken only for a scalar.
    const FXInfo v = Parse(Param(R"("type": "float", "elements": 4, "default": 1)"));
    EXPECT_FALSE(v.params[0].hasDefaults);

    // Sampler options; on a float they set nothing.
    const FXInfo s = Parse(Param(R"("type": "sampler", "elements": 1, "options": "filter|repeat", "default": "spr")"));
    EXPECT_TRUE(s.params[0].repeat && s.params[0].filter);
    EXPECT_EQ(s.params[0].defaults.texts, std::vector<std::string>{"spr"});
    const FXInfo o = Parse(Param(R"("type": "float", "elements": 1, "options": "filter|repeat")"));
    EXPECT_FALSE(o.params[0].repeat || o.params[0].filter);

    // Types are exact texts; a malformed parameter is skipped, the rest kept.
    EXPECT_EQ(Parse(R"({"name": "x", "type": "Filter"})").type, FX_TYPE_NONE);
    const FXInfo m = Parse(R"({"name": "e", "type": "effect", "scriptname": "ctor",
        "parameters": [3, {"name": "q", "type": "bool", "elements": 1, "default": true}]})");
    EXPECT_EQ(m.type, FX_TYPE_EFFECT);
    EXPECT_EQ(m.shaderOrScript, "ctor");
    ASSERT_EQ(m.params.size(), 1u);
    EXPECT_EQ(m.params[0].name, "q");
    EXPECT_EQ(m.params[0].defaults.numbers, std::vector<double>{1});

    // A hostile declared size is capped, not allocated.
    const FXInfo h = Parse(Param(R"("type": "float", "elements": 2147483647, "arraysize": 2147483647, "defaults": [1])"));
    EXPECT_EQ(h.params[0].defaults.numbers.size(), size_t(kFXMaxParamValues));
}

TEST(LayerFxInfo, NamesWithoutDefinitionsGetDefaults)
{
    FXInfo_Clear();
    const FXInfo* e = FXInfo_Find("_effect_qvglow");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, FX_TYPE_EFFECT);
    EXPECT_EQ(e->shaderOrScript, "_effect_qvglow");
    const FXInfo* f = FXInfo_Find("qvglow");
    EXPECT_EQ(f->type, FX_TYPE_FILTER);
    EXPECT_EQ(f->shaderOrScript, "qvglow_shader");
    EXPECT_EQ(FXInfo_Find("qvglow"), f); // kept

    // A second definition under a name replaces the first.
    FXInfo_Insert("qvglow", Parse(R"({"name": "qvglow", "type": "effect", "scriptname": "s"})"));
    EXPECT_EQ(FXInfo_Find("qvglow")->type, FX_TYPE_EFFECT);
    FXInfo_Clear();
}
