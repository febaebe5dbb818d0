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
