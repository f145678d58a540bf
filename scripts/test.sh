#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
# Usage: scripts/test.sh            (build dirs: build/, and build32/ for the
#                                    32-bit build)
# Environment: BUILD_DIR, BUILD32_DIR, BUILD_TYPE, JOBS override the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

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
fi
rm -rf "$probe"
# The 32-bit engine's parity test compares with what the 64-bit tests wrote.
cmake -S . -B "$BUILD32_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DVL_M32=ON -DVL_BUILD_BENCH=OFF \
  -DVL_PARITY_DIR="$(cd "$BUILD_DIR" && pwd)/tests/parity" "${m32_args[@]}"
cmake --build "$BUILD32_DIR" -j "$JOBS"
ctest --test-dir "$BUILD32_DIR" --output-on-failure -j "$JOBS" "${ctest32_args[@]}"

# The fuzz harnesses: their corpora were replayed by the tests above; here
# each libFuzzer program also runs a short, repeatable search from its corpus:
# a fixed seed and a fixed number of inputs, so a commit's verdict does not
# change from run to run (scripts/fuzz.sh without FUZZ_SEED explores with
# fresh seeds). The time only caps a run on a slow machine.
FUZZ_SEED=${FUZZ_SEED:-20261214} FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz} FUZZ_PARALLEL=${FUZZ_PARALLEL:-6} \
  scripts/fuzz.sh "${FUZZ_SECONDS:-120}"
