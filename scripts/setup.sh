#!/usr/bin/env bash
# Installs, with apt-get and only when missing, every Debian package the build, the tests and the
# program need.
set -euo pipefail
packages=(
  build-essential cmake ninja-build lld pkg-config python3
  libboost1.81-dev libssl-dev libsimdjson-dev libre2-dev libicu-dev libexpat1-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg ca-certificates
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
