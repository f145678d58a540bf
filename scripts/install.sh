#!/usr/bin/env bash
# Writes the registry keys the programs read into the file-backed registry
# ($VL_REGISTRY_ROOT, else ~/.config/vemoraculon/registry):
#   HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\vlaculon_x64.exe
#       "Path" = the folder of the editor program vlaculon_x64 (read by the plug-in)
#   HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Vemor Labs\Vemor Aculon\InstallPath
#       default value = the install folder, ending in "/" (read by the editor,
#       which appends "Presets" and "Docs/...")
#   with --bin32 DIR also
#   HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\vlaculon.exe
#       "Path" = DIR, the folder of the 32-bit editor vlaculon (read by the 32-bit plug-in)
# It also puts the user's guide, built beside the bin folder as Docs/UsersGuide.pdf,
# into <install folder>/Docs/UsersGuide.pdf (the editor's Help menu opens it).
#
# Usage: scripts/install.sh [--bin DIR] [--bin32 DIR] [--install-dir DIR] [--tool PATH]
#   --bin          folder of vlaculon_x64 (default: build/bin of this checkout)
#   --bin32        folder of the 32-bit vlaculon (default: no 32-bit key)
#   --install-dir  install folder (default: the parent folder of --bin)
#   --tool         vlregtool to use (default: vlregtool in --bin)
# Folders are made absolute; the program files need not exist yet. The
# predefined presets (editor/presets/*.vpp) are copied to <install folder>/Presets.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/build/bin"
bin32=""
install_dir=""
tool=""

usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --bin32) bin32=$2; shift 2 ;;
    --install-dir) install_dir=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "install.sh: unknown argument: $1" >&2; usage >&2; exit 64 ;;
  esac
done

absolute() {
  case "$1" in
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$PWD" "$1" ;;
  esac
}
strip_slash() {
  local p=$1
  while [ "${#p}" -gt 1 ] && [ "${p%/}" != "$p" ]; do p=${p%/}; done
  printf '%s' "$p"
}

bin=$(strip_slash "$(absolute "$bin")")
[ -n "$install_dir" ] || install_dir=$(dirname "$bin")
install_dir=$(strip_slash "$(absolute "$install_dir")")
[ -n "$tool" ] || tool="$bin/vlregtool"
if [ ! -x "$tool" ]; then
  echo "install.sh: vlregtool not found at $tool (build first, or pass --tool)" >&2
  exit 1
fi

# Registry files must not be writable by group or others, or the programs
# refuse them.
umask 022

"$tool" set 'SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\vlaculon_x64.exe' Path sz "$bin"
"$tool" set 'SOFTWARE\Wow6432Node\Vemor Labs\Vemor Aculon\InstallPath' '' sz "${install_dir%/}/"
if [ -n "$bin32" ]; then
  bin32=$(strip_slash "$(absolute "$bin32")")
  "$tool" set 'SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\vlaculon.exe' Path sz "$bin32"
fi
guide="$(dirname "$bin")/Docs/UsersGuide.pdf"
if [ -f "$guide" ]; then
  if ! cmp -s "$guide" "$install_dir/Docs/UsersGuide.pdf"; then
    mkdir -p "$install_dir/Docs"
    cp "$guide" "$install_dir/Docs/UsersGuide.pdf"
  fi
else
  echo "install.sh: no user's guide at $guide (build first); Help > Users Guide will find nothing" >&2
fi
echo "install.sh: registry keys written under $("$tool" root)"

# Copied only when they differ, so that an install folder the user cannot
# write but that holds them already is fine.
copied=""
for f in "$here"/editor/presets/*.vpp; do
  if ! cmp -s "$f" "$install_dir/Presets/$(basename "$f")"; then
    mkdir -p "$install_dir/Presets"
    cp "$f" "$install_dir/Presets/"
    copied=1
  fi
done
if [ -n "$copied" ]; then
  echo "install.sh: predefined presets copied to $install_dir/Presets"
else
  echo "install.sh: predefined presets in $install_dir/Presets are up to date"
fi
