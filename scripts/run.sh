#!/usr/bin/env bash
# Deblurs a photograph the way a user of an image editor runs the filter:
# the substitute host vlhost opens the image, runs the Vemor Aculon filter
# plug-in, which starts the editor.
#   - With a display ($DISPLAY or $WAYLAND_DISPLAY set) the editor window
#     opens on the image; OK writes the result, Cancel writes nothing.
#   - Without one (or with --no-dialog) the filter replays the given values
#     silently.
# Before that it installs missing packages (scripts/setup-deps.sh), builds
# what the run needs when it is missing or older than the sources (the
# user's guide included) and writes the registry keys (scripts/install.sh).
# After a silent run it prints the filter's own time (without loading and
# saving the files); after a window run how long the editor was open.
#
# Usage: scripts/run.sh [vlhost options] [IMAGE] [vlhost options]
#   IMAGE    a TIFF, PNG, JPEG or PPM file (.tif .tiff .png .jpg .jpeg .ppm
#            .pnm), 8 or 16 bits per channel (default: the blurred sample
#            photograph samples/astronaut_defocus3.png, with the values that
#            suit it: --set DBT=1 --set DRD=3); another one is refused
#            before anything is built, and so is one whose name leaves no
#            room for the result's name (below) and the temporary name, 8
#            bytes longer, that the result is first written under
#   options  vlhost's options (build/bin/vlhost --help), passed to it, before
#            or after IMAGE (-- ends them: the next argument is IMAGE, also
#            one that starts with a dash); any other option is refused
#            before anything is done. For example --no-dialog, or the filter's
#            values: --set DBT=1 (blur type 0 Generic, 1 Out-of-Focus,
#            2 Straight Motion, 3 Unknown/Estimate), --set DRD=2.5 (blur
#            radius, 0 to 6; for Generic sqrt(3) x the sigma of a Gaussian
#            blur; for Straight Motion half the streak's length, the
#            distance between the centres of its end pixels: a 6-pixel
#            streak, which lights 7 pixels, is DRD=3; too large costs more
#            than too small), --set DDR=30 (motion angle, 0 to 180),
#            --set DLM=0.2 (suppress artifacts), --set PSP=0.5 (sharpness),
#            --set PDT=0.3 (micro contrast), each 0 to 1, --set PRD=0.8
#            (sharpness radius, 0.6 to 2). vlhost refuses any other key or
#            value before it reads the image. A silent run of blur type 3
#            estimates the blur on the image centre first with a kernel of
#            2 x int(DRD x 10 / 6) + 1 pixels a side (3 at DRD 0.6, 9 at 2.4,
#            21 at 6): pick DRD = 0.3 x (blur length - 1), rounded up to a
#            multiple of 0.6. Blur type 3 suits camera shake along a curved
#            path; a straight streak does better with Straight Motion. See
#            build/bin/vlhost --help. Ctrl-C cancels, and so does SIGINT,
#            SIGTERM, SIGHUP or SIGQUIT sent to run.sh alone (kill PID):
#            run.sh passes each on to vlhost, which cancels as for Ctrl-C
#            ("nothing written") or, once the result is being saved,
#            finishes the save first.
# The image itself is never changed: the result goes to NAME-deblurred.EXT
# next to it (NAME-deblurred-2.EXT and so on when that exists already). The
# name is taken as the filter starts, by creating it as an empty file (held
# open while run.sh runs), so that runs at once on one photograph each get a
# name of their own (a run that waits for another one to end holds its name
# meanwhile); a run that writes nothing (Cancel, Ctrl-C, a failure) removes
# that empty file again. The result goes over that very file or nowhere
# (vlhost --reserved): a link or another file put at its name meanwhile (in
# a folder others may write) is refused with the reason, never followed,
# and left as it is; nothing is written then.
# Exit status: 0 the result was written ("run.sh: wrote FILE"); 1 the filter
# ended without a result, or wrote it and then had a fault (an interrupt
# while the result was saved, a --report file that could not be written:
# "run.sh: wrote FILE" and a line saying so); 2 an image, folder or argument
# refused before anything is built.
# Environment: BUILD_DIR (default build), JOBS (default: number of CPUs).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }

