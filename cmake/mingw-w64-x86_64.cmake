# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model:
# the win32 model lacks std::thread and std::mutex).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         [-DKVO_MINGW_DEPS_PREFIX=<prefix printed by scripts/setup-windows>]
#
# Also used by scripts/build-mingw-deps for the codec libraries themselves.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVO_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KVO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KVO_MINGW_HOST}-windres)
set(CMAKE_AR ${KVO_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KVO_MINGW_HOST}-ranlib CACHE FILEPATH "")

# The static codec libraries built by scripts/build-mingw-deps: from the cache
# variable, else the environment, else the script's default cache.
if(NOT KVO_MINGW_DEPS_PREFIX AND DEFINED ENV{KVO_MINGW_DEPS_PREFIX})
    set(KVO_MINGW_DEPS_PREFIX "$ENV{KVO_MINGW_DEPS_PREFIX}")
endif()
if(NOT KVO_MINGW_DEPS_PREFIX AND EXISTS "$ENV{HOME}/.cache/kvo-mingw-deps/prefix/.complete")
    set(KVO_MINGW_DEPS_PREFIX "$ENV{HOME}/.cache/kvo-mingw-deps/prefix")
endif()
set(KVO_MINGW_DEPS_PREFIX "${KVO_MINGW_DEPS_PREFIX}" CACHE PATH
    "Prefix of the cross-built static codec libraries (scripts/build-mingw-deps)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KVO_MINGW_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${KVO_MINGW_HOST})
if(KVO_MINGW_DEPS_PREFIX)
    list(PREPEND CMAKE_FIND_ROOT_PATH "${KVO_MINGW_DEPS_PREFIX}")
    # pkg-config sees only the cross-built libraries, never the Linux ones.
    set(ENV{PKG_CONFIG_LIBDIR} "${KVO_MINGW_DEPS_PREFIX}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# JUCE's CMake support is host data (module sources, the native juceaide that
# Debian's config imports), so it is found on the host, not in the root path.
if(NOT JUCE_DIR AND EXISTS /usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5/JUCEConfig.cmake)
    set(JUCE_DIR /usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5 CACHE PATH "Debian's JUCE CMake package")
endif()

# The compiler's runtime (libgcc, libstdc++, winpthread) is linked statically,
# so the DLL and the test host need nothing beyond Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The project's Windows-specific settings, applied right after its project().
set(CMAKE_PROJECT_KVOstravelundReverb_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/MingwProject.cmake")
