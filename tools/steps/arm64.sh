# Linux on arm64, built and tested here: the arm64 preset (Debian's aarch64
# cross compiler, the arm64 library packages installed beside the machine's
# through multiarch), its tests under qemu-user, NVIDIA's arm64 NVML, the
# arm64 .deb and the image for both architectures.
#
# The built programs run through qemu-aarch64-static: CTest puts it in front
# of each test, and the programs a test starts run through the kernel's
# binfmt_misc entry for arm64 ELF files, which the step registers (as root,
# from qemu-user-static's own entry; left registered, as that package's
# install leaves it on a host with systemd). yaml-cpp's arm64 -dev package
# cannot be installed beside the amd64 one (it is not Multi-Arch: same): it
# is unpacked into build/arm64-root, which the preset searches.
#
# Left out under emulation, for what qemu-user does, not what the programs
# do: qemu answers a program's reads of its own /proc/self/stat (and
# /proc/PID/stat of its own PID) with its session, resident memory and the
# other fields zero, and a posix_spawn whose program cannot start exits 127
# in the child (qemu runs vfork as fork) rather than failing in the parent.
#
# Then: NVIDIA's libnvidia-ml1:arm64 against the arm64 programs, as the
# nvidia step checks the amd64 ones; the arm64 .deb, lintian clean, its
# contents and dependencies against the amd64 package's (when the native
# build is there), installed into an arm64 root file system with dpkg run
# there under emulation, its programs started there, and purged; the arm64
# image from the same .deb, run with the image step's checks in podman under
# emulation, and the OCI index of both architectures' images (podman
# manifest), saved as build/image/korvane-metrics-VERSION.index.oci.tar.
# Needs root for the multiarch packages, binfmt_misc, the root file system
# and podman; a user who is not root gets the build and the tests when the
# packages and the binfmt entry are there.

arm64_started=$(date +%s.%N)
arm64_build=build/arm64
arm64_root=$PWD/build/arm64-root

arm64_fail() {
    printf 'arm64: %s\n' "$@" >&2
    exit 1
}

# The arm64 architecture for dpkg and apt, then the packages: the cross
# compiler, qemu, and the arm64 builds of the libraries the project links.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    [ "$(id -u)" -eq 0 ] || arm64_fail "dpkg knows no arm64 packages: dpkg --add-architecture arm64 (as root)"
    dpkg --add-architecture arm64
    unset KORVANE_APT_UPDATED
fi
# gRPC's and protobuf's arm64 libraries are installed (they go beside the
# amd64 ones), their development packages only unpacked: those depend on
# pkgconf:arm64, which would replace the machine's own pkg-config.
arm64_grpc_runtime=(libgrpc++1.51:arm64 libgrpc29:arm64 libprotobuf-lite32:arm64
    libabsl20220623:arm64 libc-ares2:arm64 libre2-9:arm64)
arm64_unpacked=(libyaml-cpp-dev libgrpc++-dev libgrpc-dev libprotobuf-dev libabsl-dev
    libc-ares-dev libre2-dev)
need_packages "${native_packages[@]}" g++-aarch64-linux-gnu qemu-user-static dpkg-dev \
    libboost-dev:arm64 libssl-dev:arm64 zlib1g-dev:arm64 libcrypt-dev:arm64 \
    "${arm64_grpc_runtime[@]}"
