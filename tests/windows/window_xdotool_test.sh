#!/usr/bin/env bash
# Drives quorvel.exe under Wine as a person would, with xdotool on an X
# display: the window comes up at its size, a click on the Quorvel button
# paints the picture and puts the time in the caption, a click on 选择图像
# opens the system's dialog with the four file types, a file typed there
# (its name in Chinese) opens, and closing the window ends the program. Wine's own desktop draws
# the title bars, as on Windows.
#
# window_xdotool_test.sh QUORVEL_EXE DATA_FOLDER [SCREENSHOT_FOLDER]
# With a screenshot folder (or QUORVEL_SCREENSHOTS) and ImageMagick's
# import, windows-*.png are written there.
set -euo pipefail
exe=$1
data=$2
shots=${3:-${QUORVEL_SCREENSHOTS:-}}
command -v import >/dev/null || shots=
: "${WINEPREFIX:?}" "${DISPLAY:?}"
export WINEDEBUG=-all
pid=""
fail() {
  echo "window test: $*" >&2
  [ -n "$shots" ] && import -window root "$shots/windows-failure.png" 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  exit 1
}
shot() { if [ -n "$shots" ]; then sleep 0.5; import -window root "$shots/windows-$1.png"; fi; }
# Waits until window $1's name matches the pattern $2, for at most $3 seconds.
wait_name() {
  local tries=$(($3 * 10))
  while ((tries-- > 0)); do
    name=$(xdotool getwindowname "$1" 2>/dev/null || true)
    [[ $name =~ $2 ]] && return 0
    sleep 0.1
  done
  return 1
}
# The first window whose name matches $1, waiting at most $2 seconds.
find_window() {
  local tries=$(($2 * 10)) found
  while ((tries-- > 0)); do
    found=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.1
  done
  return 1
}
count_windows() { xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l; }

wine explorer "/desktop=quorvel-test,1280x800" "$exe" &
pid=$!
W=$(find_window '^Quorvel$' 60) || fail "the window did not appear"
sleep 1

# The client area: the frame less its edges and title bar.
eval "$(xwininfo -id "$W" | awk '/Absolute upper-left X/ {print "fx=" $4} /Absolute upper-left Y/ {print "fy=" $4}
                                 /Width:/ {print "fw=" $2} /Height:/ {print "fh=" $2}')"
edge=$(((fw - 1032) / 2))
cx=$((fx + edge))
cy=$((fy + fh - 623 - edge))
((fw - 2 * edge == 1032)) || fail "the client area is not 1032 pixels wide (frame $fw)"
((cy - fy > 2 * edge)) || fail "no title bar above the client area"
echo "window test: frame ${fw}x${fh}, client 1032x623 at $cx,$cy"
shot layout

# The Quorvel button: client (128, 592), 89 x 25.
xdotool mousemove $((cx + 172)) $((cy + 604)) click 1
wait_name "$W" '^Quorvel用时：[0-9]+ms$' 60 || fail "no time in the caption after a run: '$name'"
echo "window test: caption after a run: $name"
shot effect

# 选择图像: client (16, 592).
xdotool mousemove $((cx + 60)) $((cy + 604)) click 1
D=$(find_window '^选择图像$' 30) || fail "the open dialog did not appear"
sleep 1
shot open-dialog
# The file-type list, opened from the keyboard.
xdotool key --window "$D" alt+t
xdotool key --window "$D" alt+Down
shot open-types
xdotool key --window "$D" Escape
sleep 0.5
((${#D} > 0 && $(count_windows '^选择图像$') == 1)) || fail "the dialog closed with the list"
# A name the ANSI code page cannot hold, typed as a person would: slowly,
# since xdotool types a character outside the keymap by remapping a key for
# it, and on a busy machine a remapping can come before Wine has read the
# key before (at 20 ms a key, characters were lost with both cores busy).
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cp "$data/jpeg_gray_40x30.jpg" "$folder/图像-é.jpg"
xdotool key --window "$D" alt+n
xdotool type --delay 100 "Z:${folder//\//\\}\\图像-é.jpg"
xdotool key Return
tries=100
while (($(count_windows '^选择图像$') > 0)) && ((tries-- > 0)); do sleep 0.1; done
(($(count_windows '^选择图像$') == 0)) || fail "the dialog stayed open"
sleep 1
# A message box would be titled "Quorvel"; the window's caption still holds the time.
(($(count_windows '^Quorvel$') == 0)) || fail "a message box came up after opening a picture"
wait_name "$W" '^Quorvel用时：[0-9]+ms$' 1 || fail "the caption changed on opening: '$name'"
shot opened

# A right click on the picture brings up the context menu; Esc takes it away.
xdotool mousemove $((cx + 500)) $((cy + 300)) click 3
sleep 1
shot context-menu
xdotool key Escape
sleep 0.5

# Closing the window ends the program.
xdotool mousemove $((fx + fw - edge - 10)) $((fy + edge + 8)) click 1
tries=200
while kill -0 "$pid" 2>/dev/null && ((tries-- > 0)); do sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the program did not end when its window was closed"
wait "$pid" || fail "the program ended with status $?"
wineserver -w
echo "window test: painted, opened, closed"
