# The programs carry their own C++ runtime. On Linux that spares the loader
# libstdc++ at every start, which is most of a short run's memory and much of
# its start-up time, and keeps the release archive independent of the host's
# libstdc++; the MinGW build is wholly static anyway.
option(KORVANE_STATIC_CXX_RUNTIME "Link libstdc++ and libgcc statically (GCC on Linux)" ON)
if(KORVANE_STATIC_CXX_RUNTIME AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
    add_link_options(-static-libstdc++ -static-libgcc)
endif()
