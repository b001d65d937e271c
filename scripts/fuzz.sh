#!/usr/bin/env bash
# Fuzzes picture loading and the effect for the given number of seconds
# (default 600) with libFuzzer, AddressSanitizer and UBSan:
#   bash scripts/fuzz.sh 1800            # decode and paint (quorvel_fuzz)
#   bash scripts/fuzz.sh 1800 headers    # the reader's checks before decoding (quorvel_fuzz_headers)
# The corpus grows in build-fuzz/corpus (seeded from tests/data); crashing
# inputs land in fuzz-out/ — keep each as a regression case in fuzz/regressions/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
target=${2:-paint}
build=${QUORVEL_FUZZ_BUILD:-build-fuzz}   # another folder lets two targets run at once
case "$target" in
  paint) exe=quorvel_fuzz; corpus=$build/corpus; prefix="\x02\x14\x00" ;;
  headers) exe=quorvel_fuzz_headers; corpus=$build/corpus-headers; prefix="" ;;
  *) echo "fuzz.sh: unknown target '$target' (paint or headers)" >&2; exit 2 ;;
esac
QUORVEL_EXTRA_PACKAGES="clang libclang-rt-14-dev" bash scripts/setup.sh "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_FUZZ=ON \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_UI=OFF
mkdir -p "$corpus" fuzz-out
seeds=$build/seeds-$target
rm -rf "$seeds" && mkdir -p "$seeds"
# The paint target's seeds are three parameter bytes (brush, smoothness, kernel)
# followed by a fixture; the header target takes the fixture alone.
for f in tests/data/*.bmp tests/data/*.jpg tests/data/*.gif tests/data/*.png tests/data/*.tif* tests/data/*.webp fuzz/regressions/*; do
  [ -f "$f" ] || continue
  case "$f" in fuzz/regressions/*) [ "$target" = paint ] || continue ;; esac
  { printf "$prefix"; cat "$f"; } > "$seeds/$(basename "$f")"
done
"$build/$exe" "$corpus" "$seeds" -max_total_time="$seconds" -max_len=1048576 \
  -timeout=30 -rss_limit_mb=2048 -artifact_prefix=fuzz-out/ -print_final_stats=1
