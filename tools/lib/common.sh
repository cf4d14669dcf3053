# Shared by the tools/ commands: package checks and the build helpers.

# need_packages PKG...: installs the Debian packages that are missing when
# running as root; otherwise names them and stops.
need_packages() {
    local missing=() p
    command -v dpkg-query >/dev/null 2>&1 || return 0
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "== installing ${missing[*]}"
        if [ -z "${KORVANE_APT_UPDATED:-}" ]; then
            apt-get update -qq
            export KORVANE_APT_UPDATED=1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    else
        echo "missing packages: ${missing[*]}" >&2
        echo "install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

# The HTTP listener: Boost (Asio, Beast; headers), OpenSSL, yaml-cpp, zlib,
# libcrypt (bcrypt); its tests make certificates with openssl and scrape with curl.
# The kubelet's pod-resources helper: gRPC and protobuf (libgrpc++-dev,
# protobuf-compiler-grpc); its tests' fake kubelet: python3-grpcio.
native_packages=(cmake ninja-build g++ googletest libgtest-dev libboost-dev libssl-dev
    libyaml-cpp-dev zlib1g-dev libcrypt-dev openssl curl libgrpc++-dev protobuf-compiler-grpc
    protobuf-compiler pkg-config python3-grpcio python3-protobuf)

# build_preset NAME: configure and build one preset.
build_preset() {
    echo "== configure and build: $1"
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1"
}
