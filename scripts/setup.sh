#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not there yet, then
# configures and builds into build/ (or the folder given as $1 with extra
# CMake arguments after it).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev            # Qt 6 Core/Gui/Widgets: window and controls
  libjpeg62-turbo-dev libspng-dev libdeflate-dev libgif-dev libtiff-dev libwebp-dev   # picture files
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libhwy-dev              # portable SIMD with runtime dispatch
  pybind11-dev python3-dev python3-numpy python3-pytest   # the Python module and its tests
  python3-dask python3-distributed python3-zarr           # painting on Dask
)
packages+=(${QUORVEL_EXTRA_PACKAGES:-})
# The window's captions are Chinese: bring a CJK font when the machine has none
# (run.sh asks for it; the tests do not need one).
if [ "${QUORVEL_NEED_CJK_FONT:-0}" = 1 ] && ! fc-list :lang=zh 2>/dev/null | grep -q .; then
  packages+=(fonts-noto-cjk)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  # Through env: sudo would drop the variable from its environment.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build"
