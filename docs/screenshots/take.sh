#!/usr/bin/env bash
# Takes the screenshots in this folder from the real window on a virtual X
# display with a window manager: at start, after a run of the effect, the
# picture's context menu, the save dialog, the compare key held, a live
# preview while a thumb is dragged, the open dialog in a folder of sample
# pictures, and a PNG with transparent parts opened from it.
# Needs: xvfb xauth imagemagick xdotool openbox fonts-noto-cjk (apt-get install -y ...).
#   xvfb-run -a -s '-screen 0 1280x800x24' bash docs/screenshots/take.sh
#
# The program runs with a home of its own under /home/user (made here), so
# the dialogs show that folder and its Pictures, not this machine's paths. A
# /home/user this script did not make (somebody's home) is never touched.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
out=$repo/docs/screenshots
home=/home/user
pictures=$home/Pictures

if [ -e "$home" ] && [ ! -e "$home/.quorvel-screenshots" ]; then
  echo "take.sh: $home exists and was not made by this script; it is left alone" >&2
  exit 1
fi

# Sample pictures: the built-in one, two made here, and one with transparency.
rm -rf "$home"
mkdir -p "$pictures" "$home/.config"
touch "$home/.quorvel-screenshots"
cp assets/default-picture.jpg "$pictures/raccoon.jpg"
convert -size 640x480 -seed 7 plasma:orange-purple "$pictures/evening sky.jpg"
convert -size 800x600 gradient:'#1d4e89'-'#9fd3c7' -swirl 120 "$pictures/swirl.png"
convert -size 420x320 xc:none -fill '#e4572e' -draw 'circle 150,160 150,40' \
  -fill '#29335caa' -draw 'circle 270,160 270,50' -fill '#f3a712' -draw 'rectangle 190,220 330,300' \
  "$pictures/shapes with alpha.png"
convert "$pictures/raccoon.jpg" -resize 50% "$pictures/raccoon small.bmp"

openbox >/dev/null 2>&1 &
wm=$!
sleep 1
(cd "$pictures" && HOME=$home XDG_CONFIG_HOME=$home/.config exec "$repo/build/quorvel") >/dev/null 2>&1 &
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

wait_for_time() {
  for _ in $(seq 300); do
    xdotool getwindowname "$window" | grep -q 'ms$' && return
    sleep 0.2
  done
}

# CmdBlur's centre in client pixels.
xdotool mousemove --window "$window" 172 604 click 1
wait_for_time
sleep 0.5
import -window root "$out/after-run.png"

# The compare key held down shows the picture as opened.
xdotool keydown backslash
sleep 0.7
import -window root "$out/compare.png"
xdotool keyup backslash
sleep 0.3

# The picture's context menu.
xdotool mousemove --window "$window" 420 260 click 3
sleep 0.7
import -window root "$out/context-menu.png"
xdotool key Escape
sleep 0.3

# Save as: the dialog proposes a name in the Pictures folder.
xdotool key ctrl+s
sleep 1.5
import -window root "$out/save-dialog.png"
xdotool key Escape
sleep 0.5

# Live preview on (the menu's last entry), then the brush-size thumb dragged.
xdotool mousemove --window "$window" 420 260 click 3
sleep 0.5
xdotool key Up Return
sleep 1
xdotool mousemove --window "$window" 355 606 mousedown 1
for x in $(seq 360 6 450); do
  xdotool mousemove --window "$window" "$x" 606
  sleep 0.05
done
sleep 1
import -window root "$out/live-preview.png"
xdotool mouseup 1
sleep 0.5
# Live preview off again, as the next start expects.
xdotool mousemove --window "$window" 420 260 click 3
sleep 0.5
xdotool key Up Return
sleep 0.3

# CmdOpen's centre; the dialog starts in the folder it was started from.
xdotool mousemove --window "$window" 60 604 click 1
sleep 1.5
import -window root "$out/open-dialog.png"
xdotool type --delay 20 "shapes with alpha.png"
xdotool key Return
sleep 1.5
import -window root "$out/transparent-png.png"
xdotool windowclose "$window" 2>/dev/null || xdotool key --window "$window" alt+F4

# Keep the files small: the window's area only, 256 colours.
for f in start after-run compare context-menu save-dialog live-preview open-dialog transparent-png; do
  convert "$out/$f.png" -crop 1040x650+120+86 +repage -colors 256 "PNG8:$out/$f.png"
done