if ! [ -f "$arm64_root/usr/lib/aarch64-linux-gnu/libyaml-cpp.a" ] ||
    ! [ -f "$arm64_root/usr/lib/aarch64-linux-gnu/pkgconfig/grpc++_unsecure.pc" ]; then
    echo "== arm64: unpacking ${arm64_unpacked[*]} (arm64) into build/arm64-root"
    rm -rf "$arm64_root"
    mkdir -p "$arm64_root/deb"
    (cd "$arm64_root/deb" && apt-get -o APT::Sandbox::User=root -qq download \
        "${arm64_unpacked[@]/%/:arm64}") >/dev/null 2>&1 ||
        arm64_fail "apt-get download of ${arm64_unpacked[*]} (arm64) failed"
    for deb in "$arm64_root"/deb/*_arm64.deb; do
        dpkg-deb -x "$deb" "$arm64_root"
    done
    # Their pkg-config files name the unpacked folder, and their .so links
    # the installed libraries.
    sed -i "s|^prefix=/usr\$|prefix=$arm64_root/usr|" \
        "$arm64_root"/usr/lib/aarch64-linux-gnu/pkgconfig/*.pc
    for link in "$arm64_root"/usr/lib/aarch64-linux-gnu/*.so; do
        [ -L "$link" ] || continue
        target=$(readlink "$link")
        [ -e "/usr/lib/aarch64-linux-gnu/$target" ] && ln -sfn "/usr/lib/aarch64-linux-gnu/$target" "$link"
    done
fi

# binfmt_misc: its file system, and the entry for arm64 programs.
if ! [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    [ "$(id -u)" -eq 0 ] || arm64_fail "no binfmt_misc entry for arm64 programs (qemu-aarch64): run as root"
    if ! [ -e /proc/sys/fs/binfmt_misc/register ]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
            arm64_fail "binfmt_misc cannot be mounted here: arm64 programs cannot start arm64 programs"
    fi
    cat /usr/lib/binfmt.d/qemu-aarch64.conf >/proc/sys/fs/binfmt_misc/register ||
        arm64_fail "the binfmt_misc entry of qemu-user-static cannot be registered"
    echo "== arm64: registered binfmt_misc's qemu-aarch64 entry"
fi

build_preset arm64
echo "== test: arm64 under $(qemu-aarch64-static --version | head -n 1)"
arm64_qemu_only='^(support\.ChildProcess\.ProgramThatCannotStart|common\.LinuxProcessFacts\.FindsAChildWithItsSessionUserAndName|metrics\.MetricsOwnProcess\.TakesSessionAndNameFromTheOs|metrics\.HealthEndToEnd\.ReadyHealthyAndTheExportersOwnFigures)$'
arm64_tests_started=$(date +%s.%N)
# The long run's counters against a real-time timeline run apart, two at a
# time, as in the Windows step: their tolerance is a fraction of a poll,
# which an emulated first poll on a machine busy with every other test
# comes later than.
arm64_timeline='^metrics\.Reading/LongRunning\.'
# Half as many at once as the machine has cores: an emulated test takes
# several times the processor time of a native one, and the e2e tests' waits
# (5 s for a program to answer) are for a machine that is not overloaded.
ctest --preset arm64 -j "$((($(nproc) + 1) / 2))" -E "$arm64_qemu_only|$arm64_timeline"
ctest --preset arm64 -j 2 -R "$arm64_timeline"
echo "== arm64: the whole suite under qemu-user in" \
    "$(awk -v a="$arm64_tests_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f s", b - a }');" \
    "left out (qemu's own /proc/self/stat and vfork): $(ctest --preset arm64 -N -R "$arm64_qemu_only" |
        sed -n 's/^ *Test *#[0-9]*: //p' | xargs)"

# NVIDIA's arm64 library, as the nvidia step checks the amd64 one.
KORVANE_BUILD_DIR=$arm64_build KORVANE_NVIDIA_ARCH=arm64 source tools/steps/nvidia.sh

# arm64_deb_checks PACKAGE: lintian, and its contents and dependencies
# against the amd64 package's.
arm64_deb_checks() {
    local package=$1 native contents native_contents
    lintian --fail-on error,warning,info,pedantic --display-info --pedantic "$package" \
        >"$arm64_work/lintian" 2>&1 || arm64_fail "lintian:" "$(grep -v '^N:' "$arm64_work/lintian")"
    echo "== arm64: $(basename "$package"): lintian --pedantic: no tag left but the overridden"
    contents=$(dpkg-deb -c "$package" | awk '{print $1, $6}' | sort)
    if ! [ -f build/default/CPackConfig.cmake ] || ! [ -x build/default/metrics/korvane-metrics ]; then
        echo "== arm64: no native build: the contents are not compared with the amd64 package's"
        return 0
    fi
    (cd build/default && cpack -G DEB -B "$arm64_work/native" >"$arm64_work/cpack-native.log" 2>&1) ||
        arm64_fail "cpack -G DEB of the native build failed:" "$(cat "$arm64_work/cpack-native.log")"
    native=$(ls "$arm64_work"/native/korvane_*_amd64.deb)
    native_contents=$(dpkg-deb -c "$native" | awk '{print $1, $6}' | sort)
    [ "$contents" = "$native_contents" ] ||
        arm64_fail "the arm64 package's files and modes differ from the amd64 one's:" \
            "$(diff <(echo "$native_contents") <(echo "$contents"))"
    local field
    for field in Version Depends Recommends Suggests Section; do
        [ "$(dpkg-deb -f "$package" "$field")" = "$(dpkg-deb -f "$native" "$field")" ] ||
            arm64_fail "$field: arm64 $(dpkg-deb -f "$package" "$field"), amd64 $(dpkg-deb -f "$native" "$field")"
    done
    echo "== arm64: the same $(wc -l <<<"$contents") files and modes, Version, Depends, Recommends" \
        "and Suggests as $(basename "$native")"
}

# arm64_chroot ROOT ARG...: runs ARG... inside ROOT (arm64 programs, under
# emulation through binfmt_misc), in its root folder.
arm64_chroot() {
    local root=$1
    shift
    (cd / && chroot "$root" "$@")
}

# arm64_deb_install PACKAGE: an arm64 root file system (mmdebstrap's apt
# variant, dpkg's and apt's own arm64 programs run under emulation), the
# package installed there with dpkg and its dependencies, its programs
# started there, and purged.
arm64_deb_install() {
    local package=$1 root=$arm64_work/root depends suite out
    depends=$(dpkg-deb -f "$package" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | paste -sd, -)
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    local sources=() file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        if [ -f "$file" ] && grep -q 'debian' "$file"; then sources+=("$file"); fi
    done
    cat "${sources[@]}" | mmdebstrap --variant=apt --mode=root --format=directory --architectures=arm64 \
        --include="$depends" "$suite" "$root" - >"$arm64_work/mmdebstrap.log" 2>&1 ||
        arm64_fail "mmdebstrap of an arm64 root file system failed:" "$(tail -n 20 "$arm64_work/mmdebstrap.log")"
    [ "$(arm64_chroot "$root" dpkg --print-architecture)" = arm64 ] ||
        arm64_fail "the root file system's dpkg is not arm64's"
    cp "$package" "$root/tmp/"
    arm64_chroot "$root" dpkg -i "/tmp/$(basename "$package")" >"$arm64_work/dpkg.log" 2>&1 ||
        arm64_fail "dpkg -i in the arm64 root file system failed:" "$(cat "$arm64_work/dpkg.log")"
    [ -L "$root/etc/systemd/system/multi-user.target.wants/korvane-metrics.service" ] ||
        arm64_fail "the arm64 package's service is not enabled in the root file system"
    out=$arm64_work/out
    local status=0
    arm64_chroot "$root" /usr/bin/Korvane >"$out" 2>&1 || status=$?
    [ "$status" -eq 1 ] && echo "Failed During Library Initialize : Library Not Found" | cmp -s - "$out" ||
        arm64_fail "/usr/bin/Korvane in the arm64 root exited $status:" "$(cat "$out")"
    status=0
    arm64_chroot "$root" /usr/bin/korvane-metrics >"$out" 2>&1 || status=$?
    [ "$status" -eq 1 ] && grep -qx 'korvane_up 0' "$out" &&
        grep -qx 'korvane_error_info{call="nvmlInit_v2",error="Library Not Found",gpu=""} 1' "$out" ||
        arm64_fail "/usr/bin/korvane-metrics in the arm64 root exited $status:" "$(cat "$out")"
    arm64_chroot "$root" /usr/bin/korvane-delay 0 >"$out" 2>&1 ||
        arm64_fail "/usr/bin/korvane-delay in the arm64 root failed:" "$(cat "$out")"
    arm64_chroot "$root" dpkg --purge korvane >"$arm64_work/dpkg.log" 2>&1 ||
        arm64_fail "dpkg --purge in the arm64 root file system failed:" "$(cat "$arm64_work/dpkg.log")"
    if [ -e "$root/usr/bin/korvane-metrics" ] || [ -e "$root/usr/lib/korvane" ] ||
        [ -L "$root/etc/systemd/system/multi-user.target.wants/korvane-metrics.service" ]; then
        arm64_fail "the arm64 package left files in the root file system after its purge"
    fi
    echo "== arm64: installed with its dependencies ($depends) into an arm64 root file system" \
        "by its own dpkg under emulation: the service enabled; Korvane and korvane-metrics say" \
        "Library Not Found and exit 1, korvane-delay runs; purged, nothing left"
    rm -rf "$root"
}

# arm64_index: the amd64 image (the image step's, else made here from the
# native build) and the arm64 one in one OCI index, saved as an archive;
# stops unless the index names both platforms.
arm64_index() {
    local upstream=$1 native=korvane-metrics:$1 index=korvane-metrics:$1-index
    if ! podman image exists "$native"; then
        [ -x build/default/metrics/korvane-metrics ] || build_preset default
        KORVANE_BUILD_DIR=build/default tools/image | tail -n 1
    fi
    podman manifest rm "$index" >/dev/null 2>&1 || true
    podman manifest create "$index" >/dev/null
    podman manifest add "$index" "containers-storage:localhost/$native" >/dev/null
    podman manifest add "$index" "containers-storage:localhost/korvane-metrics:$upstream-arm64" >/dev/null
    local platforms
    platforms=$(podman manifest inspect "$index" | python3 -c '
import json, sys
print(" ".join(sorted(m["platform"]["os"] + "/" + m["platform"]["architecture"]
                      for m in json.load(sys.stdin)["manifests"])))')
    [ "$platforms" = "linux/amd64 linux/arm64" ] || arm64_fail "the index holds $platforms"
    rm -f "build/image/korvane-metrics-$upstream.index.oci.tar"
    podman manifest push --quiet --all "$index" \
        "oci-archive:$PWD/build/image/korvane-metrics-$upstream.index.oci.tar" >/dev/null ||
        arm64_fail "podman manifest push of $index failed"
    # The archive's own index, read back: the platforms of the images it holds.
    local saved
    saved=$(python3 -c '
import json, sys, tarfile
archive = tarfile.open(sys.argv[1])
def blob(digest):
    return json.load(archive.extractfile("blobs/" + digest.replace(":", "/")))
found = []
for entry in json.load(archive.extractfile("index.json"))["manifests"]:
    for image in blob(entry["digest"]).get("manifests", [entry]):
        blob(image["digest"])  # the image manifest itself is in the archive
        found.append(image["platform"]["os"] + "/" + image["platform"]["architecture"])
print(" ".join(sorted(found)))' "build/image/korvane-metrics-$upstream.index.oci.tar")
    [ "$saved" = "$platforms" ] || arm64_fail "the saved index holds $saved, not $platforms"
    echo "== arm64: $index, an OCI index of $platforms, saved as" \
        "build/image/korvane-metrics-$upstream.index.oci.tar (read back: $saved)"
}

arm64_packages() {
    need_packages lintian mmdebstrap arch-test podman runc curl openssl util-linux
    command -v npm >/dev/null || need_packages npm
    arm64_work=$(mktemp -d)
    chmod 755 "$arm64_work"
    echo "== arm64: cpack -G DEB in $arm64_build"
    rm -rf "$arm64_build/package-deb"
    (cd "$arm64_build" && cpack -G DEB -B package-deb >"$arm64_work/cpack.log" 2>&1) ||
        arm64_fail "cpack -G DEB failed:" "$(cat "$arm64_work/cpack.log")"
    local package
    package=$(ls "$arm64_build"/package-deb/korvane_*_arm64.deb)
    echo "== arm64: $(basename "$package"): $(dpkg-deb -f "$package" Depends Recommends | xargs)"
    arm64_deb_checks "$package"
    arm64_deb_install "$package"

    # The arm64 image, with the image step's runs.
    local line image upstream
    line=$(tools/image "$package" | tail -n 1)
    echo "$line"
    image=$(sed -n 's/^== image: \([^ ]*\) from .*$/\1/p' <<<"$line")
    [ -n "$image" ] || arm64_fail "tools/image named no image"
    upstream=$(dpkg-deb -f "$package" Version)
    upstream=${upstream%-*}
    KORVANE_IMAGE_FUNCTIONS=1 source tools/steps/image.sh
    image_work=$arm64_work/image
    mkdir "$image_work"
    chmod 755 "$image_work"
    image_containers=()
    image_sleepers=()
    trap 'image_cleanup; rm -rf "$arm64_work"' EXIT
    image_manifests >/dev/null
    image_checks "$image" "$arm64_build"
    image_cleanup
    arm64_index "$upstream"
    trap - EXIT
    rm -rf "$arm64_work"
}

if [ "$(id -u)" -ne 0 ]; then
    echo "== arm64: the package's install and the images need root: skipped"
else
    arm64_packages
fi
echo "== arm64: step took $(awk -v a="$arm64_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f s", b - a }')"
