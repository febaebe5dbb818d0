// Network name spaces (interim: the initial one alone, holding only its /proc/net tree,
// and the per-name-space set-up and tear-down of the subsystems that register).
#pragma once
#include <krevo/list.h>

namespace krevo {

struct proc_dir_entry;

struct net {
  proc_dir_entry* proc_net;       // the /proc/net tree's root (not in the /proc root)
  proc_dir_entry* proc_net_stat;  // its "stat" directory
};

// The initial and only network name space.
extern net init_net;

// A subsystem's set-up and tear-down for each network name space.
struct pernet_ops {
  list_head list = {};
  int (*init)(net* n) = nullptr;
  void (*exit)(net* n) = nullptr;
};

// Registers ops and runs its set-up for every existing name space (the initial one): 0,
// or the set-up's error (ops is not registered then).
[[nodiscard]] int register_pernet_subsys(pernet_ops* ops);
// Runs ops's tear-down for every name space and forgets it.
void unregister_pernet_subsys(pernet_ops* ops);

}  // namespace krevo
