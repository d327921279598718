# JUCE 7.0.5 from Debian's juce-modules-source, compiled once into a static
# library that every JUCE-using target links. Debian leaves the codecs
# unbundled, so libFLAC comes from the system.
find_package(JUCE 7.0.5 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)

set(KVO_JUCE_DEFINITIONS
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_FLAC=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

# kvo_add_juce_library(<name> MODULES <juce modules...>)
# A static library holding the given JUCE modules; its include paths and
# definitions pass to whatever links it, so the modules are compiled once.
function(kvo_add_juce_library name)
    cmake_parse_arguments(ARG "" "" "MODULES" ${ARGN})
    add_library(${name} STATIC)
    target_link_libraries(${name} PRIVATE ${ARG_MODULES})
    target_compile_definitions(${name} PUBLIC ${KVO_JUCE_DEFINITIONS}
        JUCE_STANDALONE_APPLICATION=0)
    target_link_libraries(${name} PUBLIC PkgConfig::FLAC)
    target_include_directories(${name} INTERFACE
        $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} INTERFACE
        $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
