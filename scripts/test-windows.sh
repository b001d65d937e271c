#!/usr/bin/env bash
# The Windows build, cross-built here and tested under Wine: installs what is
# missing, configures build-windows/ with the MinGW-w64 toolchain, builds, and
# runs the test programs in a Wine prefix of their own under build-windows/,
# on an Xvfb display for the window's tests. QUORVEL_SCREENSHOTS=FOLDER keeps
# screenshots of the window driven with xdotool (with ImageMagick installed).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

packages=(
  cmake ninja-build
  libhwy-dev                   # Highway's headers, which the Windows build uses too
  g++-mingw-w64-x86-64-posix   # the cross compiler, posix threads
  wine wine64                  # runs the programs and tests
  nsis                         # the installer
  googletest                   # GoogleTest's sources, cross-built with the tests
  fonts-wqy-microhei           # a CJK font Wine can use for the window's captions
  fonts-wine                   # Wine's own fonts (the title bars' buttons)
  xvfb xauth                   # a display for the window's tests
  xdotool x11-utils            # driving the window as a person would
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "test-windows: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  # Through env: sudo would drop the variable from its environment.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=build-windows
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build "$build" -j "${QUORVEL_JOBS:-2}"
echo "test-windows: built in $((SECONDS - started)) s"

# No aligned vector move may touch memory: the stack is only 16-byte aligned
# on Windows, and a 32- or 64-byte aligned move there would fault.
# (grep -c reads to the end: grep -q would quit early, objdump would die of
# SIGPIPE and pipefail would then turn a match into "no match".)
for exe in "$build"/*.exe; do
  aligned=$(x86_64-w64-mingw32-objdump -d "$exe" | grep -cE '\s(v?movaps|v?movapd|v?movdqa|vmovdqa32|vmovdqa64)\s.*\(' || true)
  if [ "$aligned" -gt 0 ]; then
    echo "test-windows: $exe holds an aligned vector move with a memory operand" >&2
    exit 1
  fi
done

export WINEPREFIX="$PWD/$build/wine" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: making a Wine prefix in $WINEPREFIX"
  if ! wineboot -i >"$build/wineboot.log" 2>&1; then
    echo "test-windows: wineboot failed; the end of its output ($build/wineboot.log):" >&2
    tail -n 20 "$build/wineboot.log" >&2
    exit 1
  fi
fi
# Debian's Wine keeps its fonts outside the prefix: the title bars' button
# glyphs (Marlett) go into it, and the title bars' font falls back on the CJK
# font for Chinese captions, as on a Chinese Windows.
cp -n /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v Tahoma \
  /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null 2>&1
wineserver -w
echo "test-windows: Wine ready at $((SECONDS - started)) s"

status=0
(cd "$build" && xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure --timeout 600 -j 1) || status=$?
wineserver -k 2>/dev/null || true
echo "test-windows: $([ $status -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - started)) s"
exit $status
