// Network name spaces (interim): the initial one alone, and the list of subsystems that
// set themselves up in each name space.
#include <krevo/lock_guard.h>
#include <krevo/mutex.h>
#include <krevo/net_namespace.h>

namespace krevo {

net init_net;

namespace {
DEFINE_MUTEX(net_mutex);
list_head pernet_list{&pernet_list, &pernet_list};
}  // namespace

int register_pernet_subsys(pernet_ops* ops) {
  MutexGuard g(net_mutex);
  if (ops->init) {
    int err = ops->init(&init_net);
    if (err) return err;
  }
  list_add_tail(&ops->list, &pernet_list);
  return 0;
}

void unregister_pernet_subsys(pernet_ops* ops) {
  MutexGuard g(net_mutex);
  list_del(&ops->list);
  if (ops->exit) ops->exit(&init_net);
}

}  // namespace krevo
