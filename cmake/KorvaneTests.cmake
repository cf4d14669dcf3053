# Every test carries one of two CTest labels:
#   unit  the code under test runs in the test's own process, on hand-made
#         input, the machine's own facts or the GPU stand-in loaded into it;
#         the test may fork children of its own, run system tools (openssl)
#         and serve itself on loopback, but starts no program of this build.
#         `ctest -L unit` is the quick loop's test run (tools/test --quick).
#   e2e   runs a program of this build (Korvane, delay, korvane-metrics, their
#         test twins with the GPU stand-in, a helper program of the tests) or
#         the package made from it.
#
# korvane_unit_tests(TARGET [OPTION...]) and korvane_e2e_tests(TARGET [OPTION...])
# make the GoogleTest cases of the executable TARGET CTest tests with that
# label; OPTION... are gtest_discover_tests' own (TEST_PREFIX, PROPERTIES, ...).
# Tests made with add_test get theirs with korvane_test_labels(LABEL TEST...).
#
# With KORVANE_GTEST_PCH (the dev preset) every such TARGET compiles with one
# shared precompiled <gtest/gtest.h>. The other presets leave it out, so that
# a test source missing an include of its own still fails there.
option(KORVANE_GTEST_PCH "Compile the tests with a precompiled <gtest/gtest.h>" OFF)

if(KORVANE_GTEST_PCH)
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/gtest_pch.cpp CONTENT "")
    add_library(korvane_gtest_pch OBJECT ${CMAKE_CURRENT_BINARY_DIR}/gtest_pch.cpp)
    target_link_libraries(korvane_gtest_pch PRIVATE GTest::gtest)
    target_precompile_headers(korvane_gtest_pch PRIVATE <gtest/gtest.h>)
endif()

function(korvane_gtests label target)
    if(KORVANE_GTEST_PCH)
        target_precompile_headers(${target} REUSE_FROM korvane_gtest_pch)
    endif()
    # A second PROPERTIES adds to the first: gtest_discover_tests takes both.
    gtest_discover_tests(${target} ${ARGN} PROPERTIES LABELS ${label})
endfunction()

function(korvane_unit_tests target)
    korvane_gtests(unit ${target} ${ARGN})
endfunction()

function(korvane_e2e_tests target)
    korvane_gtests(e2e ${target} ${ARGN})
endfunction()

function(korvane_test_labels label)
    set_tests_properties(${ARGN} PROPERTIES LABELS ${label})
endfunction()
