// Notifier chains (interim: the raw chains, no locking of their own).
#include <krevo/errno.h>
#include <krevo/notifier.h>

namespace krevo {

int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* nb) {
  notifier_block** p = &nh->head;
  while (*p && (*p)->priority >= nb->priority) p = &(*p)->next;
  nb->next = *p;
  *p = nb;
  return 0;
}

int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* nb) {
  for (notifier_block** p = &nh->head; *p; p = &(*p)->next) {
    if (*p == nb) {
      *p = nb->next;
      return 0;
    }
  }
  return -ENOENT;
}

int raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v) {
  int ret = NOTIFY_DONE;
  for (notifier_block* nb = nh->head; nb;) {
    notifier_block* next = nb->next;
    ret = nb->notifier_call(nb, val, v);
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
  }
  return ret;
}

}  // namespace krevo

// The die chain (interim: a raw chain; registration and calls are not serialised yet).
#include <krevo/kdebug.h>

namespace krevo {

namespace {
raw_notifier_head die_chain;
}  // namespace

int register_die_notifier(notifier_block* nb) { return raw_notifier_chain_register(&die_chain, nb); }
int unregister_die_notifier(notifier_block* nb) {
  return raw_notifier_chain_unregister(&die_chain, nb);
}

int notify_die(int val, const char* str, pt_regs* regs, long err, int trap, int sig) {
  die_args args{regs, str, err, trap, sig};
  return raw_notifier_call_chain(&die_chain, static_cast<unsigned long>(val), &args);
}

}  // namespace krevo
