#!/usr/bin/env bash
# Installs quorvel-1.00-setup.exe silently under Wine, checks what it put in
# place, runs the installed tool, uninstalls silently and checks it is all gone.
# Uses the Wine prefix in $WINEPREFIX.
set -euo pipefail
setup=$1
: "${WINEPREFIX:?}"
export WINEDEBUG=-all
folder='C:\quorvel-install-test'
unix="$WINEPREFIX/drive_c/quorvel-install-test"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorvel"
fail() { echo "installer test: $*" >&2; exit 1; }

rm -rf "$unix"
wine "$setup" /S "/D=$folder"
wineserver -w
for f in quorvel.exe quorvel-paint.exe quorvel.dll include/quorvel/quorvel.h lib/libquorvel.dll.a quorvel.ico README.md uninstall.exe; do
  [ -f "$unix/$f" ] || fail "$f was not installed"
done
cmp -s "$unix/quorvel-paint.exe" "$(dirname "$setup")/quorvel-paint.exe" || fail "the installed tool is not the one built"
cmp -s "$unix/quorvel.exe" "$(dirname "$setup")/quorvel.exe" || fail "the installed window is not the one built"
[ -f "$menu/Quorvel.lnk" ] || fail "no Start-menu entry"
# The entry starts the window: the shortcut names quorvel.exe itself.
grep -aq 'quorvel\.exe' "$menu/Quorvel.lnk" || fail "the Start-menu entry does not start quorvel.exe"
[ -f "$menu/Quorvel command line.lnk" ] || fail "no Start-menu entry for the command line"
[ -f "$menu/Uninstall Quorvel.lnk" ] || fail "no Start-menu entry for the uninstaller"
grep -q 'Uninstall\\\\Quorvel\]' "$WINEPREFIX/system.reg" || fail "not listed among the installed programs"
wine "$folder\\quorvel-paint.exe" --help | grep -q "Usage: quorvel-paint" || fail "the installed tool does not run"

wine "$folder\\uninstall.exe" /S
wineserver -w   # the uninstaller runs again from a temporary copy; wait for it
[ ! -e "$unix" ] || fail "files left after uninstalling: $(ls -A "$unix")"
[ ! -e "$menu" ] || fail "Start-menu entries left after uninstalling"
! grep -q 'Uninstall\\\\Quorvel\]' "$WINEPREFIX/system.reg" || fail "still listed among the installed programs"
echo "installer test: installed, ran, uninstalled"
