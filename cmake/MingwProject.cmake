# Windows (mingw-w64) settings of the project, included right after its
# project() by the toolchain file cmake/mingw-w64-x86_64.cmake.
#
# - Only the plug-in DLL and the test host are built (KVO_WINDOWS_ONLY_PLUGIN):
#   the unit tests and benchmarks need Linux builds of GoogleTest, Google
#   Benchmark and FFTW; they run in the Linux build, from the same sources.
# - Debian's JUCE has its codecs unbundled: zlib, libpng and libjpeg come
#   from the static prefix of scripts/build-mingw-deps (libFLAC through its
#   pkg-config file there, as on Linux).
# - The DLL exports VSTPluginMain only (JUCE marks it dllexport; see below).
# - The test host is tools/vsthost with a <dlfcn.h> that maps its three loader
#   calls to LoadLibrary (tests/windows/compat), and its editor step on Win32.
if(NOT MINGW)
    return()
endif()

option(KVO_WINDOWS_ONLY_PLUGIN "Build only the plug-in DLL and the test host" ON)
set(KVO_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)

if(NOT KVO_MINGW_DEPS_PREFIX OR NOT EXISTS "${KVO_MINGW_DEPS_PREFIX}/.complete")
    message(FATAL_ERROR "No cross-built codec libraries (KVO_MINGW_DEPS_PREFIX='${KVO_MINGW_DEPS_PREFIX}'): "
        "run scripts/setup-windows and pass the prefix it prints as -DKVO_MINGW_DEPS_PREFIX=...")
endif()
message(STATUS "Windows codec libraries: ${KVO_MINGW_DEPS_PREFIX}")

foreach(lib z png16 jpeg)
    add_library(kvo_mingw_${lib} STATIC IMPORTED GLOBAL)
    set_target_properties(kvo_mingw_${lib} PROPERTIES
        IMPORTED_LOCATION "${KVO_MINGW_DEPS_PREFIX}/lib/lib${lib}.a"
        INTERFACE_INCLUDE_DIRECTORIES "${KVO_MINGW_DEPS_PREFIX}/include")
endforeach()
set_property(TARGET kvo_mingw_png16 APPEND PROPERTY INTERFACE_LINK_LIBRARIES kvo_mingw_z)

# JUCE's sources include <png.h>, <jpeglib.h> and <zlib.h> from any target
# that compiles its modules, and Debian's JUCE links juce_core with plain
# "z": the prefix's static libz.a, ahead of the toolchain's own folder (which
# may hold a zlib import library).
include_directories(SYSTEM "${KVO_MINGW_DEPS_PREFIX}/include")
link_directories(BEFORE "${KVO_MINGW_DEPS_PREFIX}/lib")

# The Guidelines Support Library is header-only and the same for every
# target: Debian's copy is used through a folder that holds only it (the
# host's /usr/include as a whole must stay out of a Windows build).
find_path(KVO_GSL_INCLUDE_DIR gsl/narrow PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KVO_GSL_INCLUDE_DIR)
    message(FATAL_ERROR "GSL headers not found: install Debian's libmsgsl-dev")
endif()
set(KVO_HOST_HEADERS "${CMAKE_BINARY_DIR}/kvo-host-headers")
file(MAKE_DIRECTORY "${KVO_HOST_HEADERS}")
file(CREATE_LINK "${KVO_GSL_INCLUDE_DIR}/gsl" "${KVO_HOST_HEADERS}/gsl" SYMBOLIC)
include_directories(SYSTEM "${KVO_HOST_HEADERS}")

# Runs at the end of the top-level CMakeLists.txt, when every target exists.
function(kvo_mingw_finish)
    if(TARGET KVOstravelundReverb)
        target_link_libraries(KVOstravelundReverb PUBLIC kvo_mingw_png16 kvo_mingw_jpeg kvo_mingw_z)
    endif()

    if(TARGET KVOstravelundReverb_VST)
        # The GNU version script of the Linux library means nothing to a PE
        # DLL: there JUCE's __declspec(dllexport) on VSTPluginMain is the only
        # export, and with one explicit export the linker exports no other
        # symbol. scripts/test-windows checks the export table.
        get_target_property(opts KVOstravelundReverb_VST LINK_OPTIONS)
        if(opts)
            list(FILTER opts EXCLUDE REGEX "--version-script")
            set_target_properties(KVOstravelundReverb_VST PROPERTIES LINK_OPTIONS "${opts}")
        endif()
        target_link_options(KVOstravelundReverb_VST PRIVATE "LINKER:--exclude-all-symbols")
        # Windows names: QuarnelKVOstravelundReverb.dll, no "lib" prefix.
        set_target_properties(KVOstravelundReverb_VST PROPERTIES PREFIX "")
    endif()

    # Creates the processor and adds a preset, to show where the presets file
    # lands on Windows (run by tests/windows/run_wine_tests.py).
    # The editor probe shows the editor in a window and writes what the
    # screen shows (tests/windows/editor_probe.cpp).
    if(TARGET KVOstravelundReverb)
        add_executable(kvo_preset_probe "${CMAKE_SOURCE_DIR}/tests/windows/preset_probe.cpp")
        target_link_libraries(kvo_preset_probe PRIVATE KVOstravelundReverb)
        add_executable(kvo_editor_probe "${CMAKE_SOURCE_DIR}/tests/windows/editor_probe.cpp")
        target_link_libraries(kvo_editor_probe PRIVATE KVOstravelundReverb gdi32 user32)
        target_include_directories(kvo_editor_probe PRIVATE "${CMAKE_SOURCE_DIR}/tools/vsthost")
    endif()

    if(TARGET vsthost)
        target_include_directories(vsthost BEFORE PRIVATE "${CMAKE_SOURCE_DIR}/tests/windows/compat")
        # A console program; the runtime is linked statically (toolchain file).
        set_target_properties(vsthost PROPERTIES WIN32_EXECUTABLE OFF)
        # The editor step opens the editor in a Win32 window and reads back its
        # pixels as a PNG.
        target_compile_definitions(vsthost PRIVATE KVO_VSTHOST_WITH_WIN32=1)
        target_link_libraries(vsthost PRIVATE kvo_mingw_z gdi32 user32)
    endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL kvo_mingw_finish)
