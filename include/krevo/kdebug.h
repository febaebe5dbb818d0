// The die chain: notifiers told about oopses, traps and other exceptions before the
// kernel acts on them.
#pragma once
#include <krevo/notifier.h>

namespace krevo {

struct pt_regs;

// Events (the arch's numbering).
enum die_val : int {
  DIE_OOPS = 1, DIE_FP = 2, DIE_TRAP = 3, DIE_RI = 4, DIE_PAGE_FAULT = 5, DIE_BREAK = 6,
  DIE_SSTEPBP = 7, DIE_MSAFP = 8, DIE_UPROBE = 9, DIE_UPROBE_XOL = 10,
};

// What each notifier gets.
struct die_args {
  pt_regs* regs;
  const char* str;
  long err;
  int trapnr;
  int signr;
};

int register_die_notifier(notifier_block* nb);
int unregister_die_notifier(notifier_block* nb);
// Calls the die chain; NOTIFY_STOP when a notifier consumed the event.
int notify_die(int val, const char* str, pt_regs* regs, long err, int trap, int sig);

}  // namespace krevo
