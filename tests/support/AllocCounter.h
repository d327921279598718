#pragma once

// Counts the heap calls that the current thread makes between
// AllocCounter::start() and AllocCounter::stop(): malloc, calloc, realloc,
// reallocarray, the aligned allocators, free, and every replaceable
// operator new / delete. Calls on other threads, and calls outside a
// start/stop section, are not counted. free(nullptr) and deleting a null
// pointer do no heap work and are not counted.
//
// Use:
//     AllocCounter::start();
//     codeUnderTest();                       // no test assertions in here:
//     const auto counts = AllocCounter::stop(); // they allocate themselves
//     EXPECT_EQ(counts.total(), 0);
//
// The counting works by replacing malloc & co. (forwarding to glibc's
// __libc_* functions) and the global operator new / delete. Those definitions
// must exist exactly once per test executable: in exactly one .cpp file of the
// executable write
//     #define KVO_ALLOC_COUNTER_IMPLEMENTATION
//     #include "AllocCounter.h"
// and include the header plainly everywhere else. (engine_tests gets them from
// test_alloc_counter.cpp; any other executable that wants counting needs its
// own such file.)
//
// failFrom(minBytes, skip) makes the calling thread's heap requests of at
// least minBytes fail, after letting the first `skip` of them through, until
// stopFailing(), which returns how many it failed: malloc & co. return null
// with errno ENOMEM (realloc keeps the block), operator new throws
// std::bad_alloc, its nothrow forms return null. Counting goes on meanwhile.
//
// Under AddressSanitizer / ThreadSanitizer / MemorySanitizer the sanitizer
// owns the heap, nothing is replaced (nothing fails either) and isSupported()
// is false; tests should GTEST_SKIP() then.

#include <cstddef>
#include <cstdint>

class AllocCounter
{
public:
    struct Counts
    {
        std::int64_t mallocs = 0;
        std::int64_t callocs = 0;
        std::int64_t reallocs = 0;      // realloc and reallocarray
        std::int64_t alignedAllocs = 0; // aligned_alloc, posix_memalign, memalign, valloc, pvalloc
        std::int64_t frees = 0;
        std::int64_t news = 0;    // every operator new / new[] form
        std::int64_t deletes = 0; // every operator delete / delete[] form

        std::int64_t total() const
        {
            return mallocs + callocs + reallocs + alignedAllocs + frees + news + deletes;
        }
    };

    static bool isSupported();

    // Resets the counts and starts counting on the calling thread.
    static void start();

    // Stops counting on the calling thread and returns what was counted.
    static Counts stop();

    // Failure injection on the calling thread, see above.
    static void failFrom (std::size_t minBytes, int skip = 0);
    static std::int64_t stopFailing();

    // The C library's (or the sanitizer's) allocators, past the counting and
    // the failure injection.
    static void* uncountedMalloc (std::size_t numBytes);
    static void* uncountedRealloc (void* block, std::size_t numBytes);
};

#ifdef KVO_ALLOC_COUNTER_IMPLEMENTATION

 #if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  #define KVO_ALLOC_COUNTER_REPLACES_HEAP 0
 #elif defined(__has_feature)
  #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
   #define KVO_ALLOC_COUNTER_REPLACES_HEAP 0
  #endif
 #endif
 #ifndef KVO_ALLOC_COUNTER_REPLACES_HEAP
  #define KVO_ALLOC_COUNTER_REPLACES_HEAP 1
 #endif

 #include <cerrno>
 #include <cstddef>
 #include <cstdlib>
 #include <new>