# The photograph is the one argument that is neither an option nor an
# option's value; options may stand before or after it, as vlhost takes
# them. "--" ends the options: the next argument is the photograph.
image=""
opts=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --) shift
        if [ $# -gt 0 ]; then
          if [ -n "$image" ]; then echo "run.sh: more than one image given: $image and $1" >&2; exit 2; fi
          image=$1; shift
        fi
        if [ $# -gt 0 ]; then echo "run.sh: unexpected arguments after the image: $*" >&2; exit 2; fi
        break ;;
    # vlhost's options (build/bin/vlhost --help): those with a value ...
    --plugin|--set|--descriptor|--save-descriptor|--runs|--rect|--row-pad|--max-space|--mode|--selectors|\
    --report|--fail-advance|--fail-key)
      if [ $# -lt 2 ]; then echo "run.sh: option $1 needs a value" >&2; exit 2; fi
      opts+=("$1" "$2"); shift 2 ;;
    # ... and those without one.
    --no-dialog|--parameters|--no-parameters|--no-big-document|--no-padding|--no-sampling|--no-icc|\
    --write-always|--time|--fail-lock|--about|--about-web|--open-urls|--info)
      opts+=("$1"); shift ;;
    --reserved)
      echo "run.sh: option --reserved is run.sh's own: it names the file run.sh makes for the result" >&2
      exit 2 ;;
    # Anything else that starts with a dash is refused before anything is
    # done: a photograph's name taken for an option would run the sample.
    -*)
      echo "run.sh: unknown option $1; a photograph whose name starts with a dash goes after --:" \
        "scripts/run.sh [OPTIONS] -- $1" >&2
      exit 2 ;;
    *)
      if [ -n "$image" ]; then echo "run.sh: more than one image given: $image and $1" >&2; exit 2; fi
      image=$1; shift ;;
  esac
done

sample=""
if [ -z "$image" ]; then
  image="$here/samples/astronaut_defocus3.png"
  sample=1
fi
if [ ! -f "$image" ]; then
  echo "run.sh: no such image file: $image" >&2
  exit 2
fi
if [ ! -r "$image" ]; then
  echo "run.sh: cannot read the image file: $image" >&2
  exit 2
fi
case "$image" in
  /*) ;;
  *) image="$PWD/$image" ;;
esac
# The result is written next to the photograph in its own format: refused
# here, before anything is built, when that is not one vlhost reads and
# writes, or when the folder takes no new file.
formats=".tif .tiff .png .jpg .jpeg .ppm .pnm"
name=$(basename "$image")
case "$name" in
  ?*.*) ext=${name##*.} ;;
  *) ext="" ;;
esac
case "$(printf '%s' "$ext" | tr '[:upper:]' '[:lower:]')" in
  tif|tiff|png|jpg|jpeg|ppm|pnm) ;;
  "") echo "run.sh: cannot deblur $image: it has no extension; the image formats are $formats" >&2; exit 2 ;;
  *) echo "run.sh: cannot deblur $image: .$ext is not an image format vlhost reads and writes; use $formats" >&2
     exit 2 ;;
esac
if [ ! -w "$(dirname "$image")" ]; then
  echo "run.sh: cannot write the result next to $image: the folder $(dirname "$image") is not writable" >&2
  exit 2
fi
stem="${image%.*}"
folder=$(dirname "$image")
# The result, as every file vlhost writes, is first written under a
# temporary name 8 bytes longer than its own, in the same folder: its name
# and path must leave room for that (pathconf's NAME_MAX and PATH_MAX).
temporary_extra=8
name_max=$(getconf NAME_MAX "$folder" 2>/dev/null) || name_max=""
path_max=$(getconf PATH_MAX "$folder" 2>/dev/null) || path_max=""
case "$name_max" in ""|*[!0-9]*) name_max=255 ;; esac
case "$path_max" in ""|*[!0-9]*) path_max=4096 ;; esac
# Sets $count to the length of $1 in bytes (not characters).
byte_count() {
  local LC_ALL=C
  count=${#1}
}

# Says why the result's path $1 leaves no room for the temporary name, and
# fails; succeeds when it does.
room_for() {
  local name=${1##*/} n p image_bytes count
  byte_count "$name"
  n=$count
  byte_count "$1"
  p=$count
  byte_count "${image##*/}"
  image_bytes=$count
  if [ $((n + temporary_extra)) -gt "$name_max" ]; then
    echo "run.sh: cannot deblur $image: the result's name $name would have $n bytes; it is first written" \
      "under a temporary name $temporary_extra bytes longer, and names in the folder $folder have at most" \
      "$name_max bytes: give the photograph a name of at most" \
      "$((name_max - temporary_extra - n + image_bytes)) bytes" >&2
    return 1
  fi
  if [ $((p + temporary_extra)) -ge "$path_max" ]; then
    echo "run.sh: cannot deblur $image: the result's path $1 would have $p bytes; with the temporary name" \
      "$temporary_extra bytes longer it must stay under $path_max bytes: move the photograph to a shorter path" >&2
    return 1
  fi
}

