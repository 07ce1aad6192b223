// Command-line face of the containers for the Python oracles in this folder.
//   order: reads keys ("s:<text>" or "n:<number>", one a line), sets each in
//          a ds_map, prints the walk as "<hash hex> <key line>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "data/ds/DsGrid.h"
#include "data/ds/DsJson.h"
#include "data/ds/DsList.h"
#include "data/ds/DsMap.h"
#include "data/ds/DsSequential.h"
#include "data/ds/DsText.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/Variable.h"

#include <json-c/json.h>

namespace {

int Order()
{
    CDS_Map map;
    std::string line;
    int i = 0;
    while (std::getline(std::cin, line)) {
        RValue key;
        if (line.rfind("s:", 0) == 0) RValue_InitString(&key, line.c_str() + 2);
        else if (line.rfind("n:", 0) == 0) RValue_SetReal(&key, strtod(line.c_str() + 2, nullptr));
        else continue;
        const RValue value = RValue_MakeReal(i++);
        map.Set(&key, &value, nullptr);
        RValue_Free(&key);
    }
    for (const DsMapNode* n = map.First(); n != nullptr; n = map.Next(n)) {
        if ((n->key.kind & KIND_MASK) == VALUE_STRING) printf("%08x s:%s\n", DS_HashValue(&n->key), n->key.str->text);
        else printf("%08x n:%.17g\n", DS_HashValue(&n->key), n->key.real);
    }
    return 0;
}

// text: reads a container text of the type (1 map .. 6 priority) from
// stdin into a new container and prints the text written back, or REFUSED.
std::string TextOf(int32_t type, bool legacy, const std::string& text)
{
    DsContainer* c = nullptr;
    switch (type) {
    case DS_TYPE_MAP: c = new CDS_Map(); break;
    case DS_TYPE_LIST: c = new CDS_List(); break;
    case DS_TYPE_STACK: c = new CDS_Stack(); break;
    case DS_TYPE_QUEUE: c = new CDS_Queue(); break;
    case DS_TYPE_GRID: c = new CDS_Grid(); break;
    case DS_TYPE_PRIORITY: c = new CDS_Priority(); break;
    default: return "BAD TYPE";
    }
    std::string out = DsText_Read(type, c, text.c_str(), legacy) ? DsText_Write(type, c) : "REFUSED";
    delete c;
    return out;
}

int Text(int32_t type, bool legacy)
{
    std::string text, line;
    while (std::getline(std::cin, line)) text += line;
    printf("%s\n", TextOf(type, legacy, text).c_str());
    return 0;
}

void JsonInit()
{
    GC_SetMainThread();
    Variable_BuiltIn_Init([] {}, nullptr);
    Variable_InitNameTables(0, 8);
    GC_Enable(false);
}

// json_parse then json_stringify, or "ERROR <message>".
std::string JsonOf(const std::string& text)
{
    RValue v = RValue_MakeUndefined();
    std::string error;
    if (!JSON_Parse(&v, text.c_str(), &error)) return "ERROR " + error;
    json_object* j = JSON_FromValue(nullptr, &v);
    std::string out = JSON_ToText(j, false);
    json_object_put(j);
    RValue_Free(&v);
    return out;
}

// json: parses the JSON text on stdin and prints what JsonOf gives.
int Json()
{
    JsonInit();
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    printf("%s\n", JsonOf(text).c_str());
    return 0;
}

// batch: many cases in one process (a process per case under the
// sanitizers costs minutes). Each case is a line "json <bytes>" or
// "text <type> <legacy> <bytes>" followed by that many bytes of input; each
// answer is "<bytes>\n" and the output. The oracles rerun a case alone when
// a batch dies, so a crash still names its input.
int Batch()
{
    JsonInit();
    std::string head;
    while (std::getline(std::cin, head)) {
        char mode[8] = {};
        int type = 0, legacy = 0;
        long long bytes = -1;
        if (sscanf(head.c_str(), "json %lld", &bytes) == 1) strcpy(mode, "json");
        else if (sscanf(head.c_str(), "text %d %d %lld", &type, &legacy, &bytes) == 3) strcpy(mode, "text");
        if (bytes < 0 || bytes > (1LL << 30)) return 2;
        std::string input(size_t(bytes), '\0');
        if (!std::cin.read(input.data(), bytes)) return 2;
        const std::string out = mode[0] == 'j' ? JsonOf(input) : TextOf(type, legacy > 0, input);
        printf("%zu\n", out.size());
        fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "order") == 0) return Order();
    if (argc >= 2 && strcmp(argv[1], "json") == 0) return Json();
    if (argc >= 2 && strcmp(argv[1], "batch") == 0) return Batch();
    if (argc >= 3 && strcmp(argv[1], "text") == 0) return Text(atoi(argv[2]), argc >= 4 && atoi(argv[3]) > 0);
    fprintf(stderr, "usage: %s order\n", argv[0]);
    return 2;
}
