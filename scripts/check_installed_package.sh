#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs the example
# consumer against it twice: through the CMake package and through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-prefix.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S examples/consumer -B "$prefix/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
"$prefix/consumer/paint_gradient"
"$prefix/consumer/paint_gradient_cpp"
libdir=$(dirname "$(find "$prefix" -name 'libquorvel.so' | head -n1)")
cc examples/consumer/paint_gradient.c -o "$prefix/pc_consumer" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quorvel) -Wl,-rpath,"$libdir"
"$prefix/pc_consumer" >/dev/null
# The Python module where the system's Python looks under that prefix, finding its library.
site=$(find "$prefix" -type d -name dist-packages | head -n1)
PYTHONPATH="$site" /usr/bin/python3 -c "import quorvel, numpy as np; \
  assert quorvel.oil_paint(np.zeros((4, 5, 3), np.uint8)).shape == (4, 5, 3); print('installed Python module', quorvel.__version__)"
echo "installed package: CMake and pkg-config consumers built and ran (SONAME $(objdump -p "$libdir/libquorvel.so" | awk '/SONAME/ {print $2}'))"
