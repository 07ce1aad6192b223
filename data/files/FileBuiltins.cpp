/*
 * Implements the script functions for testing, changing and searching files and folders, splitting
 * file names, reading the command line and loading CSV into a grid. Names from scripts pass
 * through the sandbox before the file system is touched: lookups may try both the save area and
 * the bundle, while changes resolve to a save root plus a relative path handed to SafeFile. A
 * directory search keeps its state in one shared record, so file_find_first, file_find_next and
 * file_find_close work on a single search at a time. InitFileFunctions resets that state and
 * registers the builtins.
 */
#include "data/files/FileBuiltins.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "Platform/OutputChannel.h"
#include "data/IBuffer.h"
#include "data/ds/DsGrid.h"
#include "data/ds/DsJson.h"
#include "data/files/FileHandles.h"
#include "data/files/FileReads.h"
#include "data/files/Ini.h"
#include "data/files/SafeFile.h"
#include "data/files/Zip.h"
#include "data/files/Sandbox.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

// Hook that supplies the argument words and their count. While it is null, parameter_count gives 0
// and parameter_string gives an empty string.
const char* const* (*g_FileCommandLine)(int32_t* count) = nullptr;

namespace {

// Names a find collects at most (a directory may be huge).
constexpr size_t kMaxFindNames = 65536;

// The one current search. names keeps the order in which entries were found, seen keeps a name
// from being listed twice, and next is the index of the name handed out last, not of the one to
// come.
struct FindList {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    size_t next = 0;
    bool active = false;
} g_Find;

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path)
{
    // stat follows links, so a link to a file counts as a file. Anything that exists and is not a
    // folder passes.
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsString(int32_t argc, const RValue* args, int32_t index)
{
    // Only the low 24 bits hold the kind; the top byte is masked off before the comparison.
    return index < argc && (args[index].kind & 0xFFFFFF) == VALUE_STRING;
}

std::string Text(int32_t argc, RValue* args, int32_t index)
{
    // Turns a null string into an empty one, so callers can build a std::string without a check of
    // their own.
    const char* s = Arg_GetString(argc, args, index);
    return s != nullptr ? s : "";
}

void SetText(RValue& result, const std::string& text) { RValue_SetString(&result, text.c_str()); }

// The write path of a name as the trusted folder and the rest below it
// (refusals reported): changes go through SafeFile, which walks the rest
// without following links.
bool ChangeTarget(const std::string& name, std::string* root, std::string* relative)
{
    std::string path;
    return Sandbox_ResolveSavePath(name.c_str(), &path) == 0 && Sandbox_SplitWritePath(path, root, relative);
}

size_t LastSeparator(const std::string& s) { return s.find_last_of("/\\"); }

// Collects the names in a mask's folder that match its last part.
void FindIn(const std::string& mask, int32_t attributes)
{
    const size_t cut = mask.find_last_of('/');
    if (cut == std::string::npos) return;
    const std::string dir = mask.substr(0, cut + 1), pattern = mask.substr(cut + 1);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        if (g_Find.names.size() >= kMaxFindNames) break;
        const std::string name = e->d_name;
        // With FNM_PERIOD a leading dot must be matched by a literal dot, so "*.txt" does not find
        // ".a.txt" even when hidden entries are asked for; ".*" does match it.
        if (name == "." || name == ".." || fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
        struct stat st;
        // An entry that cannot be examined, such as a link whose target is gone, is skipped rather
        // than ending the search.
        if (stat((dir + name).c_str(), &st) != 0) continue;
        int32_t attr = 0;
        if (S_ISDIR(st.st_mode)) attr |= 16;
        if (name[0] == '.') attr |= 2;
        if ((st.st_mode & S_IWUSR) == 0) attr |= 1;
        // Hidden and folder entries only when asked for; read-only asked
        // for lists only read-only entries.
        if ((attr & (2 | 16)) & ~attributes) continue;
        if ((attributes & 1) != 0 && (attr & 1) == 0) continue;
        // The save area and the bundle may hold the same name; only its first appearance is
        // listed.
        if (g_Find.seen.insert(name).second) g_Find.names.push_back(name);
    }
    closedir(d);
}

void ClearFind()
{
    g_Find.names.clear();
    g_Find.seen.clear();
    g_Find.next = 0;
    g_Find.active = false;
}

// Gives each handler the signature that Function_Add takes. The two instance parameters stay
// unnamed because no handler here uses them.
#define BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

BUILTIN(F_FileExists)
{
    const std::string name = Text(argc, args, 0);
    std::string path;
    // Looks in the bundle first and then in the save area; a hit in either is enough. A folder of
    // that name does not count.
    bool found = Sandbox_ResolveBundlePath(name.c_str(), &path) == 0 && IsFile(path);
    if (!found) found = Sandbox_ResolveSavePathQuiet(name.c_str(), &path) == 0 && IsFile(path);
    RValue_SetReal(&result, found ? 1 : 0);
}

BUILTIN(F_FileDelete)
{
    std::string root, relative;
    const bool ok = ChangeTarget(Text(argc, args, 0), &root, &relative) &&
                    SafeFile_Delete(root, relative) == SafeFileStatus::Ok;
    RValue_SetReal(&result, ok ? 1 : 0);
}

BUILTIN(F_FileRename)
{
    std::string fromRoot, from, toRoot, to;
    // Both names must resolve before the rename is attempted, so a refused destination leaves the
    // source untouched.
    const bool ok = ChangeTarget(Text(argc, args, 0), &fromRoot, &from) &&
                    ChangeTarget(Text(argc, args, 1), &toRoot, &to) &&
                    SafeFile_Rename(fromRoot, from, toRoot, to) == SafeFileStatus::Ok;
    RValue_SetReal(&result, ok ? 1 : 0);
}

BUILTIN(F_FileCopy)
{
    // Reports -1 for failure and 0 for success, unlike delete and rename, which return 0 and 1.
    // Setting -1 first covers both early returns.
    RValue_SetReal(&result, -1);
    const std::string source = Text(argc, args, 0), destination = Text(argc, args, 1);
    std::string from;
    std::vector<uint8_t> bytes;
    const bool read = Sandbox_FindForReading(source.c_str(), &from);
    FileHandle* h = read ? FileHandle_OpenPath(from, "rb") : nullptr;
    if (h == nullptr) {
        QV_DEBUG_LOG("Unable to open source file %s\n", source.c_str());
        return;
    }
    std::string root, relative;
    const bool ok = File_ResolveSaveParts(destination.c_str(), &root, &relative) &&
                    SafeFile_WriteAll(root, relative, h->buffer->DataBlock(), size_t(h->buffer->UsedSize())) ==
                        SafeFileStatus::Ok;
    // Closed only after the write, because the bytes written come straight from the handle's own
    // buffer, and before the check of ok, so that failure releases it too.
    FileHandle_Close(h);
    if (!ok) {
        QV_DEBUG_LOG("Unable to open destination file %s\n", destination.c_str());
        return;
    }
    RValue_SetReal(&result, 0);
}

BUILTIN(F_DirectoryExists)
{
    const std::string name = Text(argc, args, 0);
    std::string path;
    bool found = Sandbox_ResolveSavePathQuiet(name.c_str(), &path) == 0 && IsDirectory(path);
    if (!found) found = Sandbox_ResolveBundlePath(name.c_str(), &path) == 0 && IsDirectory(path);
    RValue_SetReal(&result, found ? 1 : 0);
}

BUILTIN(F_DirectoryCreate)
{
    std::string root, relative;
    const bool ok = ChangeTarget(Text(argc, args, 0), &root, &relative) &&
                    SafeFile_CreateDirectories(root, relative) == SafeFileStatus::Ok;
    RValue_SetReal(&result, ok ? 1 : 0);
}

BUILTIN(F_DirectoryDestroy)
{
    std::string root, relative;
    // Sets no result, so a refused name or a failed removal is not reported to the script through
    // the return value.
    if (ChangeTarget(Text(argc, args, 0), &root, &relative)) SafeFile_RemoveTree(root, relative);
}

BUILTIN(F_FileFindFirst)
{
    // Starting a new search drops the previous one, even if the new mask then matches nothing.
    ClearFind();
    const std::string mask = Text(argc, args, 0);
    const int32_t attributes = int32_t(Arg_GetReal(argc, args, 1));
    std::string path;
    // The save area is searched before the bundle, so its names come first in the list.
    if (Sandbox_ResolveSavePathQuiet(mask.c_str(), &path) == 0) FindIn(path, attributes);
    if (Sandbox_ResolveBundlePath(mask.c_str(), &path) == 0) FindIn(path, attributes);
    if (g_Find.names.empty()) return SetText(result, "");
    g_Find.active = true;
    SetText(result, g_Find.names[0]);
}

BUILTIN(F_FileFindNext)
{
    // With two names, file_find_first returns index 0, the next call moves to 1, and the call
    // after that finds 2 >= 2 and returns an empty string, as do all later ones. Without an active
    // search the result is empty too.
    if (!g_Find.active || g_Find.next + 1 >= g_Find.names.size()) {
        if (g_Find.active) g_Find.next = g_Find.names.size();
        return SetText(result, "");
    }
    SetText(result, g_Find.names[++g_Find.next]);
}

BUILTIN(F_FileFindClose) { ClearFind(); }

BUILTIN(F_FileAttributes)
{
    const std::string name = Text(argc, args, 0);
    std::string path;
    int32_t attr = 0;
    struct stat st;
    bool found = Sandbox_ResolveSavePathQuiet(name.c_str(), &path) == 0 && stat(path.c_str(), &st) == 0;
    if (!found) found = Sandbox_ResolveBundlePath(name.c_str(), &path) == 0 && stat(path.c_str(), &st) == 0;
    if (found) {
        // 16 marks a folder, 32 anything else, 1 no write permission for the owner and 2 a name
        // starting with a dot. A read-only file has 33, so a mask of 1 returns 1. A missing file
        // gives 0, the same as no matching bit.
        attr = S_ISDIR(st.st_mode) ? 16 : 32;
        if ((st.st_mode & S_IWUSR) == 0) attr |= 1;
        const std::string base = path.substr(path.find_last_of('/') + 1);
        if (!base.empty() && base[0] == '.') attr |= 2;
    }
    RValue_SetReal(&result, attr & Arg_GetInt32(argc, args, 1));
}

BUILTIN(F_FilenameName)
{
    const std::string p = Text(argc, args, 0);
    const size_t cut = LastSeparator(p);
    // "a/b.txt" gives "b.txt", a name without a separator comes back whole, and one that ends in a
    // separator gives an empty string.
    SetText(result, cut == std::string::npos ? p : p.substr(cut + 1));
}

// The folder of a bare name found by the read lookup, with its separator.
std::string FoundFolder(const std::string& name)
{
    std::string path;
    if (!Sandbox_FindForReading(name.c_str(), &path)) return std::string();
    // If the path has no slash, find_last_of gives npos, which plus 1 wraps to 0, so the folder is
    // empty.
    return path.substr(0, path.find_last_of('/') + 1);
}

BUILTIN(F_FilenamePath)
{
    if (!IsString(argc, args, 0)) return VM_Error("null string passed to filename_path");
    const std::string p = Text(argc, args, 0);
    if (p.empty()) return SetText(result, "");
    const size_t cut = LastSeparator(p);
    // The separator stays on the result: "a/b.txt" gives "a/". A bare name has no folder of its
    // own, so the one where the read lookup finds it is used.
    SetText(result, cut != std::string::npos ? p.substr(0, cut + 1) : FoundFolder(p));
}

BUILTIN(F_FilenameDir)
{
    if (!IsString(argc, args, 0)) return VM_Error("null string passed to filename_dir");
    const std::string p = Text(argc, args, 0);
    const size_t cut = LastSeparator(p);
    std::string dir = cut != std::string::npos ? p.substr(0, cut) : std::string();
    // Also reached by a name whose only separator is its first character, since the part before it
    // is empty.
    if (dir.empty() && !p.empty()) dir = FoundFolder(p);
    // FoundFolder returns its path with the slash, and this removes it. The size test keeps a lone
    // "/" from becoming empty.
    if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    SetText(result, dir);
}

BUILTIN(F_FilenameDrive)
{
    const std::string p = Text(argc, args, 0);
    // Setting bit 0x20 maps 'A'..'Z' onto 'a'..'z', so one range test covers both cases: "C:\x"
    // gives "C:".
    const bool drive = p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z');
    SetText(result, drive ? p.substr(0, 2) : std::string());
}

BUILTIN(F_FilenameExt) { SetText(result, File_GetExtension(Text(argc, args, 0).c_str())); }

BUILTIN(F_FilenameChangeExt)
{
    const std::string p = Text(argc, args, 0), ext = Text(argc, args, 1);
    const size_t dot = p.find_last_of('.');
    // The name is cut before its last dot and ext is appended exactly as given: "a.txt" with
    // ".png" gives "a.png", and an empty ext strips the extension. Only a name without a dot gets
    // one added in front of ext.
    if (dot != std::string::npos) return SetText(result, p.substr(0, dot) + ext);
    SetText(result, !ext.empty() && ext[0] != '.' ? p + "." + ext : p + ext);
}

BUILTIN(F_ParameterCount)
{
    int32_t count = 0;
    if (g_FileCommandLine != nullptr) g_FileCommandLine(&count);
    RValue_SetReal(&result, count);
}

BUILTIN(F_ParameterString)
{
    int32_t count = 0;
    const char* const* words = g_FileCommandLine != nullptr ? g_FileCommandLine(&count) : nullptr;
    const int32_t index = Arg_GetInt32(argc, args, 0);
    // An index outside the words, a null word or an absent hook gives an empty string instead of
    // an error.
    SetText(result, words != nullptr && index >= 0 && index < count && words[index] ? words[index] : "");
}

BUILTIN(F_EnvironmentGetVariable)
{
    std::string value;
    Environment_GetVariable(Text(argc, args, 0).c_str(), &value);
    SetText(result, value);
}

BUILTIN(F_LoadCsv)
{
    // Set before the argument check so that the result is a grid reference of -1 even when the
    // error is raised; a load that fails gives the same value.
    RValue_SetRef(&result, REFTAG_DS_GRID, -1);
    if (!IsString(argc, args, 0)) return VM_Error("load_csv - parameter should be a filename");
    RValue_SetRef(&result, REFTAG_DS_GRID, CSV_Load(Text(argc, args, 0).c_str()));
}

} // namespace

