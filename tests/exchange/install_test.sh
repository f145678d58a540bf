#!/usr/bin/env bash
# The install step writes the keys the plug-in and the editor read, with the
# key texts they use, readable back through the registry wrapper (vlregtool get).
# Usage: install_test.sh <source dir> <vlregtool>
set -euo pipefail
src=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VL_REGISTRY_ROOT="$work/registry"
umask 002  # a permissive umask must still give files the wrapper trusts

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect <got> <want> <what>
  [ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"
}

"$src/scripts/install.sh" --tool "$tool" --bin "$work/inst/bin/" --bin32 "$work/inst32/bin" >/dev/null

expect "$("$tool" get 'SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\vlaculon_x64.exe' Path)" \
  "$work/inst/bin" "App Paths\\vlaculon_x64.exe Path"
expect "$("$tool" get 'SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\vlaculon.exe' Path)" \
  "$work/inst32/bin" "App Paths\\vlaculon.exe Path"
expect "$("$tool" get 'SOFTWARE\Wow6432Node\Vemor Labs\Vemor Aculon\InstallPath' '')" \
  "$work/inst/" "InstallPath default value"

# The exact folder names of the key texts.
[ -f "$VL_REGISTRY_ROOT/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/App Paths/vlaculon_x64.exe/Path.sz" ] ||
  fail "App Paths value file"
[ -f "$VL_REGISTRY_ROOT/HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Vemor Labs/Vemor Aculon/InstallPath/@.sz" ] ||
  fail "InstallPath value file"
if find "$VL_REGISTRY_ROOT" -perm /022 | grep -q .; then fail "group- or world-writable entries"; fi

# Without --bin32 no 32-bit key; the 64-bit one is rewritten.
rm -rf "$VL_REGISTRY_ROOT"
"$src/scripts/install.sh" --tool "$tool" --bin "$work/other" >/dev/null
expect "$("$tool" get 'SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\vlaculon_x64.exe' Path)" \
  "$work/other" "rewritten Path"
if "$tool" get 'SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\vlaculon.exe' Path 2>/dev/null; then
  fail "32-bit key written without --bin32"
fi
echo "install step OK"
