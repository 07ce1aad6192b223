// The hexadecimal text form of the containers: a little-endian record of a
// type id, the container's counts and its values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/ds/DsCore.h"

// A growable byte record, written or read front to back.
class ByteStream {
public:
    void WriteInt32(int32_t v) { WriteLittle(uint32_t(v), 4); }
    void WriteInt64(int64_t v) { WriteLittle(uint64_t(v), 8); }
    void Write(const void* bytes, size_t n);
    int32_t ReadInt32() { return int32_t(uint32_t(ReadLittle(4))); }
    int64_t ReadInt64() { return int64_t(ReadLittle(8)); }
    double ReadReal();
    // A 32-bit length then the bytes; false (out empty) for length 0 or -1.
    bool ReadString(std::string* out);
    size_t Remaining() const { return position < bytes.size() ? bytes.size() - position : 0; }
    std::string ToHexText() const;
    // The longest run of hexadecimal digit pairs from the start of the text.
    void FromHexText(const char* text);

    std::vector<uint8_t> bytes;
    size_t position = 0;

private:
    // n (4 or 8) bytes, least significant first.
    void WriteLittle(uint64_t v, int n);
    uint64_t ReadLittle(int n);
};

// Appends one value record (the kind word without its top byte).
void DsText_WriteValue(ByteStream& s, const RValue* v);
// Reads one value record of the version into a fresh value (the caller owns it).
void DsText_ReadValue(RValue* out, ByteStream& s, int32_t version);
// The version of a type id for a container whose ids are base+1..base+3
// (-1 when the id is not one of them).
int32_t DsText_Version(int32_t id, int32_t base, bool legacy);
// A count read from the text, refused (-1) when negative or when the bytes
// left cannot hold that many records of at least `recordBytes` each.
int32_t DsText_CheckedCount(const ByteStream& s, int32_t count, size_t recordBytes);

// Registers ds_<type>_write and ds_<type>_read.
void DsText_Register(int32_t type);

// The text of a container, and a read into one (false: text refused).
std::string DsText_Write(int32_t type, DsContainer* c);
bool DsText_Read(int32_t type, DsContainer* c, const char* text, bool legacy);
