#!/usr/bin/env bash
# Installs, from Debian's packages, everything Tarvex needs to build, test
# and run. Does nothing when all of it is already there.
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    libgtest-dev
    qt6-base-dev qt6-base-dev-tools libgl-dev qt6-serialport-dev
    qt6-charts-dev libqt6opengl6-dev
    clang libclang-rt-14-dev
    fonts-dejavu-core fonts-dejavu-extra
    xvfb xauth
    desktop-file-utils file dpkg-dev
    groff-base man-db
    mosquitto mosquitto-clients systemd
    libpaho-mqtt-dev libssl-dev openssl
    zlib1g-dev # publish's spool: its records' CRC-32
    faketime
    tio picocom
    xdotool cutecom # bench/peer_bench.py clicks the programs it measures
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
