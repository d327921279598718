// The processor tests' own environment: the framework's message manager for
// the whole executable, the heap counter's implementation, and lock counting.

#define KVO_ALLOC_COUNTER_IMPLEMENTATION
#include "ProcessorTestSupport.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>

// ---- Lock counting ---------------------------------------------------------
// The executable's own pthread lock functions shadow the C library's, count
// the calls of the thread that asked for counting and forward. Sanitizers
// intercept these functions themselves, so counting is off under them.
namespace
{
thread_local bool lockCountingEnabled = false;
thread_local long lockCount = 0;
// Lock calls of the threads that set reportLockCalls, counted for all to see.
thread_local bool reportLockCalls = false;
std::atomic<long> reportedLockCalls { 0 };
} // namespace

#if KVO_COUNT_LOCKS
// The C library keeps its own entry points under internal names, exported
// only in an old symbol version; binding to those avoids calling ourselves.
extern "C"
{
    int kvoLibcMutexLock (pthread_mutex_t*);
    int kvoLibcMutexTrylock (pthread_mutex_t*);
    int kvoLibcRwlockRdlock (pthread_rwlock_t*);
    int kvoLibcRwlockWrlock (pthread_rwlock_t*);
}
__asm__(".symver kvoLibcMutexLock, __pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver kvoLibcMutexTrylock, __pthread_mutex_trylock@GLIBC_2.2.5");
__asm__(".symver kvoLibcRwlockRdlock, __pthread_rwlock_rdlock@GLIBC_2.2.5");
__asm__(".symver kvoLibcRwlockWrlock, __pthread_rwlock_wrlock@GLIBC_2.2.5");

namespace
{
// Counts the call if this thread asked for counting, then takes the lock
// through the C library's own entry point.
template <typename Lock>
int countedLock (int (*libcLock) (Lock*), Lock* lock)
{
    if (lockCountingEnabled)
        ++lockCount;
    if (reportLockCalls)
        ++reportedLockCalls;
    return libcLock (lock);
}
} // namespace

extern "C"
{
    int pthread_mutex_lock (pthread_mutex_t* mutex) noexcept { return countedLock (kvoLibcMutexLock, mutex); }
    int pthread_mutex_trylock (pthread_mutex_t* mutex) noexcept { return countedLock (kvoLibcMutexTrylock, mutex); }
    int pthread_rwlock_rdlock (pthread_rwlock_t* lock) noexcept { return countedLock (kvoLibcRwlockRdlock, lock); }
    int pthread_rwlock_wrlock (pthread_rwlock_t* lock) noexcept { return countedLock (kvoLibcRwlockWrlock, lock); }
} // extern "C"
#endif

namespace
{
// The framework's message manager, as a host would have it; no message loop
// runs, so the loader's timer never fires and ticks are called by hand.
class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

[[maybe_unused]] ::testing::Environment* const juceEnvironment =
    ::testing::AddGlobalTestEnvironment (new JuceEnvironment);
} // namespace

namespace qor::test
{

void startCountingLocks()
{
    lockCount = 0;
    lockCountingEnabled = true;
}

long stopCountingLocks()
{
    lockCountingEnabled = false;
    return lockCount;
}

// Runs `body` on a thread of its own and returns once that thread has made
// its first lock call, so that it waits there for a lock the caller holds;
// where a sanitizer owns the lock functions, once the thread has started
// (any order of the two is then a valid interleaving). The caller joins.
std::thread startAndWaitForItsFirstLock (std::function<void()> body)
{
    reportedLockCalls = 0;
    auto started = std::make_shared<std::atomic<bool>> (false);
    std::thread thread ([body, started]
                        {
        reportLockCalls = true;
        *started = true;
        body(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (KVO_COUNT_LOCKS ? reportedLockCalls.load() == 0 : ! started->load())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ADD_FAILURE() << "the thread made no lock call within 60 s";
            break;
        }
        std::this_thread::yield();
    }
    return thread;
}

} // namespace qor::test
