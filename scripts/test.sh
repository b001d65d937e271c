#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the installed
# library and the Python module, then the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows build
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build
export QT_QPA_PLATFORM=offscreen
(cd build && ctest --output-on-failure -j2)
bash scripts/check_installed_package.sh build
# The Python module from the build tree, with Debian's interpreter.
(cd tests/python && PYTHONPATH="$PWD/../../build/python" QUORVEL_PAINT="$PWD/../../build/quorvel-paint" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider)
# The Dask cluster example at a small size: exact, and within the workers' memory.
dask_log=$(mktemp)
if ! PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/dask_cluster.py --width 3000 --height 2000 --chunk 700 \
  --workers 2 --memory-limit 600MiB --samples 4 2>"$dask_log"; then
  cat "$dask_log" >&2
  exit 1
fi
rm -f "$dask_log"

if [ "${QUORVEL_SKIP_SANITIZERS:-0}" != 1 ]; then
  bash scripts/setup.sh build-asan -DQUORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # Quoted inside the value: the sanitizers' option parser splits at spaces and colons.
  export LSAN_OPTIONS="suppressions='$PWD/tests/lsan.supp'"
  (cd build-asan && ctest --output-on-failure -j2)
fi

# The Windows build, cross-built and tested under Wine (QUORVEL_SKIP_WINDOWS=1 leaves it out).
if [ "${QUORVEL_SKIP_WINDOWS:-0}" != 1 ]; then
  bash scripts/test-windows.sh
fi
