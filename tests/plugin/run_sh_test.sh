#!/usr/bin/env bash
# scripts/run.sh's command line, without installing or building anything
# (RUN_SH_DRY_RUN makes it print what vlhost would be given and stop there):
# options before and after the photograph, and photographs it cannot read or
# write back refused with the formats named.
# Usage: run_sh_test.sh <source dir>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work"
export RUN_SH_DRY_RUN=1
unset DISPLAY WAYLAND_DISPLAY

fail() { echo "FAIL: $*" >&2; exit 1; }
# run <want status> <want output> args...: stdout and stderr together.
run() {
  local want_status=$1 want=$2
  shift 2
  local got status=0
  got=$("$src/scripts/run.sh" "$@" 2>&1) || status=$?
  [ "$status" = "$want_status" ] || fail "run.sh $*: status $status, want $want_status; output: $got"
  [ "$got" = "$want" ] || fail "run.sh $*: got
$got
want
$want"
}

touch photo.png photo.GIF noext photo.JPG
opts_out() {  # the lines the dry run prints for photo.png and these options
  printf 'image %s\noutput %s\n' "$work/photo.png" "$work/photo-deblurred.png"
  local o
  for o in "$@"; do printf 'option %s\n' "$o"; done
}

# Options before, after and on both sides of the photograph.
run 0 "$(opts_out --no-dialog --set DBT=1)" --no-dialog photo.png --set DBT=1
run 0 "$(opts_out --no-dialog --set DBT=1)" --no-dialog --set DBT=1 photo.png
run 0 "$(opts_out --set DBT=1 --no-dialog)" photo.png --set DBT=1 --no-dialog
# An option's value is never taken for the photograph, even one that looks
# like a file name.
run 0 "$(opts_out --no-dialog --report r.png --set DRD=2)" --no-dialog --report r.png --set DRD=2 photo.png
# "--" ends the options.
touch -- -dash.png
run 0 "$(printf 'image %s\noutput %s\noption --no-dialog\noption --set\noption DBT=1\n' \
  "$work/-dash.png" "$work/-dash-deblurred.png")" --no-dialog --set DBT=1 -- -dash.png
run 0 "$(printf 'image %s\noutput %s\noption --no-dialog\noption --set\noption DBT=1\n' \
  "$work/photo.JPG" "$work/photo-deblurred.JPG")" --no-dialog --set DBT=1 photo.JPG

# Refused before anything is built.
formats=".tif .tiff .png .jpg .jpeg .ppm .pnm"
run 2 "run.sh: cannot deblur $work/photo.GIF: .GIF is not an image format vlhost reads and writes; use $formats" \
  --no-dialog photo.GIF --set DBT=1
run 2 "run.sh: cannot deblur $work/noext: it has no extension; the image formats are $formats" noext --set DBT=1
run 2 "run.sh: more than one image given: photo.png and photo.JPG" photo.png photo.JPG
run 2 "run.sh: option --set needs a value" photo.png --set
run 2 "run.sh: no such image file: none.png" none.png --set DBT=1
if [ "$(id -u)" != 0 ]; then  # root reads and writes whatever the modes say
  chmod 000 photo.png
  run 2 "run.sh: cannot read the image file: photo.png" photo.png --set DBT=1
  chmod 644 photo.png
  mkdir ro && touch ro/p.png && chmod 555 ro
  run 2 "run.sh: cannot write the result next to $work/ro/p.png: the folder $work/ro is not writable" \
    ro/p.png --set DBT=1
fi
echo "run.sh arguments: all cases passed"
