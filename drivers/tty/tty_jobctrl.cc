// Job control on terminals: the background check, signals to the foreground group and
// the terminal's asynchronous owners. (interim: processes have no controlling terminal
// yet, so no caller is ever in the background of a terminal, no terminal has a foreground
// group to signal, and no file joins a terminal's notification list)
#include "tty_internal.h"

namespace krevo {

int __tty_check_change(tty_struct*, int) { return 0; }

void tty_signal_pgrp(tty_struct*, int) {}

void tty_kill_fasync(tty_struct*, int, int) {}

}  // namespace krevo
