#!/usr/bin/env bash
# Takes the screenshots in this folder from the real window on a virtual X
# display with a window manager: at start, after a run of the effect, and
# after opening another picture through the dialog.
# Needs: xvfb xauth imagemagick xdotool openbox (apt-get install -y ...).
#   xvfb-run -a -s '-screen 0 1280x800x24' bash docs/screenshots/take.sh [picture-to-open]
set -euo pipefail
cd "$(dirname "$0")/../.."
out=docs/screenshots
picture=$(realpath "${1:-tests/data/jpeg_progressive_61x45.jpg}")

openbox >/dev/null 2>&1 &
wm=$!
sleep 1
build/quorvel >/dev/null 2>&1 &
app=$!
trap 'kill $app $wm 2>/dev/null || true' EXIT

window=""
for _ in $(seq 50); do
  window=$(xdotool search --onlyvisible --name '^Quorvel$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || { echo "the window did not appear" >&2; exit 1; }
sleep 1
import -window root "$out/start.png"

# CmdBlur's centre in client pixels.
xdotool mousemove --window "$window" 172 604 click 1
for _ in $(seq 300); do
  xdotool getwindowname "$window" | grep -q 'ms$' && break
  sleep 0.2
done
sleep 0.5
import -window root "$out/after-run.png"

# CmdOpen's centre; the dialog starts with the file-name box focused.
xdotool mousemove --window "$window" 60 604 click 1
sleep 1.5
import -window root "$out/open-dialog.png"
xdotool type --delay 20 "$picture"
xdotool key Return
sleep 1.5
import -window root "$out/after-open.png"
xdotool windowclose "$window" 2>/dev/null || xdotool key --window "$window" alt+F4

# Keep the files small: the window's area only, 256 colours.
for f in start after-run open-dialog after-open; do
  convert "$out/$f.png" -crop 1040x650+120+86 +repage -colors 256 "PNG8:$out/$f.png"
done
