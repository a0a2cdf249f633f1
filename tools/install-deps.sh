#!/usr/bin/env bash
# Installs what building and testing Kiv needs, by Debian package name, and
# only when something is missing (a machine that has it all is left alone).
set -euo pipefail
pkgs=(cmake make g++ clang libclang-rt-14-dev libssl-dev libssl-doc openssl libgtest-dev
      libbenchmark-dev curl python3 iproute2 microsocks netcat-openbsd ncat socat
      proxychains4 graphviz gnuplot-nox faketime time)
# Operating a node: the package build (debhelper, libsystemd for sd_notify,
# lintian), the service tools (systemd-analyze, logrotate, man) and the
# clients the end-to-end tests drive (Prometheus, headless Chromium). Their
# recommendations (desktop pieces for the browser, exporters for Prometheus)
# are not needed.
ops_pkgs=(build-essential dpkg-dev debhelper lintian libsystemd-dev pkg-config systemd logrotate
          man-db bsdextrautils prometheus chromium)
missing=()
ops_missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
for p in "${ops_pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || ops_missing+=("$p")
done
if [ $((${#missing[@]} + ${#ops_missing[@]})) -gt 0 ]; then
  echo "Installing: ${missing[*]} ${ops_missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  [ ${#missing[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
  [ ${#ops_missing[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${ops_missing[@]}"
fi
