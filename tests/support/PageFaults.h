#pragma once

// Minor page faults of the calling thread (getrusage RUSAGE_THREAD): a page
// touched for the first time since it was mapped, i.e. fresh heap pages.
//
// With automatic NUMA balancing on, the kernel unmaps pages now and then to
// sample which node uses them, and its hinting faults count as minor faults
// too; the count then says nothing about fresh pages and
// faultsCountFreshPagesOnly() is false.

#include <sys/resource.h>

#include <fstream>

inline long minorFaultsOfThisThread()
{
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

inline bool faultsCountFreshPagesOnly()
{
    std::ifstream balancing ("/proc/sys/kernel/numa_balancing");
    int mode = 0;
    return ! (balancing >> mode) || mode == 0;
}
