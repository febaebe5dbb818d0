// Reference-counted lists: a walker holds a reference on the node it stands on, so the
// node may be deleted under it and the walk still continues from it.
#pragma once
#include <krevo/atomic.h>
#include <krevo/list.h>
#include <krevo/spinlock.h>

namespace krevo {

struct klist_node;

struct klist {
  spinlock_t lock;
  list_head nodes;
  void (*get)(klist_node* n);  // called when a node is added
  void (*put)(klist_node* n);  // called when a node's last reference is gone
};

struct klist_node {
  // The node's klist; bit 0 set: deleted while still referenced (dead); null once
  // released.
  void* owner;
  list_head link;
  atomic_t refcount;  // the list's reference plus one per walker standing on it
};

// A walker. `cur` is the node it holds (null before the first step and at the end).
struct klist_iter {
  klist* list;
  klist_node* cur;
};

#define KLIST_INIT(name, get_fn, put_fn) \
  ::krevo::klist{{}, LIST_HEAD_INIT(name.nodes), get_fn, put_fn}
#define DEFINE_KLIST(name, get_fn, put_fn) ::krevo::klist name = KLIST_INIT(name, get_fn, put_fn)

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*));
void klist_add_head(klist_node* n, klist* k);
void klist_add_tail(klist_node* n, klist* k);
void klist_add_behind(klist_node* n, klist_node* pos);
void klist_add_before(klist_node* n, klist_node* pos);
void klist_del(klist_node* n);
// Deletes n and waits until its last holder has let go of it.
void klist_remove(klist_node* n);
bool klist_node_attached(const klist_node* n);

void klist_iter_init(klist* k, klist_iter* i);
void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n);
klist_node* klist_next(klist_iter* i);
klist_node* klist_prev(klist_iter* i);
void klist_iter_exit(klist_iter* i);

}  // namespace krevo
