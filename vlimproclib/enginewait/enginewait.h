// How a program that calls the engine has the engine's OpenMP threads wait:
// the editor, the measuring tools and the benchmarks share this.
#pragma once

// Starts the calling program again, once, with GOMP_SPINCOUNT=3000 in its
// environment, unless GOMP_SPINCOUNT or OMP_WAIT_POLICY is set already (the
// user's choice stands). Call it first in main with main's argv; it returns
// in the program started again (and, should the restart fail, in the
// original, which then runs with libgomp's default waiting). The program
// started again keeps the name it had (/proc/PID/comm, as ps and pgrep show
// it), not the "exe" of /proc/self/exe.
void vlTuneEngineThreadWaiting(char** argv);
