// The engine's two array templates over the engine allocator:
// CDynamicArray (a length and a block of exactly that many elements; texts
// allocated by the engine are freed when the array is emptied) and
// PointerArray (slots of element pointers whose release depends on the
// ownership chosen at construction). Neither over-allocates: callers that
// append often keep their own capacity.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Platform/MemoryManager.h"

// Whether a block was handed out by the engine allocator (header guards or
// the aligned-block marker); texts that point elsewhere are never freed.
bool DynamicArray_IsEngineBlock(const void* p);

template <typename T>
struct CDynamicArray {
    int32_t length = 0;
    T* data = nullptr;

    CDynamicArray() = default;
    CDynamicArray(const CDynamicArray&) = delete;
    CDynamicArray& operator=(const CDynamicArray&) = delete;
    ~CDynamicArray() { SetLength(0); }

    void SetLength(int32_t n)
    {
        if (n <= 0) {
            if (data != nullptr) {
                if constexpr (std::is_same_v<T, char*> || std::is_same_v<T, const char*>) {
                    for (int32_t i = 0; i < length; ++i) {
                        if (data[i] != nullptr && DynamicArray_IsEngineBlock(data[i]))
                            QV_FREE(const_cast<char*>(data[i]));
                        data[i] = nullptr;
                    }
                }
                QV_FREE(data);
                data = nullptr;
            }
            length = 0;
            return;
        }
        const uint64_t size = uint64_t(n) * sizeof(T);
        if (data == nullptr) {
            data = static_cast<T*>(QV_ALLOC(size));
        } else {
            data = static_cast<T*>(MemoryManager::ReAlloc(data, size, __FILE__, __LINE__, true));
        }
        length = n;
    }
    void Insert(int32_t index, T value)
    {
        const int32_t old = length;
        SetLength(old + 1);
        for (int32_t i = old; i > index; --i) data[i] = data[i - 1];
        data[index] = value;
    }
    void InsertInt(int32_t index, int32_t value) { Insert(index, static_cast<T>(value)); }
    T& operator[](int32_t i) { return data[i]; }
};

// PointerArray ownership of its elements. OwningRoom empties the element
// first (its Clear: a room's instances and texts) and then deletes it.
enum class PointerArrayOwnership { None, PlainFree, VirtualDelete, OwningRoom };

template <typename T>
class PointerArray {
public:
    explicit PointerArray(PointerArrayOwnership ownership = PointerArrayOwnership::None) : m_ownership(ownership) {}
    PointerArray(const PointerArray&) = delete;
    PointerArray& operator=(const PointerArray&) = delete;
    ~PointerArray()
    {
        Clear();
        m_ownership = PointerArrayOwnership::None;
        Clear();
    }

    // False for an index outside the array or an array without data.
    bool ReleaseElement(uint64_t i)
    {
        if (i >= m_count || m_data == nullptr) return false;
        T* element = m_data[i];
        m_data[i] = nullptr;
        if (element != nullptr) {
            if (m_ownership == PointerArrayOwnership::PlainFree) {
                QV_FREE(element);
            } else if (m_ownership == PointerArrayOwnership::VirtualDelete) {
                delete element;
            } else if (m_ownership == PointerArrayOwnership::OwningRoom) {
                if constexpr (requires(T* e) { e->Clear(); }) element->Clear();
                delete element;
            }
        }
        return true;
    }
    void SetLength(uint64_t n)
    {
        if (n == m_count) return;
        if (m_data != nullptr && n < m_count)
            for (uint64_t i = n; i < m_count; ++i) ReleaseElement(i);
        if (n > 0) {
            m_data = static_cast<T**>(MemoryManager::ReAlloc(m_data, n * sizeof(T*), __FILE__, __LINE__, true));
            for (uint64_t i = m_count; i < n; ++i) m_data[i] = nullptr;
        } else {
            QV_FREE(m_data);
            m_data = nullptr;
        }
        m_count = n;
    }
    void Clear()
    {
        if (m_count == 0) return;
        for (uint64_t i = 0; i < m_count; ++i) ReleaseElement(i);
        QV_FREE(m_data);
        m_data = nullptr;
        m_count = 0;
    }
    uint64_t Count() const { return m_count; }
    T*& operator[](uint64_t i) { return m_data[i]; }
    T* Get(uint64_t i) const { return i < m_count && m_data != nullptr ? m_data[i] : nullptr; }

private:
    PointerArrayOwnership m_ownership;
    uint64_t m_count = 0;
    T** m_data = nullptr;
};
