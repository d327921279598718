# Compiler flags shared by every target of this project.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# -O2 for Release; the arithmetic must stay as written, so no contraction
# into FMA and no fast-math anywhere.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
add_compile_options(-ffp-contract=off -fno-fast-math)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

set(KVO_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. thread or address,undefined")
if(KVO_SANITIZE)
    # Every binary links the runtime; only our own code is instrumented (see
    # below), since instrumenting all of JUCE multiplies the build time.
    add_link_options(-fsanitize=${KVO_SANITIZE})
endif()

# Warnings, and in sanitizer builds the instrumentation, for our own code
# (JUCE's sources get none of these).
add_library(kvo_warnings INTERFACE)
target_compile_options(kvo_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
    -Wsign-compare -Wunreachable-code -Wcast-align -Wredundant-decls
    -Wno-ignored-qualifiers -Woverloaded-virtual -Wreorder)
if(KVO_SANITIZE)
    target_compile_options(kvo_warnings INTERFACE -fsanitize=${KVO_SANITIZE}
        -fno-omit-frame-pointer -g1)
endif()

# Fuzz builds (scripts/fuzz, clang only): libFuzzer's coverage on our own code.
option(KVO_LIBFUZZER "Link the fuzz targets with clang's libFuzzer" OFF)
if(KVO_LIBFUZZER)
    target_compile_options(kvo_warnings INTERFACE -fsanitize=fuzzer-no-link)
endif()
