#!/usr/bin/env bash
# scripts/run.sh, in two parts:
#   arguments  its command line, without installing or building anything
#              (RUN_SH_DRY_RUN makes it print what vlhost would be given and
#              stop there): options before and after the photograph, options
#              it does not know, and photographs it cannot read or write back
#              (a format, a name too long for the result) refused with the
#              reason;
#   results    the names it writes its results under and what it says of
#              them, with this build's vlhost and the stand-in editor
#              (RUN_SH_VLHOST: nothing is installed or built): two runs at
#              once on one photograph, a run that writes nothing, a result
#              written by a run that then fails, interrupts, a link or file
#              put at the name taken; and that it knows vlhost's options.
# Usage: run_sh_test.sh arguments <source dir>
#        run_sh_test.sh results <source dir> <vlhost> <stand-in editor>
set -euo pipefail
part=$1
src=$2
work=$(mktemp -d)
cleanup() {
  chmod -R u+w "$work"
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
unset DISPLAY WAYLAND_DISPLAY RUN_SH_DRY_RUN RUN_SH_VLHOST
export LC_ALL=C  # ls sorts byte by byte

fail() { echo "FAIL: $*" >&2; exit 1; }

arguments() {
  export RUN_SH_DRY_RUN=1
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
  # An option run.sh does not know is refused before anything else: a
  # photograph's name that starts with a dash is no option, and was once
  # taken for one (the sample photograph ran instead).
  local args
  while IFS='|' read -r -a args; do
    local unknown=${args[-1]}
    unset 'args[-1]'
    run 2 "run.sh: unknown option $unknown; a photograph whose name starts with a dash goes after --:\
 scripts/run.sh [OPTIONS] -- $unknown" "${args[@]}"
  done <<'ROWS'
-x.png|-x.png
--no-dialog|-x.png|--set|DBT=1|-x.png
photo.png|--set|DBT=1|--bogus|--bogus
-|--set|DBT=1|-
ROWS
  run 2 "run.sh: option --reserved is run.sh's own: it names the file run.sh makes for the result" \
    photo.png --set DBT=1 --reserved 1:2

  # The result's name must leave room for the temporary name, 8 bytes
  # longer, that it is first written under: NAME-deblurred.EXT (10 bytes
  # more than the photograph's), or NAME-deblurred-2.EXT when that is taken.
  # Bytes are counted, not characters.
  local name_max stem name out
  name_max=$(getconf NAME_MAX "$work")
  long() {  # N [CHARACTER]: N times the character (default a)
    local spaces
    printf -v spaces '%*s' "$1" ""
    printf '%s' "${spaces// /${2:-a}}"
  }
  #   stem bytes (the photograph's name is STEM.png) | stem made of | taken first name | refused
  while IFS='|' read -r stem_bytes made_of taken refused; do
    stem_bytes=$((name_max + stem_bytes))
    if [ "$made_of" = e-acute ]; then
      stem=$(long $((stem_bytes / 2)) 'é')
    else
      stem=$(long "$stem_bytes")
    fi
    name=$stem.png
    touch "$name"
    out=$stem-deblurred.png
    [ -z "$taken" ] || { touch "$out"; out=$stem-deblurred-2.png; }
    if [ -z "$refused" ]; then
      run 0 "$(printf 'image %s\noutput %s\noption --no-dialog\noption --set\noption DBT=1\n' "$work/$name" \
        "$work/$out")" --no-dialog "$name" --set DBT=1
    else
      local n
      n=$(printf '%s' "$out" | wc -c)
      run 2 "run.sh: cannot deblur $work/$name: the result's name $out would have $n bytes; it is first\
 written under a temporary name 8 bytes longer, and names in the folder $work have at most $name_max bytes:\
 give the photograph a name of at most $((name_max - 8 - n + $(printf '%s' "$name" | wc -c))) bytes" \
        "$name" --set DBT=1
    fi
    rm -f "$stem"*
  done <<'ROWS'
-22|ascii|||
-21|ascii||refused
-24|ascii|taken||
-23|ascii|taken|refused
-22|e-acute||
-20|e-acute||refused
ROWS
  # And its path room for the temporary name under PATH_MAX: a photograph
  # deep in folders whose result's path would have PATH_MAX - 8 bytes.
  local path_max deep want
  path_max=$(getconf PATH_MAX "$work")
  mkdir deep && cd deep
  local d200
  d200=$(long 200 d)
  while [ $(printf '%s' "$PWD" | wc -c) -lt $((path_max - 250)) ]; do
    mkdir "$d200" && cd "$d200"
  done
  # The result's path is the folder's + "/p-deblurred.png" (16 bytes).
  want=$((path_max - 8 - 16 - $(printf '%s' "$PWD" | wc -c) - 1))
  mkdir "$(long "$want" f)" "$(long $((want - 1)) f)"
  touch "$(long "$want" f)/p.png" "$(long $((want - 1)) f)/p.png"
  run 0 "$(printf 'image %s\noutput %s\noption --no-dialog\noption --set\noption DBT=1\n' \
    "$PWD/$(long $((want - 1)) f)/p.png" "$PWD/$(long $((want - 1)) f)/p-deblurred.png")" --no-dialog \
    "$(long $((want - 1)) f)/p.png" --set DBT=1
  run 2 "run.sh: cannot deblur $PWD/$(long "$want" f)/p.png: the result's path\
 $PWD/$(long "$want" f)/p-deblurred.png would have $((path_max - 8)) bytes; with the temporary name 8 bytes\
 longer it must stay under $path_max bytes: move the photograph to a shorter path" "$(long "$want" f)/p.png" \
    --set DBT=1
  cd "$work"
  if [ "$(id -u)" != 0 ]; then  # root reads and writes whatever the modes say
    chmod 000 photo.png
    run 2 "run.sh: cannot read the image file: photo.png" photo.png --set DBT=1
    chmod 644 photo.png
    mkdir ro && touch ro/p.png && chmod 555 ro
    run 2 "run.sh: cannot write the result next to $work/ro/p.png: the folder $work/ro is not writable" \
      ro/p.png --set DBT=1
  fi
  echo "run.sh arguments: all cases passed"
}

# ---- results ----

# start_run NAME [VARIABLE=VALUE ...] PROGRAM [ARGUMENT ...]: the program
# (run.sh) with that environment in the background, in a process group of
# its own as a command in a terminal, so that an interrupt sent to "the
# group" reaches run.sh, vlhost and the editor alone; standard output and
# error in $logs/NAME.out and .err; its process id in $last.
start_run() {
  local name=$1
  shift
  env "$@" > "$logs/$name.out" 2> "$logs/$name.err" &
  last=$!
  runs+=("$last")
}
# finish_run PID NAME WANT_STATUS: waits for the run and checks its status.
finish_run() {
  local status=0
  wait "$1" || status=$?
  [ "$status" = "$3" ] || fail "$2: run.sh status $status, want $3; output:
$(cat "$logs/$2.out" "$logs/$2.err")"
}
# has NAME LINE: run.sh's output (standard output or error) holds LINE.
has() {
  grep -Fqx -- "$2" "$logs/$1.out" "$logs/$1.err" || fail "$1: no line \"$2\" in:
$(cat "$logs/$1.out" "$logs/$1.err")"
}
# files NAME WANT: the case's folder holds exactly these files.
files() {
  local got
  got=$(cd "$work/$1" && ls -A | tr '\n' ' ')
  [ "$got" = "$2 " ] || fail "$1: the folder holds $got, want $2"
}
# result NAME FILE REFERENCE: FILE is that result, with a new file's permission bits.
result() {
  cmp -s "$work/$1/$2" "$work/ref/$3" || fail "$1: $2 is not the result of the values of $3"
  [ "$(stat -c %a "$work/$1/$2")" = 640 ] || fail "$1: $2 has mode $(stat -c %a "$work/$1/$2"), want 640"
}
# wait_until WHAT COMMAND...: waits until the command succeeds (tried every
# 10 ms, for at most 120 s): a condition, not a time, so that a busy machine
# only makes it slower.
wait_until() {
  local what=$1 end=$((SECONDS + 120))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "$what did not happen within 120 s; the runs said:
$(tail -n +1 "$logs"/*)"
    sleep 0.01
  done
}

# Kills every process but this shell whose environment names this test's
# registry store.
end_strays() {
  local e pid
  for e in $(grep -lsFxz "VL_REGISTRY_ROOT=$work/reg" /proc/[0-9]*/environ); do
    pid=${e#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] || kill -KILL "$pid" 2>/dev/null || true
  done
}

# ends NAME PID: waits until the run has ended (so that a run that hangs
# fails the test), then for its status, which must be 1.
ends() {
  wait_until "the end of $1" eval '! kill -0 '"$2"' 2>/dev/null'
  finish_run "$2" "$1" 1
}

results() {
  local vlhost=$1 editor=$2
  # The sandbox of every run: its own temporary folder (the shared-memory
  # files and the lock that lets one run of the filter at a time through), a
  # registry store naming the stand-in editor's folder, a home; no window.
  export TMP=$work/tmp HOME=$work/home VL_REGISTRY_ROOT=$work/reg USERNAME=vltester
  unset VLTRACE VL_STANDIN_MODE VL_STANDIN_HOLD VLHOST_TEST_RUN VLHOST_TEST_RUN_AT VLHOST_TEST_SIGNAL_AT
  local key="$VL_REGISTRY_ROOT/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/App Paths"
  key="$key/$(basename "$editor").exe"
  mkdir -p "$TMP" "$HOME" "$key" "$work/logs" "$work/ref" "$work/hold"
  printf '%s' "$(dirname "$editor")" > "$key/Path.sz"
  logs=$work/logs
  runs=()
  # However the test ends, no run it started stays behind: the held editor
  # is let go and every run's group ended, and so is every process with
  # this test's registry in its environment (vlhost runs in a session of its
  # own, and the editor with it).
  trap 'touch "$work/hold/go"; for p in "${runs[@]+"${runs[@]}"}"; do kill -KILL -- -"$p" 2>/dev/null || true; done
        end_strays; cleanup' EXIT
  set -m
  ulimit -c 0  # a program ended by SIGQUIT leaves no core file
  # A new file gets 0666 less the umask: 0640 here.
  umask 027
  # The photograph: 4 x 3 pixels.
  {
    printf 'P6\n4 3\n255\n'
    for ((i = 0; i < 36; ++i)); do printf "\\$(printf '%03o' $((i * 7)))"; done
  } > "$work/p.ppm"
  # The references: what vlhost itself writes for the values of each run.
  local corner=(--no-dialog --set DBT=1 --set DRD=1 --rect 0,0,1,1) whole=(--no-dialog --set DBT=1 --set DRD=2)
  "$vlhost" "${corner[@]}" "$work/p.ppm" "$work/ref/corner.ppm" > /dev/null 2>&1 || fail "vlhost cannot run"
  "$vlhost" "${whole[@]}" "$work/p.ppm" "$work/ref/whole.ppm" > /dev/null 2>&1 || fail "vlhost cannot run"
  cmp -s "$work/ref/corner.ppm" "$work/ref/whole.ppm" && fail "the two runs' values give the same result"
  export RUN_SH_VLHOST=$vlhost

  # run.sh knows vlhost's options, as vlhost --help lists them: one with a
  # value takes the next argument as that value, one without stands alone
  # (the photograph after it is still the photograph); --reserved is
  # run.sh's own.
  mkdir "$work/options" && cp "$work/p.ppm" "$work/options/"
  cd "$work/options"
  local spec option value got want count=0
  while IFS= read -r spec; do
    spec=${spec#  }
    spec=${spec%%  *}
    case "$spec" in --|"-h, --help") continue ;; esac
    # "--a, --b": two options without a value; "--a VALUE": one with.
    for option in ${spec//, -/ -}; do
      value=""
      case "$spec" in *", -"*) ;; *" "*) option=${spec%% *} value=given-value ;; esac
      count=$((count + 1))
      got=$(RUN_SH_DRY_RUN=1 "$src/scripts/run.sh" --no-dialog $option ${value:+"$value"} p.ppm --set DBT=1 2>&1) \
        || true
      if [ "$option" = --reserved ]; then
        want="run.sh: option --reserved is run.sh's own: it names the file run.sh makes for the result"
      else
        want=$(printf 'image %s\noutput %s\noption --no-dialog\noption %s\n%soption --set\noption DBT=1' \
          "$work/options/p.ppm" "$work/options/p-deblurred.ppm" "$option" "${value:+option $value
}")
      fi
      [ "$got" = "$want" ] || fail "run.sh $option ${value}: got
$got
want
$want"
    done
  done < <("$vlhost" --help | grep -E '^  -')
  [ "$count" -ge 25 ] || fail "only $count options found in vlhost --help"

  # Two runs at once on one photograph each get a result name of their own.
  # The first run's editor is held until the second one has taken its name
  # and its vlhost waits for the first run to end.
  mkdir "$work/twice" && cp "$work/p.ppm" "$work/twice/"
  cd "$work/twice"
  start_run first VL_STANDIN_HOLD="$work/hold/go" "$src/scripts/run.sh" p.ppm "${corner[@]}"
  local first=$last
  wait_until "the first run's editor start" test -e "$work/hold/go.held"
  start_run second "$src/scripts/run.sh" p.ppm "${whole[@]}"
  local second=$last
  wait_until "the second run's wait for the first" \
    grep -Fq "vlhost: waiting for another run of the filter to end (Ctrl-C cancels)" "$logs/second.err"
  touch "$work/hold/go"
  finish_run "$first" first 0
  finish_run "$second" second 0
  has first "run.sh: wrote $work/twice/p-deblurred.ppm"
  has second "run.sh: wrote $work/twice/p-deblurred-2.ppm"
  files twice "p-deblurred-2.ppm p-deblurred.ppm p.ppm"
  result twice p-deblurred.ppm corner.ppm
  result twice p-deblurred-2.ppm whole.ppm

  # single NAME WANT_STATUS [NAME=VALUE ...] [-- OPTION ...]: one run in the
  # folder NAME on the second run's values, with that environment and those
  # options besides.
  single() {
    local name=$1 status=$2 envs=() more=()
    shift 2
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
      envs+=("$1")
      shift
    done
    [ $# -eq 0 ] || more=("${@:2}")
    mkdir -p "$work/$name" && cp "$work/p.ppm" "$work/$name/"
    cd "$work/$name"
    start_run "$name" "${envs[@]+"${envs[@]}"}" "$src/scripts/run.sh" p.ppm "${whole[@]}" "${more[@]+"${more[@]}"}"
    finish_run "$last" "$name" "$status"
  }
  local nothing="nothing written"
  # Names taken already, by a file or by a link that leads nowhere, are
  # passed over; the user's file stays as it was.
  mkdir "$work/taken" && echo mine > "$work/taken/p-deblurred.ppm"
  ln -s nowhere "$work/taken/p-deblurred-2.ppm"
  single taken 0
  has taken "run.sh: wrote $work/taken/p-deblurred-3.ppm"
  files taken "p-deblurred-2.ppm p-deblurred-3.ppm p-deblurred.ppm p.ppm"
  result taken p-deblurred-3.ppm whole.ppm
  [ "$(cat "$work/taken/p-deblurred.ppm")" = mine ] || fail "taken: the user's file was changed"
  # vlhost reads run.sh's standard input: a descriptor given as /dev/stdin.
  mkdir "$work/stdin" && cp "$work/p.ppm" "$work/stdin/"
  cd "$work/stdin"
  printf 'DBT_ long 1\nDRD_ doub 2\n' > "$work/whole.txt"
  "$src/scripts/run.sh" p.ppm --no-dialog --descriptor /dev/stdin < "$work/whole.txt" > "$logs/stdin.out" \
    2> "$logs/stdin.err" || fail "stdin: run.sh failed: $(cat "$logs/stdin.out" "$logs/stdin.err")"
  result stdin p-deblurred.ppm whole.ppm
  # A run that writes nothing gives its name back: cancelled in the editor,
  # a value vlhost refuses, interrupted.
  single cancelled 1 VL_STANDIN_MODE=cancel
  has cancelled "run.sh: the filter ended without a result (vlhost exit status 1); $nothing"
  files cancelled "p.ppm"
  single refused 1 -- --set DRD=9
  has refused "vlhost: DRD=9: the blur radius must be a number from 0 to 6"
  has refused "run.sh: the filter ended without a result (vlhost exit status 2); $nothing"
  files refused "p.ppm"
  # Each of the interrupts a terminal sends (Ctrl-C, Ctrl-\, a closed
  # terminal's SIGHUP) and SIGTERM, reaching vlhost once the editor has
  # accepted (the seam's command signals vlhost's group at that very moment,
  # as run.sh passes an interrupt on), cancels the run: run.sh stays to give
  # the name back and say so.
  local sig
  for sig in INT QUIT HUP TERM; do
    single "interrupted-$sig" 1 VLHOST_TEST_RUN_AT=before-save VLHOST_TEST_RUN="kill -$sig 0"
    has "interrupted-$sig" "vlhost: the filter was cancelled; $nothing"
    has "interrupted-$sig" "run.sh: the filter ended without a result (vlhost exit status 1); $nothing"
    files "interrupted-$sig" "p.ppm"
  done
  # The same while the editor runs, to run.sh alone (kill PID) or to its
  # group (Ctrl-C in the terminal): run.sh passes each on to vlhost once,
  # and vlhost has the editor cancel (the stand-in, held from before the
  # signal, then waits until it is told). One interrupt, not two: a second
  # one would make vlhost stop waiting for the editor and fail the run.
  local target name
  while read -r sig target; do
    name="editor-$sig-$target"
    mkdir "$work/$name" && cp "$work/p.ppm" "$work/$name/"
    cd "$work/$name"
    start_run "$name" VL_STANDIN_MODE=wait VL_STANDIN_HOLD="$work/hold/$name" "$src/scripts/run.sh" p.ppm \
      "${whole[@]}"
    wait_until "the editor's start in $name" test -e "$work/hold/$name.held"
    if [ "$target" = alone ]; then kill -s "$sig" "$last"; else kill -s "$sig" -- -"$last"; fi
    touch "$work/hold/$name"
    ends "$name" "$last"
    [ "$(cat "$logs/$name.out" "$logs/$name.err")" = "vlhost: the filter was cancelled; $nothing
run.sh: the filter ended without a result (vlhost exit status 1); $nothing" ] || fail "$name: run.sh said
$(cat "$logs/$name.out" "$logs/$name.err")"
    files "$name" "p.ppm"
  done <<'ROWS'
TERM alone
INT alone
HUP alone
QUIT alone
INT group
TERM group
ROWS
  # An interrupt while run.sh takes its name, before vlhost starts (a perl
  # on PATH that stands in while the name is made sends it), to run.sh's
  # group (Ctrl-C) or to run.sh alone: the name is made, then given back,
  # and vlhost never starts.
  local real_perl
  real_perl=$(command -v perl)
  mkdir "$work/bin-taking"
  printf '%s\n' '#!/bin/sh' "trap '' INT TERM HUP QUIT" \
    "until [ -s '$work/taking.pid' ]; do sleep 0.01; done" \
    "kill -s \"\$TAKING_SIGNAL\" -- \$(cat '$work/taking.pid')" \
    "exec '$real_perl' \"\$@\"" > "$work/bin-taking/perl"
  chmod +x "$work/bin-taking/perl"
  while read -r sig target; do
    name="taking-$sig-$target"
    rm -f "$work/taking.pid"
    mkdir "$work/$name" && cp "$work/p.ppm" "$work/$name/"
    cd "$work/$name"
    start_run "$name" PATH="$work/bin-taking:$PATH" TAKING_SIGNAL="$sig" "$src/scripts/run.sh" p.ppm "${whole[@]}"
    if [ "$target" = alone ]; then echo "$last" > "$work/taking.pid"; else echo "-$last" > "$work/taking.pid"; fi
    ends "$name" "$last"
    [ "$(cat "$logs/$name.out" "$logs/$name.err")" = \
      "run.sh: interrupted by SIG$sig before the filter started; $nothing" ] || fail "$name: run.sh said
$(cat "$logs/$name.out" "$logs/$name.err")"
    files "$name" "p.ppm"
  done <<'ROWS'
INT group
TERM alone
ROWS
  # What was written into the taken file while the run went on is not the
  # run's to remove.
  single changed 1 VL_STANDIN_MODE=cancel VLHOST_TEST_RUN_AT=start-end VLHOST_TEST_RUN="echo mine > p-deblurred.ppm"
  has changed "run.sh: the filter ended without a result (vlhost exit status 1); $nothing"
  files changed "p-deblurred.ppm p.ppm"
  [ "$(cat "$work/changed/p-deblurred.ppm")" = mine ] || fail "changed: the file put there was changed"
  # A run that wrote its result and then failed says so, by its status too:
  # Ctrl-C while the result was saved, a --report file that cannot be written.
  single late 1 VLHOST_TEST_RUN_AT=save VLHOST_TEST_RUN="kill -INT 0"
  has late "vlhost: interrupted by SIGINT while the results were written; the save was finished first:\
 written $work/late/p-deblurred.ppm"
  has late "run.sh: wrote $work/late/p-deblurred.ppm"
  has late "run.sh: the result was written, but the run then had a fault (see vlhost's messages above)"
  files late "p-deblurred.ppm p.ppm"
  result late p-deblurred.ppm whole.ppm
  single report 1 -- --report /dev/full
  has report "run.sh: wrote $work/report/p-deblurred.ppm"
  has report "run.sh: the result was written, but the run then had a fault (see vlhost's messages above)"
  files report "p-deblurred.ppm p.ppm"
  result report p-deblurred.ppm whole.ppm

  # The name run.sh took, swapped by someone else in a folder others may
  # write: a link to another photograph of the user's (in a folder of the
  # user's own), another photograph moved over it, or the name removed;
  # before vlhost checks it (a stand-in vlhost makes the swap, then runs
  # this build's) or as vlhost saves (its seam). The run writes nothing:
  # vlhost refuses with the reason, run.sh says that nothing was written
  # and that it leaves the name as it is; the other photograph is as it was.
  # The file run.sh made, removed from its name, is still held open (by a
  # process run.sh started), so that no file made after it takes its
  # identity (a file system gives a freed inode number to the next new
  # file): the stand-in refuses to go on (status 98) when it is not.
  printf '%s\n' '#!/bin/sh' 'for out; do :; done' 'cd "$(dirname "$out")" && eval "$SWAP_BEFORE" || exit 99' \
    'if [ -n "$CHECK_HELD" ] && [ -z "$(find /proc/[0-9]*/fd -lname "$out (deleted)" 2>/dev/null)" ]; then' \
    '  echo "stand-in: the file made for the result is held by no process" >&2; exit 98' 'fi' \
    "exec '$vlhost' \"\$@\"" > "$work/swap-vlhost"
  chmod +x "$work/swap-vlhost"
  local before at line left out victim
  while IFS='|' read -r name before at line left held; do
    mkdir -p "$work/$name/private" && chmod 700 "$work/$name/private"
    cp "$work/ref/corner.ppm" "$work/$name/private/wedding.ppm"
    out=$work/$name/p-deblurred.ppm
    victim=$work/$name/private/wedding.ppm
    if [ -n "$at" ]; then
      single "$name" 1 RUN_SH_VLHOST="$work/swap-vlhost" SWAP_BEFORE="$before" VLHOST_TEST_RUN_AT=save \
        VLHOST_TEST_RUN="$at"
    else
      single "$name" 1 RUN_SH_VLHOST="$work/swap-vlhost" SWAP_BEFORE="$before" CHECK_HELD="$held"
    fi
    grep -Fq -- "vlhost: cannot write $out: ${line//\{victim\}/$(realpath "$victim")}" "$logs/$name.err" ||
      fail "$name: vlhost did not refuse with \"$line\"; the run said
$(cat "$logs/$name.out" "$logs/$name.err")"
    has "$name" "run.sh: the empty file made for the result is no longer at $out (it was removed, or another\
 file or a link was put at its name): that name is left as it is"
    has "$name" "run.sh: the filter ended without a result (vlhost exit status 2); $nothing"
    case "$left" in
      link)
        [ "$(readlink "$out")" = "$victim" ] || fail "$name: the link at $out was replaced"
        cmp -s "$victim" "$work/ref/corner.ppm" || fail "$name: the photograph the link leads to was replaced"
        files "$name" "p-deblurred.ppm p.ppm private" ;;
      moved)
        cmp -s "$out" "$work/ref/corner.ppm" || fail "$name: the photograph moved to $out was replaced"
        files "$name" "p-deblurred.ppm p.ppm private" ;;
      none) files "$name" "p.ppm private" ;;
    esac
  done <<'ROWS'
swap-link|rm "$out" && ln -s "$PWD/private/wedding.ppm" "$out"||it is a symbolic link (to {victim})|link|held
swap-moved|mv private/wedding.ppm "$out"||another file has taken its name|moved|held
swap-removed|rm "$out"||it does not exist|none|held
save-link|true|rm p-deblurred.ppm && ln -s "$PWD/private/wedding.ppm" p-deblurred.ppm|the file made for it beforehand is no longer at its name|link
save-moved|true|mv private/wedding.ppm p-deblurred.ppm|the file made for it beforehand is no longer at its name|moved
ROWS
  echo "run.sh results: all cases passed"
}

case "$part" in
  arguments) arguments ;;
  results) results "$3" "$4" ;;
  *) fail "unknown part $part" ;;
esac
