#!/usr/bin/env bash
# scripts/sanitizer-options.sh keeps the checks the sanitizer runs rely on
# whatever the environment brings: with inherited options that would turn
# them off, a leak and undefined behaviour still fail a sanitized program
# with a non-zero status, and the inherited options stay in front of ours.
# Usage: sanitizer_options_test.sh <source dir> <C++ compiler>
set -euo pipefail
src=$1
cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

printf '%s\n' '#include <cstdlib>' 'void* volatile kept;' \
  'int main() { kept = std::malloc(64); kept = nullptr; return 0; }' > "$work/leak.cpp"
printf '%s\n' 'int main(int argc, char**) { int x = 0x7fffffff; x += argc; return x == 0; }' \
  > "$work/overflow.cpp"
# UBSan recovers here (no -fno-sanitize-recover): halt_on_error decides.
for p in leak overflow; do
  "$cxx" -g -O0 -fsanitize=address,undefined "$work/$p.cpp" -o "$work/$p"
done

# run <program> <what its report says> <inherited VAR=value ...>
run() {
  local program=$1 report=$2 status=0
  shift 2
  env -u ASAN_OPTIONS -u LSAN_OPTIONS -u UBSAN_OPTIONS "$@" \
    bash -c '. "$0/scripts/sanitizer-options.sh" && exec "$1"' "$src" "$work/$program" \
    > /dev/null 2> "$work/err" || status=$?
  [ "$status" -ne 0 ] || fail "$program with $*: exit status 0"
  grep -q "$report" "$work/err" || fail "$program with $*: no '$report' in: $(cat "$work/err")"
}

run leak LeakSanitizer
run leak LeakSanitizer ASAN_OPTIONS=detect_leaks=0
run leak LeakSanitizer ASAN_OPTIONS=exitcode=0
run leak LeakSanitizer LSAN_OPTIONS=detect_leaks=0
run leak LeakSanitizer LSAN_OPTIONS=exitcode=0
run overflow 'runtime error' UBSAN_OPTIONS=halt_on_error=0
run overflow 'runtime error' UBSAN_OPTIONS=exitcode=0

# The inherited options come first and stay.
got=$(env ASAN_OPTIONS=malloc_fill_byte=7 LSAN_OPTIONS= UBSAN_OPTIONS=suppressions=/dev/null \
  bash -c '. "$0/scripts/sanitizer-options.sh" && echo "$ASAN_OPTIONS|$LSAN_OPTIONS|$UBSAN_OPTIONS"' "$src")
want="malloc_fill_byte=7:detect_leaks=1:exitcode=1:intercept_tls_get_addr=0|detect_leaks=1:exitcode=1|"
want+="suppressions=/dev/null:halt_on_error=1:exitcode=1:print_stacktrace=1"
[ "$got" = "$want" ] || fail "options: got '$got', want '$want'"
echo "sanitizer options OK"
