# shellcheck shell=bash
# Sourced by scripts/test.sh (the sanitizer build's tests) and scripts/fuzz.sh:
# exports the sanitizer options those runs rely on, whatever the environment
# brings. An option given twice takes its last value, so ours go after the
# inherited ones, which keep every other option they set. LeakSanitizer
# reads LSAN_OPTIONS after ASAN_OPTIONS (a detect_leaks=0 or exitcode=0 there
# would win), so it gets ours as well.
#   detect_leaks=1   the leak check at exit: a leak fails the program.
#   exitcode=1       a finding ends the program with status 1, never 0.
#   halt_on_error=1  UBSan stops at the first report (the builds pass
#                    -fno-sanitize-recover; this covers anything built
#                    without it).
#   intercept_tls_get_addr=0: GCC 12's runtime takes some dynamic TLS blocks
#                    (those of libraries loaded with dlopen, such as Qt's
#                    platform plugin) for a pre-2.25 glibc layout when their
#                    address falls on a certain offset, and its leak check at
#                    exit then reads a bogus range and dies ("Tracer caught
#                    signal 11 ... LeakSanitizer has encountered a fatal
#                    error"), now and then, in a program that leaks nothing.
#                    Without the interceptor the leak check still scans
#                    every thread's stack and static TLS.
# strict_string_checks stays off: with it, every start of Qt's X11 platform
# (the tests under Xvfb) stops in libxkbcommon-x11, which hands strndup an
# unterminated X reply with its length, outside this project.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:exitcode=1:intercept_tls_get_addr=0"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}detect_leaks=1:exitcode=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:exitcode=1:print_stacktrace=1"