namespace
{
// Plain thread_local scalars: constant-initialised, so touching them from
// inside malloc never allocates.
thread_local bool allocCounterEnabled = false;
thread_local AllocCounter::Counts allocCounterCounts;

inline void countHeapCall (std::int64_t AllocCounter::Counts::*field)
{
    if (allocCounterEnabled)
        ++(allocCounterCounts.*field);
}

thread_local std::size_t allocFailFrom = 0; // 0: nothing fails
thread_local int allocFailSkip = 0;
thread_local std::int64_t allocFailed = 0;

// Whether a request of this many bytes is to fail.
[[maybe_unused]] inline bool injectedFailure (std::size_t bytes)
{
    if (allocFailFrom == 0 || bytes < allocFailFrom)
        return false;
    if (allocFailSkip > 0)
    {
        --allocFailSkip;
        return false;
    }
    ++allocFailed;
    return true;
}
} // namespace

bool AllocCounter::isSupported()
{
    return KVO_ALLOC_COUNTER_REPLACES_HEAP != 0;
}

void AllocCounter::start()
{
    allocCounterCounts = Counts {};
    allocCounterEnabled = true;
}

AllocCounter::Counts AllocCounter::stop()
{
    allocCounterEnabled = false;
    return allocCounterCounts;
}

void AllocCounter::failFrom (std::size_t minBytes, int skip)
{
    allocFailFrom = minBytes > 0 ? minBytes : 1;
    allocFailSkip = skip;
    allocFailed = 0;
}

std::int64_t AllocCounter::stopFailing()
{
    allocFailFrom = 0;
    return allocFailed;
}

 #if ! KVO_ALLOC_COUNTER_REPLACES_HEAP
void* AllocCounter::uncountedMalloc (std::size_t numBytes)
{
    return std::malloc (numBytes);
}

void* AllocCounter::uncountedRealloc (void* block, std::size_t numBytes)
{
    return std::realloc (block, numBytes);
}
 #endif

 #if KVO_ALLOC_COUNTER_REPLACES_HEAP

namespace
{
void* failedRequest()
{
    errno = ENOMEM;
    return nullptr;
}
} // namespace

extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void* __libc_memalign (std::size_t, std::size_t);
    void* __libc_valloc (std::size_t);
    void* __libc_pvalloc (std::size_t);
    void __libc_free (void*);
} // extern "C"

void* AllocCounter::uncountedMalloc (std::size_t numBytes)
{
    return __libc_malloc (numBytes);
}

void* AllocCounter::uncountedRealloc (void* block, std::size_t numBytes)
{
    return __libc_realloc (block, numBytes);
}

extern "C"
{
    void* malloc (std::size_t size) noexcept
    {
        countHeapCall (&AllocCounter::Counts::mallocs);
        if (injectedFailure (size))
            return failedRequest();
        return __libc_malloc (size);
    }

    void* calloc (std::size_t count, std::size_t size) noexcept
    {
        countHeapCall (&AllocCounter::Counts::callocs);
        std::size_t bytes = 0;
        if (! __builtin_mul_overflow (count, size, &bytes) && injectedFailure (bytes))
            return failedRequest();
        return __libc_calloc (count, size);
    }

    void* realloc (void* block, std::size_t size) noexcept
    {
        countHeapCall (&AllocCounter::Counts::reallocs);
        if (size > 0 && injectedFailure (size))
            return failedRequest();
        return __libc_realloc (block, size);
    }

    void* reallocarray (void* block, std::size_t count, std::size_t size) noexcept
    {
        countHeapCall (&AllocCounter::Counts::reallocs);
        std::size_t bytes = 0;
        if (__builtin_mul_overflow (count, size, &bytes))
        {
            errno = ENOMEM;
            return nullptr;
        }
        if (bytes > 0 && injectedFailure (bytes))
            return failedRequest();
        return __libc_realloc (block, bytes);
    }

    void free (void* block) noexcept
    {
        if (block != nullptr)
            countHeapCall (&AllocCounter::Counts::frees);
        __libc_free (block);
    }

    void* aligned_alloc (std::size_t alignment, std::size_t size) noexcept
    {
        countHeapCall (&AllocCounter::Counts::alignedAllocs);
        if (injectedFailure (size))
            return failedRequest();
        return __libc_memalign (alignment, size);
    }

    void* memalign (std::size_t alignment, std::size_t size) noexcept
    {
        countHeapCall (&AllocCounter::Counts::alignedAllocs);
        if (injectedFailure (size))
            return failedRequest();
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** result, std::size_t alignment, std::size_t size) noexcept
    {
        countHeapCall (&AllocCounter::Counts::alignedAllocs);
        if (alignment == 0 || alignment % sizeof (void*) != 0 || (alignment & (alignment - 1)) != 0)
            return EINVAL;
        if (injectedFailure (size))
            return ENOMEM;
        void* block = __libc_memalign (alignment, size);
        if (block == nullptr)
            return ENOMEM;
        *result = block;
        return 0;
    }

    void* valloc (std::size_t size) noexcept
    {
        countHeapCall (&AllocCounter::Counts::alignedAllocs);
        if (injectedFailure (size))
            return failedRequest();
        return __libc_valloc (size);
    }

    void* pvalloc (std::size_t size) noexcept
    {
        countHeapCall (&AllocCounter::Counts::alignedAllocs);
        if (injectedFailure (size))
            return failedRequest();
        return __libc_pvalloc (size);
    }
} // extern "C"