// Works in two passes: the first cuts the data into row ranges, the second splits each range into
// fields and stores them as strings. The first row alone fixes the width, so longer rows are cut
// off and shorter ones leave their remaining cells as the new grid had them. Returns the grid's
// index, or -1 when there are no rows or no grid could be made.
int32_t CSV_Parse(const uint8_t* data, size_t size)
{
    // Skips a UTF-8 byte order mark, which would otherwise become part of the first field.
    if (size > 2 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        data += 3;
        size -= 3;
    }
    // Rows: [start, end) ranges cut at line ends outside quotes; blank lines
    // and the second byte of CR LF make no row.
    std::vector<std::pair<size_t, size_t>> rows;
    bool quoted = false, lineStart = true, afterCR = false;
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        if (quoted) {
            if (c == '"') {
                // A doubled quote inside quotes is a literal quote, so both characters are passed
                // over and the quoted state continues. Line ends met while quoted stay inside the
                // row.
                if (i + 1 < size && data[i + 1] == '"') ++i;
                else quoted = false;
            }
            lineStart = afterCR = false;
            continue;
        }
        if (c == '\r' || c == '\n') {
            if (!lineStart && !afterCR) rows.emplace_back(start, i);
            afterCR = c == '\r';
            // A CR leaves lineStart set, so the LF of a CR LF pair finds an empty line and adds no
            // row.
            lineStart = true;
            start = i + 1;
            continue;
        }
        if (lineStart) start = i;
        if (c == '"') quoted = true;
        lineStart = afterCR = false;
    }
    // Adds a last line that has no line end; a quote left open also runs up to here.
    if (!lineStart && start < size) rows.emplace_back(start, size);
    if (rows.empty()) return -1;
    int64_t width = 1;
    quoted = false;
    for (size_t i = rows[0].first; i < rows[0].second; ++i) {
        // Simple toggling is enough for counting, since a doubled quote flips the state twice. The
        // row a,"b,c",d has two commas outside quotes and so gives width 3.
        if (data[i] == '"') quoted = !quoted;
        else if (data[i] == ',' && !quoted) ++width;
    }
    if (width > INT32_MAX || rows.size() > size_t(INT32_MAX)) return -1;
    const int32_t grid = DsGrid_Create(int32_t(width), int32_t(rows.size()));
    CDS_Grid* g = grid >= 0 ? DsGrid_Get(grid) : nullptr;
    if (g == nullptr || g->cells == nullptr) {
        // A grid that got a slot but no cells is given back here, so failure does not leave an
        // unused handle behind.
        if (grid >= 0) DS_DestroySlot(DS_TYPE_GRID, grid);
        return -1;
    }
    std::string field;
    for (size_t r = 0; r < rows.size(); ++r) {
        int32_t column = 0;
        quoted = false;
        field.clear();
        auto store = [&]() {
            if (column < width) {
                RValue v{};
                RValue_SetString(&v, field.c_str());
                g->SetCell(column, int32_t(r), &v);
                RValue_Free(&v);
            }
            ++column;
            field.clear();
        };
        for (size_t i = rows[r].first; i < rows[r].second; ++i) {
            const char c = char(data[i]);
            if (quoted) {
                if (c == '"') {
                    // The look-ahead is bounded by the row's end, not the data's, so a quote
                    // closing the row is not paired with a byte of the next line.
                    if (i + 1 < rows[r].second && data[i + 1] == '"') {
                        field += '"';
                        ++i;
                    } else {
                        quoted = false;
                    }
                } else {
                    field += c;
                }
            } else if (c == '"') {
                quoted = true;
            } else if (c == ',') {
                store();
                // Once the columns are full, the rest of a longer row is ignored.
                if (column >= width) break;
            } else {
                field += c;
            }
        }
        // The last field has no comma after it and is stored here; a row that ends in a comma gets
        // an empty field this way.
        if (column < width) store();
    }
    return grid;
}