# Creates the file $1 empty and exclusively (O_CREAT | O_EXCL: it fails when
# anything, a link included, has that name), with the permission bits of a
# new file (0666 less the umask, whatever a default ACL would give), which
# vlhost keeps when it replaces the file with the result. Interrupts wait
# until the file is made and said. Prints its device and inode ("DEV:INO");
# status 0 made, 1 the name is taken, 2 another failure (said). The file
# made is then held open by a process of its own for as long as run.sh runs:
# removed from its name meanwhile (in a folder others may write), it keeps
# its inode, so no file made after it can take its identity, which vlhost
# is told.
create_exclusively() {
  perl -Mstrict -MFcntl -e '
    $SIG{$_} = "IGNORE" for qw(INT TERM HUP QUIT);
    my ($name, $watch, $f) = @ARGV;
    if (!sysopen($f, $name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) {
      exit 1 if $!{EEXIST};
      print STDERR "run.sh: cannot create the result file $name: $!\n";
      exit 2;
    }
    my $mode = 0666 & ~umask();
    my @st = stat($f);
    if (!chmod($mode, $f) || !@st) {
      print STDERR "run.sh: cannot set the permissions of the result file $name: $!\n";
      unlink($name);
      exit 2;
    }
    print "$st[0]:$st[1]\n";
    close(STDOUT);
    my $holder = fork();
    exit 0 if !defined($holder) || $holder;
    open(STDIN, "<", "/dev/null");
    open(STDERR, ">", "/dev/null");
    select(undef, undef, undef, 0.1) while kill(0, $watch);' -- "$1" "$$"
}

# The result's name: NAME-deblurred.EXT, else the first free
# NAME-deblurred-N.EXT (N = 2, 3, ...). "look" only looks (before anything
# is built, and the dry run); "take" takes the name by creating it, so that
# of two runs at once on one photograph each gets a name of its own, and
# sets $reserved to the file's identity. Status 2 (said) when the name
# leaves no room for the temporary name, or cannot be created.
pick_output() {
  local n=1 made status
  while :; do
    out="$stem-deblurred.$ext"
    [ "$n" -eq 1 ] || out="$stem-deblurred-$n.$ext"
    room_for "$out" || return 2
    if [ "$1" = look ]; then
      [ -e "$out" ] || [ -L "$out" ] || return 0
    else
      status=0
      made=$(create_exclusively "$out") || status=$?
      if [ "$status" -eq 0 ]; then
        reserved=$made
        return 0
      fi
      [ "$status" -eq 1 ] || return 2
    fi
    n=$((n + 1))
  done
}

# The name the result would get now: one that leaves no room for the
# temporary name is refused before anything is built, as a format is.
pick_output look || exit 2

# The name taken is given back when the run wrote nothing: removed only while
# it is still the empty file this run made.
reserved=""
still_reserved() { [ -n "$reserved" ] && [ "$(stat -c '%d:%i:%s' -- "$out" 2>/dev/null)" = "$reserved:0" ]; }
release_output() {
  if still_reserved; then rm -f -- "$out"; fi
  reserved=""
}

dialog=1
for o in "${opts[@]+"${opts[@]}"}"; do
  [ "$o" = "--no-dialog" ] && dialog=""
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if [ -n "$dialog" ]; then
    echo "run.sh: no display: the filter replays its values without the editor window"
    opts+=(--no-dialog)
  fi
  dialog=""
fi

given=""
for o in "${opts[@]+"${opts[@]}"}"; do
  case "$o" in --set|--descriptor) given=1 ;; esac
