#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
# Usage: scripts/test.sh            (build dirs: build/, build32/ for the
#                                    32-bit build, build-asan/ for the
#                                    sanitizer build)
# Environment: BUILD_DIR, BUILD32_DIR, SANITIZE_BUILD_DIR, BUILD_TYPE, JOBS
# override the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

# The builds go through ccache (CMakeLists.txt picks it up when it is
# installed). Paths are hashed relative to the checkout and without the build
# folder, so a clone in another folder reuses what an earlier build of the
# same sources compiled; a cold cache only costs the plain build's time.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE"
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

# The 32-bit build: engine, exchange library, plug-in, host, image library
# (PPM only), editor and their tests, all -m32. On a kernel that cannot execute
# 32-bit programs the tests run through qemu-i386.
BUILD32_DIR=${BUILD32_DIR:-build32}
m32_args=()
ctest32_args=()
probe=$(mktemp -d)
printf 'int main(void) { return 0; }\n' > "$probe/probe.c"
gcc -m32 "$probe/probe.c" -o "$probe/probe"
if ! "$probe/probe" 2>/dev/null; then
  m32_args+=("-DCMAKE_CROSSCOMPILING_EMULATOR=$(command -v qemu-i386)")
  # The install-step test runs the 32-bit vlregtool from a shell script,
  # which the emulator cannot reach; the 64-bit run covers the install step.
  ctest32_args+=(-E '^exchange_install_step$')
  # qemu-user looks every absolute path a program names up in its prefix
  # folder first (/etc/qemu-binfmt/i386 unless QEMU_LD_PREFIX says
  # otherwise; the folder need not exist), under one lock of the emulator's
  # own. A test program that forks while another of its threads is in that
  # lookup (the hand-off tests start vlhost from threads and poll files
  # meanwhile) leaves the lock held in the child for good: the child hangs
  # at its first open() or exec, before it runs the program, and as the
  # emulator hands a signal to the program only once it is back in the
  # program's code, it ignores every signal but SIGKILL. With the prefix "/"
  # the emulator makes no lookup and takes no lock, and the paths are used
  # as given, as they were when the folder was missing. The test rig hands
  # the variable on to the programs it starts, so they run the same way.
  export QEMU_LD_PREFIX=/
fi
rm -rf "$probe"
# The 32-bit engine's parity test compares with what the 64-bit tests wrote.
cmake -S . -B "$BUILD32_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DVL_M32=ON -DVL_BUILD_BENCH=OFF \
  -DVL_PARITY_DIR="$(cd "$BUILD_DIR" && pwd)/tests/parity" "${m32_args[@]}"
cmake --build "$BUILD32_DIR" -j "$JOBS"
ctest --test-dir "$BUILD32_DIR" --output-on-failure -j "$JOBS" "${ctest32_args[@]}"

# The 64-bit build again with AddressSanitizer and UndefinedBehaviorSanitizer
# (VL_SANITIZE, its own folder) and the whole suite on it. The programs the
# tests start (vlhost, the plug-in it loads, the stand-in and the real editor,
# the engine) are the sanitized ones of the same folder and inherit the
# options of scripts/sanitizer-options.sh, set whatever the environment
# brings. Any finding fails its test: UBSan stops at the first report, ASan
# at the first error, leaks included. On 8 cores the build takes about twice
# the 64-bit build's time and the tests about one and a half times theirs.
# Two tests stay out of this run, as each would only repeat under the
# sanitizers what the run covers already, at a tenth of the speed: the image
# library's cases once more in one process (each case has run in its own), and
# estimatemeasure's quality figures over many regions of the photographs (the
# engine's estimation tests run the same code). Together they were a tenth of
# the sanitizer run's time.
SANITIZE_BUILD_DIR=${SANITIZE_BUILD_DIR:-build-asan}
cmake -S . -B "$SANITIZE_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DVL_SANITIZE=ON -DVL_BUILD_BENCH=OFF
cmake --build "$SANITIZE_BUILD_DIR" -j "$JOBS"
(
  . scripts/sanitizer-options.sh
  ctest --test-dir "$SANITIZE_BUILD_DIR" --output-on-failure -j "$JOBS" \
    -E '^(vlimageio_tests[.]OneProcess|estimatemeasure_check)$'
)

# The fuzz harnesses: their corpora were replayed by the tests above; here
# each libFuzzer program also runs a short, repeatable search from its corpus:
# a fixed seed and a fixed number of inputs, however long they take, so a
# commit's verdict depends neither on the run nor on the machine's speed
# (scripts/fuzz.sh without FUZZ_SEED explores with fresh seeds). It prints
# each harness's inputs and seconds.
FUZZ_SEED=${FUZZ_SEED:-20261214} FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz} FUZZ_PARALLEL=${FUZZ_PARALLEL:-6} \
  scripts/fuzz.sh
