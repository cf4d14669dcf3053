# The Debian package (cpack -G DEB): the three programs in /usr/bin, the
# systemd service in /usr/lib/systemd/system with its options in
# /etc/default/korvane-metrics (a conffile), the Prometheus rules in
# /usr/share/korvane, and the README, copyright and changelog in
# /usr/share/doc/korvane. Its dependencies come from dpkg-shlibdeps: libc6,
# the listener's libraries (OpenSSL, yaml-cpp, libcrypt, zlib) and the
# pod-resources helper's (gRPC, protobuf-lite, libstdc++); nothing
# links libnvidia-ml.so.1. The driver's NVML library is a
# recommendation: the NVML programs open it at run time and, without it, say
# "Library Not Found" (Debian's packages of it provide libnvidia-ml.so.1).
# Making it needs dpkg-shlibdeps (dpkg-dev) and file.
set(CPACK_DEBIAN_PACKAGE_NAME korvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The release, the top entry of debian/changelog, counts packagings of one
# upstream version (tools/steps/deb.sh checks that the two agree).
set(CPACK_DEBIAN_PACKAGE_RELEASE 3)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvane maintainers <maintainers@korvane.invalid>")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "NVIDIA GPU processes with their OS session and user
Korvane prints, for every NVIDIA GPU, the device and every process the
driver holds utilization samples for, with its OS session and name;
korvane-delay waits a given number of seconds. korvane-metrics gives the
GPUs and their processes, with each one's session and user, and their GPU
use added up per user, session, pod and Slurm job, as Prometheus metrics;
its systemd service rewrites them every 15 seconds for node_exporter's
textfile collector, or serves them over HTTP.")
# A cross build's package is of its target's architecture (CPack would take
# the build host's from dpkg); dpkg-shlibdeps finds the arm64 libraries it
# links among the multiarch packages.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# deb-systemd-helper and deb-systemd-invoke, which the maintainer scripts
# call, as debhelper's own scripts do.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnvidia-ml1 | libnvidia-ml.so.1")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS prometheus-node-exporter)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
