// Start of the fault tests' C programs: the file tests' start (a stack, prog_main, then a
// break with its result in a0).
#include "../../fs/progs/crt0.S"
