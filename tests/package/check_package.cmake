# Makes the package with CPack into WORK, unpacks it and checks that it holds
# exactly FILES below its top folder. With OBJDUMP, also checks the DLLs every
# packaged .exe and .dll imports: system DLLs only, never nvml.dll (the NVML
# programs load it by full path at run time). With READELF, checks that
# the files in NVML_USERS need libnvidia-ml.so.1 and that no packaged program
# carries an RPATH or RUNPATH. Either way, checks that every packaged program
# is stripped: no debug section, and on Linux no symbol table.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${WORK}
    RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack failed:\n${log}")
endif()

file(GLOB archives ${WORK}/*.zip ${WORK}/*.tar.gz)
list(LENGTH archives count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one package in ${WORK}, found: ${archives}")
endif()
set(unpacked ${WORK}/unpacked)
file(ARCHIVE_EXTRACT INPUT ${archives} DESTINATION ${unpacked})
file(GLOB top RELATIVE ${unpacked} ${unpacked}/*)
list(LENGTH top count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one top folder in ${archives}, found: ${top}")
endif()
set(root ${unpacked}/${top})
file(GLOB_RECURSE found RELATIVE ${root} ${root}/*)

set(expected ${FILES})
list(SORT expected)
list(SORT found)
if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${archives} holds\n  ${found}\ninstead of\n  ${expected}")
endif()
message(STATUS "${archives}: ${found}")

# headers(OUT TOOL FLAG FILE): what TOOL FLAG prints of the packaged FILE.
function(headers out tool flag file)
    execute_process(COMMAND ${tool} ${flag} ${root}/${file}
        RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE text)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${tool} ${flag} ${file} failed:\n${text}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# unstripped(FILE DUMP PATTERN): adds to failures the sections of FILE that
# its section table DUMP names and PATTERN matches.
function(unstripped file dump pattern)
    string(REGEX MATCHALL " ${pattern}" extra "${dump}")
    if(extra)
        list(REMOVE_DUPLICATES extra)
        list(TRANSFORM extra STRIP)
        list(JOIN extra ", " extra)
        set(failures ${failures} "${file} has ${extra}" PARENT_SCOPE)
    endif()
endfunction()

# fail_on(WHAT FAILURE...): stops with WHAT and the failures, if there are any.
function(fail_on what)
    if(ARGN)
        list(JOIN ARGN "\n  " text)
        message(FATAL_ERROR "${what}:\n  ${text}")
    endif()
endfunction()

if(READELF)
    set(failures)
    foreach(file IN LISTS found)
        if(NOT file MATCHES "^bin/")
            continue()
        endif()
        headers(dump ${READELF} -d ${file})
        if(dump MATCHES "\\((RPATH|RUNPATH)\\)")
            list(APPEND failures "${file} has a library search path")
        endif()
        if(file IN_LIST NVML_USERS AND NOT dump MATCHES "NEEDED[^\n]*\\[libnvidia-ml\\.so\\.1\\]")
            list(APPEND failures "${file} does not need libnvidia-ml.so.1")
        endif()
    endforeach()
    fail_on("wrong dynamic section" ${failures})
    message(STATUS "dynamic sections: as expected")

    set(failures)
    foreach(file IN LISTS found)
        if(file MATCHES "^bin/")
            headers(dump ${READELF} "-SW" ${file})
            unstripped(${file} "${dump}" "\\.(z?debug_[a-z_]+|symtab)")
        endif()
    endforeach()
    fail_on("not stripped" ${failures})
    message(STATUS "programs: stripped")
endif()

if(NOT OBJDUMP)
    return()
endif()
# What the OS itself provides; any other DLL (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll, ...) would be missing on a machine without MinGW.
# Winsock (ws2_32, mswsock) serves the HTTP listener.
set(system_dll "^(kernel32|msvcrt|ntdll|advapi32|user32|ucrtbase|ws2_32|mswsock|api-ms-win-[a-z0-9-]+)\\.dll$")
set(failures)
foreach(file IN LISTS found)
    if(NOT file MATCHES "\\.(exe|dll)$")
        continue()
    endif()
    headers(dump ${OBJDUMP} -p ${file})
    string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
    set(imports)
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
        string(TOLOWER "${dll}" dll)
        list(APPEND imports ${dll})
        if(NOT dll MATCHES "${system_dll}")
            list(APPEND failures "${file} imports ${dll}")
        endif()
    endforeach()
    message(STATUS "${file} imports: ${imports}")
endforeach()
fail_on("wrong DLL imports" ${failures})

set(failures)
foreach(file IN LISTS found)
    if(file MATCHES "\\.(exe|dll)$")
        headers(dump ${OBJDUMP} -h ${file})
        unstripped(${file} "${dump}" "\\.z?debug_[a-z_]+")
    endif()
endforeach()
fail_on("not stripped" ${failures})
message(STATUS "programs: stripped")
