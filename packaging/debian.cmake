# The Debian package (cpack -G DEB): the three programs in /usr/bin, the
# systemd units in /usr/lib/systemd/system. Its dependencies come from
# dpkg-shlibdeps: libc6 only (libdl is part of it), as nothing links
# libnvidia-ml.so.1. The driver's NVML library is a recommendation: the NVML
# programs open it at run time and, without it, say "Library Not Found"
# (Debian's packages of it provide libnvidia-ml.so.1). Making it needs
# dpkg-shlibdeps (dpkg-dev) and file.
set(CPACK_DEBIAN_PACKAGE_NAME korvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvane maintainers <maintainers@users.noreply.c-seed-0a515181.example>")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "NVIDIA GPU processes with their OS session and user
Korvane prints, for every NVIDIA GPU, the device and every process the
driver holds utilization samples for, with its OS session and name; delay
waits a given number of seconds. korvane-metrics gives the GPUs and their
processes, with each one's session and user, as Prometheus metrics; its
systemd timer writes them every 15 seconds for node_exporter's textfile
collector.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnvidia-ml1 | libnvidia-ml.so.1")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS prometheus-node-exporter)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
