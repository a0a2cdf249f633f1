#!/usr/bin/env bash
# Installs what building and testing Kiv needs, by Debian package name, and
# only when something is missing (a machine that has it all is left alone).
set -euo pipefail
pkgs=(cmake make g++ clang libclang-rt-14-dev libssl-dev libssl-doc openssl libgtest-dev
      libbenchmark-dev curl python3 iproute2 microsocks netcat-openbsd ncat socat
      proxychains4 graphviz gnuplot-nox faketime)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
