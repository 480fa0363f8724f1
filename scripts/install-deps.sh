#!/usr/bin/env bash
# Installs with apt-get the Debian packages that are missing: those every
# build of the project needs, and those named as arguments.
#
#     scripts/install-deps.sh [package ...]
set -euo pipefail

packages=(cmake g++ make libgtest-dev libgmock-dev libssl-dev zlib1g-dev "$@")

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    echo "$0: no apt-get here; these packages (Debian names) must be installed: ${packages[*]}" >&2
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    # A removed package may leave its configuration behind: only "installed" counts.
    if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) != *" installed" ]] &&
       [[ " ${missing[*]} " != *" $p "* ]]; then
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo apt-get -o DPkg::Lock::Timeout=300 update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 install -y \
        --no-install-recommends "${missing[@]}"
fi