namespace
{
void* allocCounterNew (std::size_t size, std::size_t alignment)
{
    countHeapCall (&AllocCounter::Counts::news);
    if (size == 0)
        size = 1;
    if (injectedFailure (size))
        throw std::bad_alloc();
    for (;;)
    {
        void* block = alignment > alignof (std::max_align_t) ? __libc_memalign (alignment, size) : __libc_malloc (size);
        if (block != nullptr)
            return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void* allocCounterNewNoThrow (std::size_t size, std::size_t alignment) noexcept
{
    try
    {
        return allocCounterNew (size, alignment);
    }
    catch (...)
    {
        return nullptr;
    }
}

void allocCounterDelete (void* block) noexcept
{
    if (block != nullptr)
        countHeapCall (&AllocCounter::Counts::deletes);
    __libc_free (block);
}

constexpr std::size_t plainAlignment = alignof (std::max_align_t);
} // namespace

void* operator new (std::size_t size) { return allocCounterNew (size, plainAlignment); }
void* operator new[] (std::size_t size) { return allocCounterNew (size, plainAlignment); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return allocCounterNewNoThrow (size, plainAlignment); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return allocCounterNewNoThrow (size, plainAlignment); }
void* operator new (std::size_t size, std::align_val_t a) { return allocCounterNew (size, static_cast<std::size_t> (a)); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocCounterNew (size, static_cast<std::size_t> (a)); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocCounterNewNoThrow (size, static_cast<std::size_t> (a)); }
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocCounterNewNoThrow (size, static_cast<std::size_t> (a)); }

void operator delete (void* block) noexcept { allocCounterDelete (block); }
void operator delete[] (void* block) noexcept { allocCounterDelete (block); }
void operator delete (void* block, std::size_t) noexcept { allocCounterDelete (block); }
void operator delete[] (void* block, std::size_t) noexcept { allocCounterDelete (block); }
void operator delete (void* block, const std::nothrow_t&) noexcept { allocCounterDelete (block); }
void operator delete[] (void* block, const std::nothrow_t&) noexcept { allocCounterDelete (block); }
void operator delete (void* block, std::align_val_t) noexcept { allocCounterDelete (block); }
void operator delete[] (void* block, std::align_val_t) noexcept { allocCounterDelete (block); }
void operator delete (void* block, std::size_t, std::align_val_t) noexcept { allocCounterDelete (block); }
void operator delete[] (void* block, std::size_t, std::align_val_t) noexcept { allocCounterDelete (block); }
void operator delete (void* block, std::align_val_t, const std::nothrow_t&) noexcept { allocCounterDelete (block); }
void operator delete[] (void* block, std::align_val_t, const std::nothrow_t&) noexcept { allocCounterDelete (block); }

 #endif // KVO_ALLOC_COUNTER_REPLACES_HEAP
#endif  // KVO_ALLOC_COUNTER_IMPLEMENTATION