int32_t CSV_Load(const char* name)
{
    std::string path;
    if (!Sandbox_FindForReading(name, &path)) return -1;
    FileHandle* h = FileHandle_OpenPath(path, "rb");
    if (h == nullptr) return -1;
    // The parser reads the handle's buffer in place, so the handle is closed only after it
    // returns.
    const int32_t grid = CSV_Parse(h->buffer->DataBlock(), size_t(h->buffer->UsedSize()));
    FileHandle_Close(h);
    return grid;
}

void InitFileFunctions()
{
    // Resetting the handle tables and the search first means no open file or half-finished find
    // carries over into the newly registered functions.
    FileTables_Reset();
    ClearFind();
    Function_Add("file_bin_open", F_FileBinOpen, 2);
    Function_Add("file_bin_rewrite", F_FileBinRewrite, 1);
    Function_Add("file_bin_close", F_FileBinClose, 1);
    Function_Add("file_bin_position", F_FileBinPosition, 1);
    Function_Add("file_bin_size", F_FileBinSize, 1);
    Function_Add("file_bin_seek", F_FileBinSeek, 2);
    Function_Add("file_bin_read_byte", F_FileBinReadByte, 1);
    Function_Add("file_bin_write_byte", F_FileBinWriteByte, 2);
    Function_Add("file_text_open_from_string", F_FileTextOpenFromString, 1);
    Function_Add("file_text_open_read", F_FileTextOpenRead, 1);
    Function_Add("file_text_open_write", F_FileTextOpenWrite, 1);
    Function_Add("file_text_open_append", F_FileTextOpenAppend, 1);
    Function_Add("file_text_close", F_FileTextClose, 1);
    Function_Add("file_text_read_string", F_FileTextReadString, 1);
    Function_Add("file_text_read_real", F_FileTextReadReal, 1);
    Function_Add("file_text_readln", F_FileTextReadln, 1);
    Function_Add("file_text_eof", F_FileTextEof, 1);
    Function_Add("file_text_eoln", F_FileTextEoln, 1);
    Function_Add("file_text_write_string", F_FileTextWriteString, 2);
    Function_Add("file_text_write_real", F_FileTextWriteReal, 2);
    Function_Add("file_text_writeln", F_FileTextWriteln, 1);
    Function_Add("file_exists", F_FileExists, 1);
    Function_Add("file_delete", F_FileDelete, 1);
    Function_Add("file_rename", F_FileRename, 2);
    Function_Add("file_copy", F_FileCopy, 2);
    Function_Add("directory_exists", F_DirectoryExists, 1);
    Function_Add("directory_create", F_DirectoryCreate, 1);
    Function_Add("directory_destroy", F_DirectoryDestroy, 1);
    Function_Add("file_find_first", F_FileFindFirst, 2);
    // Takes no arguments, and neither does file_find_close: both act on the search that
    // file_find_first left in g_Find.
    Function_Add("file_find_next", F_FileFindNext, 0);
    Function_Add("file_find_close", F_FileFindClose, 0);
    Function_Add("file_attributes", F_FileAttributes, 2);
    Function_Add("filename_name", F_FilenameName, 1);
    Function_Add("filename_path", F_FilenamePath, 1);
    Function_Add("filename_dir", F_FilenameDir, 1);
    Function_Add("filename_drive", F_FilenameDrive, 1);
    Function_Add("filename_ext", F_FilenameExt, 1);
    Function_Add("filename_change_ext", F_FilenameChangeExt, 2);
    Function_Add("parameter_count", F_ParameterCount, 0);
    Function_Add("parameter_string", F_ParameterString, 1);
    Function_Add("environment_get_variable", F_EnvironmentGetVariable, 1);
    Ini_RegisterBuiltins();
    // HTTP builtins have no implementation yet; the JSON ones keep the
    // order they were first registered in.
    Json_RegisterBuiltins();
    // Only the synchronous unzip exists of the archive builtins.
    Zip_RegisterBuiltins();
    Function_Add("load_csv", F_LoadCsv, 1);
}
