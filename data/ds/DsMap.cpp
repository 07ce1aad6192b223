#include "data/ds/DsMap.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

std::recursive_mutex s_lock;
std::vector<std::unique_ptr<CDS_Map>> s_maps;

} // namespace

bool CDS_Map::AddKey(const char* key, double value)
{
    if (key == nullptr || Find(key) != nullptr) return false;
    DsMapEntry e;
    e.key = key;
    e.real = value;
    m_entries.push_back(std::move(e));
    return true;
}

bool CDS_Map::AddKey(const char* key, const char* text)
{
    if (key == nullptr || Find(key) != nullptr) return false;
    DsMapEntry e;
    e.key = key;
    e.isString = true;
    e.text = text != nullptr ? text : "";
    m_entries.push_back(std::move(e));
    return true;
}

const DsMapEntry* CDS_Map::Find(const char* key) const
{
    if (key == nullptr) return nullptr;
    for (const DsMapEntry& e : m_entries)
        if (e.key == key) return &e;
    return nullptr;
}

const DsMapEntry* CDS_Map::FindNext(const char* key) const
{
    if (key == nullptr) return m_entries.empty() ? nullptr : &m_entries.front();
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].key == key) return i + 1 < m_entries.size() ? &m_entries[i + 1] : nullptr;
    return nullptr;
}

int32_t CreateDsMap(int32_t pairCount, ...)
{
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    auto map = std::make_unique<CDS_Map>();
    va_list args;
    va_start(args, pairCount);
    for (int32_t i = 0; i < pairCount; ++i) {
        const char* key = va_arg(args, const char*);
        const double real = va_arg(args, double);
        const char* text = va_arg(args, const char*);
        if (text != nullptr) map->AddKey(key, text);
        else map->AddKey(key, real);
    }
    va_end(args);
    for (size_t i = 0; i < s_maps.size(); ++i) {
        if (s_maps[i] == nullptr) {
            s_maps[i] = std::move(map);
            return int32_t(i);
        }
    }
    s_maps.push_back(std::move(map));
    return int32_t(s_maps.size() - 1);
}

CDS_Map* DsMap_Get(int32_t index)
{
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (index < 0 || size_t(index) >= s_maps.size()) return nullptr;
    return s_maps[size_t(index)].get();
}

bool DsMap_Destroy(int32_t index)
{
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (index < 0 || size_t(index) >= s_maps.size() || s_maps[size_t(index)] == nullptr) return false;
    s_maps[size_t(index)].reset();
    return true;
}

void DS_Lock() { s_lock.lock(); }
void DS_Unlock() { s_lock.unlock(); }

void DS_FreeAll()
{
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    s_maps.clear();
}
