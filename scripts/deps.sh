#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing).
# Usage: scripts/deps.sh [--test|--fuzz]   (--test adds the MariaDB server and test tools,
# --fuzz clang with its libFuzzer runtime for scripts/fuzz.sh)
set -euo pipefail

pkgs=(g++ cmake ninja-build pkg-config libcpp-httplib-dev nlohmann-json3-dev libjwt-dev libssl-dev libcrypt-dev
      libsqlite3-dev sqlite3 libmariadb-dev libxlsxwriter-dev libzip-dev libexpat1-dev libpugixml-dev uuid-dev libpcre2-dev
      qt6-base-dev qt6-translations-l10n qt6-webengine-dev qt6-webchannel-dev fonts-wqy-microhei libgtest-dev libgmock-dev
      libbenchmark-dev qt6-multimedia-dev libsane-dev gstreamer1.0-plugins-good)
if [[ "${1:-}" == "--test" ]]; then
  # python3-openpyxl: spreadsheet fixtures written by another producer.
  # libsane1: the scanner tests' virtual "test" device.
  pkgs+=(mariadb-server xvfb xauth python3-openpyxl libsane1)
fi
if [[ "${1:-}" == "--fuzz" ]]; then
  pkgs+=(clang libclang-rt-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