done
if [ -z "$dialog" ] && [ -z "$sample" ] && [ -z "$given" ]; then
  # Without the window the filter replays its stored values, which in a new
  # host process are the defaults: next to no change to the photograph.
  echo "run.sh: without the editor window the filter applies the values it is given (the defaults" >&2
  echo "  change next to nothing); give them, for example" >&2
  echo "  scripts/run.sh $(printf '%q' "$image") --set DBT=1 --set DRD=2.5" >&2
  exit 2
fi

if [ -n "${RUN_SH_DRY_RUN:-}" ]; then
  # A test seam: what vlhost would be given, before anything is installed or built.
  printf 'image %s\noutput %s\n' "$image" "$out"
  printf 'option %s\n' "${opts[@]+"${opts[@]}"}"
  exit 0
fi

# A test seam: RUN_SH_VLHOST names the vlhost to run as it stands; nothing is
# installed or built then, and the registry is left as it is.
vlhost=${RUN_SH_VLHOST:-}
if [ -z "$vlhost" ]; then
  "$here/scripts/setup-deps.sh"

  build=${BUILD_DIR:-$here/build}
  case "$build" in
    /*) ;;
    *) build="$here/$build" ;;
  esac
  jobs=${JOBS:-$(nproc)}

  # What the run uses. It is built when one of them is missing, or when a
  # source they are built from is newer than the newest of them (a change
  # relinks at least the programs that use it).
  outputs=("$build/bin/vlaculon_x64" "$build/bin/vlhost" "$build/bin/vlregtool" "$build/lib/vlaculonps_x64.8bf"
    "$build/lib/libvliaculon10.so" "$build/lib/libvlImageIO.so" "$build/Docs/UsersGuide.pdf")
  sources=()
  for d in CMakeLists.txt cmake editor plugin exchange vlimproclib vlimageio; do
    [ -e "$here/$d" ] && sources+=("$here/$d")
  done
  need_build=""
  newest=""
  for o in "${outputs[@]}"; do
    if [ ! -f "$o" ]; then
      need_build=1
    elif [ -z "$newest" ] || [ "$o" -nt "$newest" ]; then
      newest=$o
    fi
  done
  if [ -z "$need_build" ] && [ -n "$(find "${sources[@]}" -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \
      -o -name 'CMakeLists.txt' -o -name '*.cmake' -o -name '*.map' -o -name '*.qrc' -o -name '*.png' \
      -o -name '*.ts' -o -name '*.html' \) -newer "$newest" -print -quit)" ]; then
    need_build=1
  fi
  if [ -n "$need_build" ]; then
    parent=$build
    while [ ! -e "$parent" ]; do parent=$(dirname "$parent"); done
    if [ ! -w "$parent" ] || { [ -d "$build" ] && [ -n "$(find "$build" -maxdepth 2 -type d ! -writable -print -quit)" ]; }; then
      echo "run.sh: the programs in $build are missing or older than the sources, and the build folder" >&2
      echo "  is not writable by you ($(id -un)). Build it as its owner (cmake --build $build)," >&2
      echo "  or build your own: BUILD_DIR=\$HOME/vemoraculon-build scripts/run.sh ..." >&2
      exit 2
    fi
    if [ ! -f "$build/build.ninja" ]; then
      cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    echo "run.sh: building the editor, the plug-in, the host and the user's guide in $build"
    cmake --build "$build" -j "$jobs" --target vlaculon_x64 vlhost vlplugin vlregtool usersguide
  fi
  "$here/scripts/install.sh" --bin "$build/bin"
  vlhost=$build/bin/vlhost
fi

if [ -n "$sample" ]; then
  echo "run.sh: sample photograph $image: out of focus, disk radius 3 (samples/README.md)"
  if [ -z "$given" ]; then
    echo "run.sh: values that suit it: --set DBT=1 --set DRD=3 (Out-of-Focus, blur radius 3)"
    opts+=(--set DBT=1 --set DRD=3)
  fi
fi

if [ -n "$dialog" ]; then
  echo "run.sh: the editor window opens on $image: OK writes the result, Cancel writes nothing"
fi

# vlhost runs in a session of its own, and every interrupt reaches it once,
# passed on by run.sh: Ctrl-C in the terminal (which reaches run.sh's
# process group), `kill` of run.sh alone or of its group, a closed
# terminal's SIGHUP. vlhost and the editor then end the run as they say
# (vlhost --help): a cancel before the result is saved, the save finished
# first after. run.sh stays to its end meanwhile: a name taken and not
# written is given back, what was written is said. An interrupt before
# vlhost runs is noted and passed on once it does.
interrupted=""
pending=""
caught=""
vpid=""
pass_on() {
  interrupted=SIG$1
  caught=1
  if [ -n "$vpid" ]; then
    kill -s "$1" "$vpid" 2>/dev/null || true
  else
    pending=$1
  fi
}
for sig in INT TERM HUP QUIT; do
  trap "pass_on $sig" "$sig"
done
trap release_output EXIT
pick_output take || exit 2
if [ -n "$interrupted" ]; then
  echo "run.sh: interrupted by $interrupted before the filter started; nothing written" >&2
  exit 1
fi
# vlhost --time prints the filter's own time, or how long the window was
# open. --reserved: vlhost writes the result over the file made for it at
# $out, and nowhere else (a link or another file put at that name is
# refused); its status then says whether it did: 0 written, 3 written and
# the run had a fault after, any other not written. In the background,
# which without job control ignores SIGINT and SIGQUIT and reads from
# /dev/null: vlhost gets them back, and run.sh's standard input.
( trap - INT QUIT; exec setsid -- "$vlhost" --time --reserved "$reserved" "${opts[@]+"${opts[@]}"}" "$image" "$out" ) <&0 &
vpid=$!
if [ -n "$pending" ]; then kill -s "$pending" "$vpid" 2>/dev/null || true; fi
# wait ends early for an interrupt (after its trap has passed it on) and is
# then called again; once vlhost has ended it gives vlhost's status, again
# if called again.
while :; do
  caught=""
  status=0
  wait "$vpid" || status=$?
  [ -n "$caught" ] || break
done
holds_reserved() { [ "$(stat -c '%d:%i' -- "$out" 2>/dev/null)" = "$reserved" ]; }
if { [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; } || holds_reserved; then
  if ! holds_reserved; then
    echo "run.sh: the empty file made for the result is no longer at $out (it was removed, or another" \
      "file or a link was put at its name): that name is left as it is" >&2
  fi
  release_output
  echo "run.sh: the filter ended without a result (vlhost exit status $status); nothing written" >&2
  exit 1
fi
reserved=""
echo "run.sh: wrote $out"
if [ "$status" -ne 0 ]; then
  echo "run.sh: the result was written, but the run then had a fault (see vlhost's messages above)" >&2
  exit 1
fi
