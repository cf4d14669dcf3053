# korvane_nvml_program(TARGET): call after defining a program that calls NVML.
#
# With the tests on, it adds TARGET_test, the program's test twin: the same
# sources, libraries, flags and file name, built into
# ${CMAKE_BINARY_DIR}/test-programs, whose loader takes NVML only from the GPU
# stand-in's path fixed at build time (nvml.dll, libnvidia-ml.so.1), never
# from the driver's folders or the system's library paths, LD_LIBRARY_PATH
# included. Tests that run an NVML program run its twin, so that a test run
# on a machine with an NVIDIA driver never talks to the driver. The release
# program has no such path.
function(korvane_nvml_program target)
    if(NOT KORVANE_BUILD_TESTS)
        return()
    endif()
    set(twin ${target}_test)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(absolute_sources)
    foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
        list(APPEND absolute_sources ${source})
    endforeach()
    add_executable(${twin} ${absolute_sources})
    foreach(property IN ITEMS LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                              COMPILE_OPTIONS LINK_OPTIONS SKIP_BUILD_RPATH INSTALL_RPATH)
        get_target_property(value ${target} ${property})
        if(value)
            set_property(TARGET ${twin} PROPERTY ${property} ${value})
        endif()
    endforeach()
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
        set(name ${target})
    endif()
    set_target_properties(${twin} PROPERTIES
        OUTPUT_NAME ${name}
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs
        KORVANE_NVML_TEST_TWIN ON)
    add_dependencies(${twin} nvml_standin)
    if(WIN32)
        # The stand-in of the processes' GPU memory counters, which the
        # twin loads in place of pdh.dll and gdi32.dll.
        add_dependencies(${twin} gpu_counters_standin)
    endif()
endfunction()
