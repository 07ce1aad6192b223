// Making a fresh block's pages present ahead of its use: which pages become
// present, that the contents stay, and which part of a block is asked for
// huge pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Prefault.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t Page() { return size_t(sysconf(_SC_PAGESIZE)); }

// A private anonymous mapping no one has touched, released at the end.
struct Fresh {
    explicit Fresh(size_t bytes) : bytes(bytes)
    {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Fresh()
    {
        if (base != nullptr) munmap(base, bytes);
    }
    std::vector<bool> Resident() const
    {
        // One entry per page the mapping touches, the last one partly.
        std::vector<unsigned char> v((bytes + Page() - 1) / Page());
        std::vector<bool> out(v.size());
        if (mincore(base, bytes, v.data()) != 0) return out;
        for (size_t i = 0; i < v.size(); ++i) out[i] = (v[i] & 1) != 0;
        return out;
    }
    uint8_t* base = nullptr;
    size_t bytes;
};

bool KernelPopulates()
{
    Fresh f(Page());
    return f.base != nullptr && madvise(f.base, Page(), MADV_POPULATE_WRITE) == 0;
}

// The VmFlags of the mapping holding `at`, from /proc/self/smaps.
std::string FlagsAt(const void* at)
{
    FILE* f = fopen("/proc/self/smaps", "r");
    if (f == nullptr) return "?";
    const auto a = reinterpret_cast<uintptr_t>(at);
    char line[512];
    bool inside = false;
    std::string flags = "?";
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned long lo, hi;
        if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, ':') != nullptr && line[0] != 'V') {
            inside = a >= lo && a < hi;
        } else if (inside && strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    fclose(f);
    return flags;
}

bool HasHugeFlag(const void* at) { return FlagsAt(at).find(" hg") != std::string::npos; }

} // namespace

TEST(Prefault, PopulateMakesEveryPageOfTheRangePresentAndKeepsItsBytes)
{
    if (!KernelPopulates()) GTEST_SKIP() << "the kernel cannot populate a range in one call";
    const size_t p = Page();
    struct Case {
        const char* what;
        size_t offset, bytes;
        size_t firstPage, lastPage; // the pages that must be present (inclusive); last < first: none
    };
    const Case cases[] = {
        {"whole pages", 4 * p, 3 * p, 4, 6},
        {"from inside a page to inside another", 4 * p + 123, 5 * p, 4, 9},
        {"the last byte of a page", 8 * p - 1, 1, 7, 7},
        {"one byte past a page's end", 8 * p - 1, 2, 7, 8},
        {"nothing", 4 * p + 5, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh f(16 * p);
        ASSERT_NE(f.base, nullptr);
        // Bytes written before stay what they were.
        f.base[12 * p + 7] = 0x5a;
        const size_t written = 12;
        if (c.firstPage <= c.lastPage) f.base[c.firstPage * p] = 0x3c;
        EXPECT_TRUE(Memory_Populate(f.base + c.offset, c.bytes));
        const std::vector<bool> resident = f.Resident();
        for (size_t i = 0; i < resident.size(); ++i) {
            const bool wanted = (i >= c.firstPage && i <= c.lastPage) || i == written;
            EXPECT_EQ(resident[i], wanted) << "page " << i;
        }
        EXPECT_EQ(f.base[12 * p + 7], 0x5a);
        if (c.firstPage <= c.lastPage) EXPECT_EQ(f.base[c.firstPage * p], 0x3c);
        for (size_t i = 0; i < c.bytes; ++i)
            if (f.base + c.offset + i != f.base + c.firstPage * p) ASSERT_EQ(f.base[c.offset + i], 0) << i;
    }
}

TEST(Prefault, PrefaultOnThreadsLeavesEveryPagePresentAndItsBytes)
{
    const size_t p = Page();
    // Above the size below which a block is left alone, with ragged ends.
    const size_t bytes = kPrefaultMinBytes + 3 * p + 17;
    Fresh f(bytes + 2 * p);
    ASSERT_NE(f.base, nullptr);
    uint8_t* block = f.base + 100;
    block[0] = 1;
    block[bytes / 2] = 2;
    block[bytes - 1] = 3;
    Memory_PrefaultOnThreads(block, bytes);
    const std::vector<bool> resident = f.Resident();
    for (size_t i = 0; i <= (100 + bytes - 1) / p; ++i) ASSERT_TRUE(resident[i]) << "page " << i;
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[bytes / 2], 2);
    EXPECT_EQ(block[bytes - 1], 3);
    EXPECT_EQ(block[1], 0);
    EXPECT_EQ(block[bytes - 2], 0);
}

TEST(Prefault, HugePagesAreAskedForTheWholeHugePagesInsideALargeBlockOnly)
{
    constexpr size_t kHuge = size_t(2) << 20;
    Fresh probe(4 * kHuge);
    ASSERT_NE(probe.base, nullptr);
    if (madvise(probe.base, kHuge, MADV_HUGEPAGE) != 0) GTEST_SKIP() << "no transparent huge pages";
    const size_t p = Page();
    // A block starting three pages into a mapping of 12 huge pages: at least
    // nine whole huge pages lie inside it.
    Fresh f(12 * kHuge);
    ASSERT_NE(f.base, nullptr);
    uint8_t* block = f.base + 3 * p;
    const size_t bytes = 11 * kHuge;
    Memory_AdviseHugePages(block, bytes);
    const auto firstWhole = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~uintptr_t(kHuge - 1);
    const auto endWhole = (reinterpret_cast<uintptr_t>(block) + bytes) & ~uintptr_t(kHuge - 1);
    EXPECT_TRUE(HasHugeFlag(reinterpret_cast<void*>(firstWhole)));
    EXPECT_TRUE(HasHugeFlag(reinterpret_cast<void*>(endWhole - 1)));
    // The part before the first whole huge page and after the last one may
    // be another block's.
    if (firstWhole > reinterpret_cast<uintptr_t>(block)) EXPECT_FALSE(HasHugeFlag(block));
    EXPECT_FALSE(HasHugeFlag(reinterpret_cast<void*>(endWhole)));

    // A block under 8 MB is left as it is, though a whole huge page lies in it.
    Fresh small(8 * kHuge);
    ASSERT_NE(small.base, nullptr);
    Memory_AdviseHugePages(small.base + p, 3 * kHuge + kHuge / 2);
    for (size_t at = 0; at < 8 * kHuge; at += kHuge) EXPECT_FALSE(HasHugeFlag(small.base + at)) << at;
}

#endif
