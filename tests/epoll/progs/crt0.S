// The file tests' start code serves these programs too.
#include "../../fs/progs/crt0.S"
