// Tables of a fixed, large size that start as all zeros (one entry per
// register address, say) and of which only a few entries are ever written.
//
// A std::vector<T>(n) writes every zero itself, which makes every page of
// the table private memory of the process. A ZeroTable<T>(n) takes its block
// from calloc (fresh pages from the kernel, zero already) and leaves the
// entries as they are, so pages that nobody writes stay the kernel's shared
// zero page and cost no memory.
#ifndef ZERO_TABLE_H
#define ZERO_TABLE_H

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

template <typename T>
class CZeroAllocator {
public:
    static_assert(std::is_trivially_default_constructible<T>::value && std::is_trivially_destructible<T>::value,
                  "a zero table holds plain values");
    using value_type = T;

    CZeroAllocator() = default;
    template <typename U>
    CZeroAllocator(const CZeroAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t uCount)
    {
        void* pvBlock = calloc(uCount == 0 ? 1 : uCount, sizeof(T));
        if (pvBlock == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(pvBlock);
    }
    void deallocate(T* poBlock, size_t) noexcept { free(poBlock); }

    // An entry made without a value keeps the zero calloc gave it.
    template <typename U>
    void construct(U* poEntry) noexcept
    {
        ::new (static_cast<void*>(poEntry)) U;
    }
    template <typename U, typename... TArgs>
    void construct(U* poEntry, TArgs&&... args)
    {
        ::new (static_cast<void*>(poEntry)) U(std::forward<TArgs>(args)...);
    }
};

template <typename T, typename U>
bool operator==(const CZeroAllocator<T>&, const CZeroAllocator<U>&) noexcept
{
    return true;
}
template <typename T, typename U>
bool operator!=(const CZeroAllocator<T>&, const CZeroAllocator<U>&) noexcept
{
    return false;
}

// A table of uCount zero entries: ZeroTable<uint16_t> oTable(65536).
// Only the constructor with a count alone leaves the pages untouched; the
// table is never resized or assigned a fill value afterwards.
template <typename T>
using ZeroTable = std::vector<T, CZeroAllocator<T>>;

#endif
