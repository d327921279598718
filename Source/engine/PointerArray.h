#pragma once

// An array of pointers held in a GrowableBuffer (count = size / pointer size).
//
// The array never owns its elements implicitly: destroying it frees only its
// own storage. freeAll() / deleteAll() release the elements explicitly, last
// to first. A failed growth leaves the array unchanged and append() returns
// null (the caller still owns the element). Out-of-range indexes are no
// errors: at() yields null, removeAt() does nothing. Removal never shrinks
// the capacity, so a later append up to the old count allocates nothing.

#include "GrowableBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qor::engine
{
template <typename T>
class PointerArray
{
public:
    int count() const { return storage.size / static_cast<int> (sizeof (T*)); }

    T* at (int index) const
    {
        if (storage.size == 0 || index < 0 || index >= count())
            return nullptr;
        return slots()[index];
    }

    // Stores element last; returns it, or null with the array unchanged when
    // the storage cannot grow.
    T* append (T* element)
    {
        const std::int64_t wanted = static_cast<std::int64_t> (storage.size) + static_cast<std::int64_t> (sizeof (T*));
        if (wanted > INT32_MAX)
            return nullptr;
        storage.resize (static_cast<int> (wanted), false);
        if (storage.size != wanted)
            return nullptr;
        slots()[count() - 1] = element;
        return element;
    }

    // Removes the pointer at index, moving the later ones down by one.
    void removeAt (int index)
    {
        const int n = count();
        if (storage.size == 0 || index < 0 || index >= n)
            return;
        T** p = slots();
        std::memmove (p + index, p + index + 1, static_cast<std::size_t> (n - 1 - index) * sizeof (T*));
        storage.resize (storage.size - static_cast<int> (sizeof (T*)), false);
    }

    // free()s every element, last to first; the array ends empty and keeps
    // its capacity.
    void freeAll()
    {
        for (int i = count() - 1; i >= 0; --i)
        {
            std::free (at (i));
            removeAt (i);
        }
    }

    // Destroys and deletes every element, last to first; the array ends empty
    // and keeps its capacity.
    void deleteAll()
    {
        for (int i = count() - 1; i >= 0; --i)
        {
            delete at (i);
            removeAt (i);
        }
    }

    GrowableBuffer storage;

private:
    T** slots() const { return reinterpret_cast<T**> (storage.data); }
};
} // namespace qor::engine
