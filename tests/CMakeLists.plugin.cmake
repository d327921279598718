# Included by tests/CMakeLists.txt: the plug-in's unit tests and the
# integration tests that drive the built VST 2.4 library through our test host.

if(NOT TARGET KVOstravelundReverb)
    return()
endif()

# Unit tests: one executable linking the same shared-code target as the plug-in.
file(GLOB KVO_PLUGIN_TEST_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/plugin/*.cpp")
if(KVO_PLUGIN_TEST_SOURCES)
    add_executable(plugin_tests ${KVO_PLUGIN_TEST_SOURCES})
    target_include_directories(plugin_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/support")
    target_link_libraries(plugin_tests PRIVATE KVOstravelundReverb kvo_test_main kvo_warnings)
    # Editor snapshots are kept in the build tree for a person to look at.
    target_compile_definitions(plugin_tests PRIVATE
        KVO_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
    # The unit tests render headless (the test main leaves them no display).
    gtest_discover_tests(plugin_tests DISCOVERY_TIMEOUT 60)
endif()

# Integration tests: a gtest driver that runs tools/vsthost on the built
# library as a subprocess and checks what it prints and writes.
file(GLOB KVO_INTEGRATION_TEST_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/integration/*.cpp")
if(KVO_INTEGRATION_TEST_SOURCES AND TARGET vsthost AND TARGET KVOstravelundReverb_VST)
    add_executable(vst_integration_tests ${KVO_INTEGRATION_TEST_SOURCES})
    target_include_directories(vst_integration_tests PRIVATE
        "${CMAKE_CURRENT_SOURCE_DIR}/support"
        "${CMAKE_SOURCE_DIR}/tools/vsthost")
    # Sonvo (in the shared code) converts the reference impulse to other rates;
    # libFLAC decodes it independently of the plug-in's JUCE reader.
    target_link_libraries(vst_integration_tests PRIVATE KVOstravelundReverb PkgConfig::FLAC
        kvo_test_main kvo_warnings)
    target_compile_definitions(vst_integration_tests PRIVATE
        "KVO_VSTHOST=\"$<TARGET_FILE:vsthost>\""
        "KVO_PLUGIN_LIBRARY=\"$<TARGET_FILE:KVOstravelundReverb_VST>\""
        "KVO_RESOURCE_DIR=\"${CMAKE_SOURCE_DIR}/Resources\"")
    add_dependencies(vst_integration_tests vsthost KVOstravelundReverb_VST)
    gtest_discover_tests(vst_integration_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

    # The README's demo: the dry clip through each reverb type, with its summary.
    # Its folder (output and home) belongs to it alone, and it has no display
    # (see tests/support/TestMain.cpp).
    set(KVO_DEMO_DIR "${CMAKE_CURRENT_BINARY_DIR}/demo")
    add_test(NAME demo_smoke COMMAND "${CMAKE_SOURCE_DIR}/scripts/demo" "${KVO_DEMO_DIR}")
    set_tests_properties(demo_smoke PROPERTIES TIMEOUT 300 ENVIRONMENT
        "KVO_DEMO_NO_BUILD=1;KVO_VSTHOST=$<TARGET_FILE:vsthost>;KVO_PLUGIN=$<TARGET_FILE:KVOstravelundReverb_VST>;HOME=${KVO_DEMO_DIR}/home;XDG_CONFIG_HOME=${KVO_DEMO_DIR}/home/.config;XDG_DATA_HOME=${KVO_DEMO_DIR}/home/.local/share;DISPLAY=none")

    # A real host: Ardour 7 headless exports a session through the plug-in at
    # once (skipped where Debian's ardour package is not installed).
    add_test(NAME host_ardour_export COMMAND "${CMAKE_SOURCE_DIR}/tools/hosts/ardour-export"
        "$<TARGET_FILE:KVOstravelundReverb_VST>" "${CMAKE_CURRENT_BINARY_DIR}/hosts/ardour")
    set_tests_properties(host_ardour_export PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()

# A short fixed-seed session of each fuzz target (the long runs are made by
# hand, see scripts/fuzz), each in a folder of its own for a failing input.
foreach(target fuzz_presets fuzz_state_chunk)
    if(TARGET ${target} AND NOT KVO_LIBFUZZER)
        set(dir "${CMAKE_CURRENT_BINARY_DIR}/fuzz/${target}")
        file(MAKE_DIRECTORY "${dir}")
        add_test(NAME ${target}_seeded COMMAND ${target} --seed=20240611 --runs=3000 WORKING_DIRECTORY "${dir}")
        set_tests_properties(${target}_seeded PROPERTIES TIMEOUT 600)
    endif()
endforeach()
