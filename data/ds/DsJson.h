// JSON text to and from script values (structs and arrays) and ds_maps
// (with nested maps and lists), with marker strings for what JSON cannot
// hold: NaN and the infinities, wide int64 values and references.
#pragma once

#include <cstdint>
#include <string>

#include "vm/RValue.h"

struct json_object;

// One value as a json-c object (null: JSON null). Holds the ds lock.
json_object* JSON_FromValue(const char* key, const RValue* value);
json_object* JSON_FromDsMap(int32_t mapIndex);
void JSON_ToValue(RValue* out, const char* key, json_object* object);
// Parses text into a value; false with *error set on a parse failure.
bool JSON_Parse(RValue* out, const char* text, std::string* error);
// A new ds_map from JSON text; -1 when the text does not parse.
int32_t JSON_TextToDsMap(const char* text);
int32_t JSON_ToDsMap(json_object* object);
// Serialises a json-c object (null gives "null").
std::string JSON_ToText(json_object* object, bool pretty);

// Text after the parsed value is refused unless the game turns this off.
extern bool g_JsonStrictEnd;

// json_stringify, json_parse, json_encode, json_decode.
void Json_RegisterBuiltins();
