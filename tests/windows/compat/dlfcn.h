// The few POSIX dynamic-loading calls the test host makes, on Windows'
// LoadLibrary family, so the same host source builds as a Windows console
// program. Only what tools/vsthost uses: the flags are accepted and ignored
// (Windows resolves a DLL's imports at load time and keeps its symbols
// private to lookups through its handle).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
 #define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x0
#define RTLD_GLOBAL 0x100

namespace qor::test::dlfcn
{
inline char* lastError (const char* what, bool set)
{
    static thread_local char text[512] = {};
    static thread_local bool pending = false;
    if (set)
    {
        const DWORD code = GetLastError();
        char message[384] = {};
        FormatMessageA (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, message,
                        (DWORD) sizeof (message) - 1, nullptr);
        std::snprintf (text, sizeof (text), "%s failed, error %lu: %s", what, (unsigned long) code, message);
        pending = true;
        return nullptr;
    }
    if (! pending)
        return nullptr;
    pending = false;
    return text;
}
} // namespace qor::test::dlfcn

inline void* dlopen (const char* path, int)
{
    HMODULE module = LoadLibraryA (path);
    if (module == nullptr)
        qor::test::dlfcn::lastError ("LoadLibrary", true);
    return (void*) module;
}

inline void* dlsym (void* handle, const char* name)
{
    FARPROC proc = GetProcAddress ((HMODULE) handle, name);
    if (proc == nullptr)
        qor::test::dlfcn::lastError ("GetProcAddress", true);
    return (void*) proc;
}

inline int dlclose (void* handle)
{
    if (FreeLibrary ((HMODULE) handle))
        return 0;
    qor::test::dlfcn::lastError ("FreeLibrary", true);
    return -1;
}

inline char* dlerror()
{
    return qor::test::dlfcn::lastError (nullptr, false);
}
