# Read by CPack for each generator. The Debian package installs below /usr
# and so takes the programs, the systemd units and the README in
# share/doc/korvane, but not the README the archives have at their top.
if(CPACK_GENERATOR STREQUAL "DEB")
    list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build)
    list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 project)
    set(CPACK_INSTALL_CMAKE_PROJECTS)
    foreach(component Unspecified systemd debian)
        list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${build} ${project} ${component} /)
    endforeach()
endif()
