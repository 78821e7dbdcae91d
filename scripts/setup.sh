#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need, when missing.
set -euo pipefail

packages=(
    build-essential cmake pkg-config git
    libasio-dev libssl-dev openssl zlib1g-dev nlohmann-json3-dev libicu-dev node-llhttp libc-ares-dev
    libsqlite3-dev libxxhash-dev libzstd-dev libnghttp2-dev libre2-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins
    xvfb x11-apps imagemagick fonts-dejavu-core
    clang libclang-rt-14-dev clang-format
    curl nginx-light nghttp2-client socat wrk chromium libnss3-tools python3 procps
    libglib2.0-bin gsettings-desktop-schemas appstream at-spi2-core dbus-daemon
    python3-jsonschema python3-rfc3987 python3-websockets python3-protobuf python3-grpcio
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
# nginx in any flavour will do.
if [[ " ${missing[*]-} " == *" nginx-light "* ]] && command -v nginx >/dev/null 2>&1; then
    missing=("${missing[@]/nginx-light}")
fi
read -r -a missing <<<"${missing[*]-}"

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
