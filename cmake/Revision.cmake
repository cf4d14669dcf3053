# cmake -DSOURCE=DIR -DOUT=FILE -P Revision.cmake: writes FILE, a header
# defining KORVANE_REVISION as the commit of DIR's checkout ("unknown"
# outside one), and leaves it alone when it would not change, so that a
# build recompiles only after a new commit.
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${SOURCE}
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR revision STREQUAL "")
    set(revision unknown)
endif()
file(WRITE ${OUT}.new "#define KORVANE_REVISION \"${revision}\"\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
