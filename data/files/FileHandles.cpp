/*
 * Serves script files from two fixed tables, one for bytes and one for text, whose slots tie an id
 * to an in-memory handle. An open builtin pairs a free slot with a sandbox-resolved path, and
 * OpenPath and OpenBytes turn the mode text into a filled buffer, a start position and a
 * write-back path. The other builtins find their slot through BinarySlot or TextSlot and share the
 * buffer's single position, so what a read returns depends on the calls before it. Edits reach the
 * disk when FileHandle_Close saves a writable handle.
 */
#include "data/files/FileHandles.h"

#include <locale.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "Platform/OutputChannel.h"
#include "data/IBuffer.h"
#include "data/files/FileReads.h"
#include "data/files/SafeFile.h"
#include "data/files/Sandbox.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

namespace {

// A default-constructed slot is a free one. The handle is a plain pointer, so it must be closed
// before the slot is cleared.
struct FileSlot {
    bool inUse = false;
    int32_t mode = 0; // binary: the file_bin_open mode; text: 1 read, 2 write
    std::string path;
    FileHandle* handle = nullptr;
};
// Ids are separate per table: binary id 1 and text id 1 can be open at once and name different
// files.
FileSlot g_Binary[kFileSlots];
FileSlot g_Text[kFileSlots];

constexpr int32_t kTextRead = 1, kTextWrite = 2;

// Built on first use and kept for the whole run, since reading and writing reals both need '.' as
// the decimal point whatever locale the process uses.
locale_t CLocale()
{
    static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

// A resolved path read whole: below the save area or the temporary
// directory no link is followed; elsewhere (the game directory, an allowed
// file) links are followed. Only regular files are read.
bool ReadPath(const std::string& path, std::vector<uint8_t>* out)
{
    if (path.empty()) return false;
    const std::string root = Sandbox_TrustedRootOf(path);
    // The reader wants the name below the root, so the root's length is cut off the front: root
    // "/save/" and path "/save/a/b.txt" give "a/b.txt".
    if (!root.empty())
        return SafeFile_ReadAll(root, path.substr(root.size()), uint64_t(kBufferMaxSize), out) == SafeFileStatus::Ok;
    return SafeFile_ReadAllFollowing(path, uint64_t(kBufferMaxSize), out) == SafeFileStatus::Ok;
}

bool ReadBundle(const char* name, std::vector<uint8_t>* out)
{
    std::string path;
    return Sandbox_ResolveBundlePath(name, &path) == 0 && ReadPath(path, out);
}

bool ReadSave(const char* name, std::vector<uint8_t>* out)
{
    std::string path;
    return Sandbox_ResolveSavePathQuiet(name, &path) == 0 && ReadPath(path, out);
}

// A bare file name has no parent text, and then nothing is created.
void CreateParents(const std::string& path)
{
    const std::string parent = Filename_Path(path.c_str(), false);
    if (!parent.empty()) Directory_Create(parent.c_str());
}

// The lowest free id, or -1 after "Cannot open another file (maximum exceeded)."
int32_t FindSlot(FileSlot* table)
{
    // Starting at 1 leaves 31 usable ids. The slot is not claimed here: the caller sets inUse
    // after its open succeeds, so a failed open uses up no id.
    for (int32_t i = 1; i < kFileSlots; ++i) {
        if (!table[i].inUse) {
            table[i].path.clear();
            return i;
        }
    }
    VM_Error("Cannot open another file (maximum exceeded).");
    return -1;
}

// Resets the fields without deleting the handle. Callers close or delete it first, or the buffer
// would leak.
void FreeSlot(FileSlot& slot)
{
    slot = FileSlot{};
}

// The range test comes first, so an id straight from a script never indexes outside the table.
FileSlot* BinarySlot(int32_t id)
{
    return id >= 1 && id < kFileSlots && g_Binary[id].inUse && g_Binary[id].handle != nullptr ? &g_Binary[id]
                                                                                               : nullptr;
}

// A slot open in the other mode also yields null, so the text builtins need one check to refuse
// both a bad id and a read from a file opened for writing.
FileSlot* TextSlot(int32_t id, int32_t mode)
{
    return id >= 1 && id < kFileSlots && g_Text[id].inUse && g_Text[id].mode == mode && g_Text[id].handle != nullptr
               ? &g_Text[id]
               : nullptr;
}

int64_t Used(const IBuffer* b) { return int64_t(b->UsedSize()); }
int64_t Pos(const IBuffer* b) { return int64_t(b->Position()); }

// Passes a zero-terminated string, so text holding a zero byte is cut there in the result.
void SetString(RValue& result, const std::string& text) { RValue_SetString(&result, text.c_str()); }

// Turns a null argument into "", because building a std::string from null is undefined.
std::string ArgText(int32_t argc, RValue* args, int32_t index)
{
    const char* s = Arg_GetString(argc, args, index);
    return s != nullptr ? s : "";
}

FileHandle* OpenPath(const std::string& path, const char* mode);

// Looks for the slot before opening, so a full table is reported without reading the file. The
// mode text decides the direction: 'w' or 'a' makes a write slot, which TextSlot then refuses to
// readers even for "a+".
int32_t OpenText(const char* name, const char* mode, const std::string& slotPath)
{
    const int32_t id = FindSlot(g_Text);
    if (id < 0) return -1;
    FileHandle* h = OpenPath(name, mode);
    if (h == nullptr) {
        QV_DEBUG_LOG("ERROR!!! :: Failed to open file: %s\n", name);
        return -1;
    }
    FileSlot& slot = g_Text[id];
    slot.inUse = true;
    slot.mode = (strchr(mode, 'w') || strchr(mode, 'a')) ? kTextWrite : kTextRead;
    slot.path = slotPath;
    slot.handle = h;
    return id;
}

} // namespace

namespace {

// Null comes back only for a mode that cannot write and has no file. "rb" on a missing file fails,
// while "rw" on the same file gives an empty buffer that is saved on close.
FileHandle* OpenBytes(std::vector<uint8_t>& bytes, bool haveFile, const char* writePath, const char* mode)
{
    const bool text = strchr(mode, 't') != nullptr, append = strchr(mode, 'a') != nullptr;
    const bool write = strchr(mode, 'w') != nullptr || append || strchr(mode, '+') != nullptr;
    if (!haveFile && !write) return nullptr;
    auto* h = new FileHandle;
    h->buffer = new IBuffer(int64_t(bytes.size()), eBufferKind_Grow, 1);
    if (!bytes.empty()) {
        h->buffer->WriteBytes(bytes.data(), 1, int64_t(bytes.size()));
        // Filling the buffer leaves the position at its end, so it is put back to the start for
        // reading.
        h->buffer->Seek(0, 0);
    }
    // A UTF-8 byte order mark is stepped over, not removed: for EF BB BF 41 the first read gets
    // 41, while the used size stays 4.
    if (haveFile && text && bytes.size() > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        h->buffer->Seek(0, 3);
    if (write) {
        // Appending starts behind the existing bytes. It comes after the mark handling, so the end
        // position wins when both apply.
        if (haveFile && append) h->buffer->Seek(0, int64_t(bytes.size()));
        h->writeBackPath = writePath;
        h->writeBack = true;
    }
    h->textMode = text;
    return h;
}

// The builtins' open of a path they resolved themselves.
FileHandle* OpenPath(const std::string& path, const char* mode)
{
    std::vector<uint8_t> bytes;
    // "wb" has neither 'r' nor 'a', so the old file is not read and the buffer starts empty. "rw"
    // contains 'r' and therefore keeps the old contents.
    const bool haveFile = (strchr(mode, 'r') || strchr(mode, 'a')) && ReadPath(path, &bytes);
    return OpenBytes(bytes, haveFile, path.c_str(), mode);
}

} // namespace

FileHandle* FileHandle_OpenPath(const std::string& path, const char* mode)
{
    // The mode is searched with strchr, which needs a real string.
    return mode != nullptr ? OpenPath(path, mode) : nullptr;
}

FileHandle* FileHandle_Open(const char* name, const char* mode)
{
    if (name == nullptr || mode == nullptr) return nullptr;
    std::vector<uint8_t> bytes;
    bool haveFile = false;
    if ((strchr(mode, 'r') || strchr(mode, 'a')) && name[0] != 0)
        haveFile = ReadBundle(name, &bytes) || ReadSave(name, &bytes);
    return OpenBytes(bytes, haveFile, name, mode);
}

bool FileHandle_Close(FileHandle* h)
{
    if (h == nullptr) return false;
    bool written = false;
    // Saves from offset 0 to the used size, wherever the position stands. An empty path, left by a
    // refused name, skips the save and the result stays false.
    if (h->writeBack && !h->writeBackPath.empty())
        written = h->buffer->Save(h->writeBackPath.c_str(), 0, Used(h->buffer));
    delete h->buffer;
    delete h;
    return written;
}

int64_t FileHandle_WriteText(FileHandle* h, const char* text)
{
    if (h == nullptr || text == nullptr) return 0;
    const size_t n = strlen(text);
    std::string out;
    // Leaves room for one added CR per eight characters, so typical text needs no regrowth; denser
    // line breaks still work, as the string grows.
    out.reserve(n + n / 8);
    for (size_t i = 0; i < n; ++i) {
        // "a\nb\r\nc" becomes "a\r\nb\r\nc": the first LF gains a CR and the second already has
        // one. The look back stays within this call's text.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return h->buffer->WriteBytes(out.data(), 1, int64_t(out.size()));
}

// Deletes handles directly instead of closing them, so unsaved edits are dropped and no file is
// written.
void FileTables_Reset()
{
    for (int32_t i = 0; i < kFileSlots; ++i) {
        for (FileHandle* h : {g_Binary[i].handle, g_Text[i].handle}) {
            if (h == nullptr) continue;
            delete h->buffer;
            delete h;
        }
        FreeSlot(g_Binary[i]);
        FreeSlot(g_Text[i]);
    }
}

void File_CloseAll()
{
    for (FileSlot& slot : g_Binary) {
        // Closing, unlike the reset above, saves writable handles. The text table is not touched
        // here.
        if (slot.handle != nullptr) FileHandle_Close(slot.handle);
        FreeSlot(slot);
    }
}

// ---------------------------------------------------------------------------
// Binary files

QV_FILE_BUILTIN(F_FileBinOpen)
{
    // The result is -1 from the start, so each early return below reports failure.
    RValue_SetReal(&result, -1);
    const std::string name = ArgText(argc, args, 0);
    const int32_t mode = Arg_GetInt32(argc, args, 1);
    const int32_t id = FindSlot(g_Binary);
    if (id < 0) return;
    // The save-area file, else the game-directory file, else (a new file)
    // the save-area path.
    std::string path;
    if (!Sandbox_FindForReading(name.c_str(), &path)) Sandbox_ResolveSavePathQuiet(name.c_str(), &path);
    FileHandle* h = nullptr;
    if (!path.empty()) {
        // Parent directories are made at open for the writing modes, so they are in place when the
        // close saves.
        if (mode != 0) CreateParents(path);
        // Mode 0 reads, 1 starts empty, and every other value keeps the old bytes and allows
        // writing back.
        h = OpenPath(path, mode == 0 ? "rb" : mode == 1 ? "wb" : "rw");
    }
    if (h == nullptr) {
        QV_DEBUG_LOG("Error opening binary file %s\n", name.c_str());
        return;
    }
    FileSlot& slot = g_Binary[id];
    slot.inUse = true;
    slot.mode = mode;
    slot.path = path;
    slot.handle = h;
    RValue_SetReal(&result, id);
}

// Closing first saves any pending edits of a writable handle; the slot then gets an empty writable
// buffer under the same id and path. The mode becomes 1, so byte reads are refused from here on,
// and the next close replaces the file with whatever was written since.
QV_FILE_BUILTIN(F_FileBinRewrite)
{
    FileSlot* slot = BinarySlot(Arg_GetInt32(argc, args, 0));
    if (slot == nullptr) {
        VM_Error("Trying to rewrite unopened file.");
        return;
    }
    FileHandle_Close(slot->handle);
    slot->handle = OpenPath(slot->path, "wb+");
    slot->mode = 1;
    if (slot->handle == nullptr) FreeSlot(*slot);
}

QV_FILE_BUILTIN(F_FileBinClose)
{
    RValue_SetReal(&result, 0);
    FileSlot* slot = BinarySlot(Arg_GetInt32(argc, args, 0));
    if (slot == nullptr) {
        VM_Error("Trying to close unopened file.");
        return;
    }
    // Yields 1 only when bytes were saved, so closing a file opened with mode 0 gives 0 without
    // that being an error.
    RValue_SetReal(&result, FileHandle_Close(slot->handle) ? 1 : 0);
    FreeSlot(*slot);
}

QV_FILE_BUILTIN(F_FileBinSize)
{
    RValue_SetReal(&result, -1);
    FileSlot* slot = BinarySlot(Arg_GetInt32(argc, args, 0));
    if (slot == nullptr) return VM_Error("File is not opened.");
    RValue_SetReal(&result, double(Used(slot->handle->buffer)));
}

QV_FILE_BUILTIN(F_FileBinPosition)
{
    RValue_SetReal(&result, -1);
    FileSlot* slot = BinarySlot(Arg_GetInt32(argc, args, 0));
    if (slot == nullptr) return VM_Error("File is not opened.");
    RValue_SetReal(&result, double(Pos(slot->handle->buffer)));
}

QV_FILE_BUILTIN(F_FileBinSeek)
{
    FileSlot* slot = BinarySlot(Arg_GetInt32(argc, args, 0));
    if (slot == nullptr) return VM_Error("File is not opened.");
    // Negative offsets become 0, so -5 seeks to the start. No upper limit is applied here.
    slot->handle->buffer->Seek(0, std::max<int64_t>(0, Arg_GetInt32(argc, args, 1)));
}

QV_FILE_BUILTIN(F_FileBinReadByte)
{
    RValue_SetReal(&result, 0);
    FileSlot* slot = BinarySlot(Arg_GetInt32(argc, args, 0));
    if (slot == nullptr) return VM_Error("File is not opened.");
    IBuffer* b = slot->handle->buffer;
    uint8_t byte = 0;
    // The end is tested before reading, so a read at the end raises the error and leaves the
    // result at 0.
    if ((slot->mode != 0 && slot->mode != 2) || Pos(b) >= Used(b) || b->ReadBytes(&byte, 1) != 1)
        return VM_Error("Error reading byte.");
    RValue_SetReal(&result, byte);
}

QV_FILE_BUILTIN(F_FileBinWriteByte)
{
    FileSlot* slot = BinarySlot(Arg_GetInt32(argc, args, 0));
    if (slot == nullptr) return VM_Error("File is not opened.");
    // Keeps the low eight bits: 300 is stored as 44 and -1 as 255.
    const uint8_t byte = uint8_t(Arg_GetInt32(argc, args, 1) & 0xFF);
    // In a slot opened with mode 0 the byte is dropped without an error.
    if (slot->mode == 1 || slot->mode == 2) slot->handle->buffer->WriteBytes(&byte, 1, 1);
}

// ---------------------------------------------------------------------------
// Text files

QV_FILE_BUILTIN(F_FileTextOpenFromString)
{
    RValue_SetReal(&result, -1);
    // Only the low 24 bits of the kind are compared, so flags above them do not make a string look
    // like another type.
    if (argc < 1 || (args[0].kind & 0xFFFFFF) != VALUE_STRING) {
        QV_DEBUG_LOG("ERROR!!! :: wrong type for filename\n");
        return;
    }
    const int32_t id = FindSlot(g_Text);
    if (id < 0) return;
    const char* text = Arg_GetString(argc, args, 0);
    const size_t n = text != nullptr ? strlen(text) : 0;
    auto* h = new FileHandle;
    h->buffer = new IBuffer(int64_t(n), eBufferKind_Grow, 1);
    if (n > 0) h->buffer->WriteBytes(text, 1, int64_t(n));
    // Rewinds after the fill. Write-back stays off for this handle, so its close saves nothing and
    // returns 0.
    h->buffer->Seek(0, 0);
    h->textMode = true;
    FileSlot& slot = g_Text[id];
    slot.inUse = true;
    slot.mode = kTextRead;
    slot.path = "FileFromString";
    slot.handle = h;
    RValue_SetReal(&result, id);
}

QV_FILE_BUILTIN(F_FileTextOpenRead)
{
    RValue_SetReal(&result, -1);
    const std::string name = ArgText(argc, args, 0);
    std::string path;
    if (!Sandbox_FindForReading(name.c_str(), &path)) {
        // Run only for its error: with a full table the script gets the "maximum exceeded" message
        // instead of the log line, just as it would for a file that exists.
        if (FindSlot(g_Text) < 0) return;
        QV_DEBUG_LOG("ERROR!!! :: Failed to open file: %s\n", name.c_str());
        return;
    }
    RValue_SetReal(&result, OpenText(path.c_str(), "rt", path));
}

QV_FILE_BUILTIN(F_FileTextOpenWrite)
{
    RValue_SetReal(&result, -1);
    const std::string name = ArgText(argc, args, 0);
    std::string path;
    // A refused name still opens; its close then reports 0.
    if (Sandbox_ResolveSavePath(name.c_str(), &path) == 0) CreateParents(path);
    // "w" ignores any existing contents; they stay on disk until the close replaces them.
    RValue_SetReal(&result, OpenText(path.c_str(), "w", path));
}

QV_FILE_BUILTIN(F_FileTextOpenAppend)
{
    RValue_SetReal(&result, -1);
    const std::string name = ArgText(argc, args, 0);
    std::string path;
    if (Sandbox_ResolveSavePath(name.c_str(), &path) == 0) {
        // A file shipped with the game is continued in the save area.
        std::vector<uint8_t> shipped;
        std::string root, relative;
        // The copy is made only when the save area has no such file, so earlier appended text is
        // never overwritten. It must come before OpenText, which reads this path to get the
        // starting contents.
        if (!File_Exists(path.c_str()) && ReadBundle(name.c_str(), &shipped) &&
            File_ResolveSaveParts(name.c_str(), &root, &relative))
            SafeFile_WriteAll(root, relative, shipped.data(), shipped.size());
        CreateParents(path);
    }
    RValue_SetReal(&result, OpenText(path.c_str(), "a+", path));
}

QV_FILE_BUILTIN(F_FileTextClose)
{
    RValue_SetReal(&result, 0);
    const int32_t id = Arg_GetInt32(argc, args, 0);
    if (id < 1 || id >= kFileSlots) {
        VM_Error("Trying to close text file that has not been opened.");
        return;
    }
    FileSlot& slot = g_Text[id];
    // An id in range but not open returns 0 quietly, so closing twice raises nothing; only ids
    // outside 1 to 31 are errors.
    if (!slot.inUse) return;
    RValue_SetReal(&result, FileHandle_Close(slot.handle) ? 1 : 0);
    FreeSlot(slot);
}

QV_FILE_BUILTIN(F_FileTextReadString)
{
    RValue_SetString(&result, "");
    FileSlot* slot = TextSlot(Arg_GetInt32(argc, args, 0), kTextRead);
    if (slot == nullptr) return VM_Error("File is not opened for reading.");
    IBuffer* b = slot->handle->buffer;
    const int64_t used = Used(b);
    int64_t p = Pos(b);
    if (p >= used) {
        // The end tests in this group use >=, so a position beyond the last byte still counts as
        // the end.
        b->Seek(0, used + 1);
        return;
    }
    const uint8_t* data = b->DataBlock();
    std::string text;
    // Stops in front of the line break and does not consume it. With "ab\r\ncd" the first call
    // returns "ab" and leaves the position at 2; further calls return "" until F_FileTextReadln
    // moves on. Bytes of 0xFF are skipped.
    for (; p < used && data[p] != '\r' && data[p] != '\n'; ++p)
        if (data[p] != 0xFF) text += char(data[p]);
    b->Seek(0, p);
    SetString(result, text);
}

QV_FILE_BUILTIN(F_FileTextReadln)
{
    RValue_SetString(&result, "");
    FileSlot* slot = TextSlot(Arg_GetInt32(argc, args, 0), kTextRead);
    if (slot == nullptr) return VM_Error("File is not opened for reading.");
    IBuffer* b = slot->handle->buffer;
    const int64_t used = Used(b);
    int64_t p = Pos(b);
    if (p >= used) return;
    const uint8_t* data = b->DataBlock();
    const int64_t start = p;
    // The increment inside the test steps past the LF, so the returned text includes the line
    // break: "ab\r\ncd" read from 0 gives "ab\r\n" and position 4. A lone CR does not end the
    // line, and a last line without LF ends at the used size.
    while (p < used && data[p++] != '\n') {
    }
    b->Seek(0, p);
    SetString(result, std::string(reinterpret_cast<const char*>(data + start), size_t(p - start)));
}

QV_FILE_BUILTIN(F_FileTextReadReal)
{
    RValue_SetReal(&result, 0);
    FileSlot* slot = TextSlot(Arg_GetInt32(argc, args, 0), kTextRead);
    if (slot == nullptr) return VM_Error("File is not opened for reading.");
    IBuffer* b = slot->handle->buffer;
    const int64_t used = Used(b);
    int64_t p = Pos(b);
    const uint8_t* data = b->DataBlock();
    while (p < used && isspace(data[p])) ++p;
    // The number's text ends at the first byte no number can hold; only
    // that token is handed to the conversion (C locale: '.' is the point).
    int64_t end = p;
    while (end < used && (isalnum(data[end]) || data[end] == '.' || data[end] == '+' || data[end] == '-' ||
                          data[end] == '_' || data[end] == '(' || data[end] == ')'))
        ++end;
    // The copy is zero-terminated, which the buffer's bytes need not be, so the conversion cannot
    // run past the used data.
    const std::string token(reinterpret_cast<const char*>(data + p), size_t(end - p));
    char* stop = nullptr;
    const double value = strtod_l(token.c_str(), &stop, CLocale());
    // Advances only over what was converted. For "  12.5abc" the token starts at 2, the value is
    // 12.5 and the position becomes 6, at "abc". If nothing converts, the result is 0 and only the
    // leading white space, line breaks included, is consumed.
    b->Seek(0, p + (stop - token.c_str()));
    RValue_SetReal(&result, value);
}

QV_FILE_BUILTIN(F_FileTextEof)
{
    RValue_SetReal(&result, 0);
    FileSlot* slot = TextSlot(Arg_GetInt32(argc, args, 0), kTextRead);
    if (slot == nullptr) return VM_Error("File is not opened for reading.");
    RValue_SetReal(&result, Pos(slot->handle->buffer) >= Used(slot->handle->buffer) ? 1 : 0);
}

QV_FILE_BUILTIN(F_FileTextEoln)
{
    RValue_SetReal(&result, 0);
    FileSlot* slot = TextSlot(Arg_GetInt32(argc, args, 0), kTextRead);
    if (slot == nullptr) return VM_Error("File is not opened for reading.");
    IBuffer* b = slot->handle->buffer;
    const int64_t p = Pos(b);
    // The end test comes first so that the byte lookups stay inside the data; the end of the file
    // also counts as the end of a line.
    const bool eoln = p >= Used(b) || b->DataBlock()[p] == '\r' || b->DataBlock()[p] == '\n';
    RValue_SetReal(&result, eoln ? 1 : 0);
}

QV_FILE_BUILTIN(F_FileTextWriteString)
{
    FileSlot* slot = TextSlot(Arg_GetInt32(argc, args, 0), kTextWrite);
    if (slot == nullptr) return VM_Error("File not opened for writing.");
    FileHandle_WriteText(slot->handle, Arg_GetString(argc, args, 1));
}

QV_FILE_BUILTIN(F_FileTextWriteReal)
{
    FileSlot* slot = TextSlot(Arg_GetInt32(argc, args, 0), kTextWrite);
    if (slot == nullptr) return VM_Error("File not opened for writing.");
    char text[64];
    // uselocale switches the calling thread only, and the previous locale is put back right after
    // formatting.
    const locale_t previous = uselocale(CLocale());
    // "%g" keeps six significant digits, so 1234567 is written as "1.23457e+06 ". The trailing
    // space separates reals written in a row, so F_FileTextReadReal can read them back one by one.
    snprintf(text, sizeof text, "%g ", Arg_GetReal(argc, args, 1));
    uselocale(previous);
    FileHandle_WriteText(slot->handle, text);
}

QV_FILE_BUILTIN(F_FileTextWriteln)
{
    FileSlot* slot = TextSlot(Arg_GetInt32(argc, args, 0), kTextWrite);
    if (slot == nullptr) return VM_Error("File not opened for writing.");
    // Goes through FileHandle_WriteText, which stores the LF as CR LF.
    FileHandle_WriteText(slot->handle, "\n");
}
