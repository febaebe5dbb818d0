// Lists of unused cached objects per memory node (one node here; memory groups share
// the node's list: reclaim of one group walks everything).
#include <krevo/kernel.h>
#include <krevo/list_lru.h>
#include <krevo/lock_guard.h>

namespace krevo {

namespace {

int node_of(list_head*) { return 0; }

}  // namespace

int __list_lru_init(list_lru* lru, bool, lock_class_key*) {
  for (list_lru_node& n : lru->node) {
    spin_lock_init(&n.lock);
    INIT_LIST_HEAD(&n.lru.list);
    n.lru.nr_items = 0;
  }
  lru->initialized = true;
  return 0;
}

void list_lru_destroy(list_lru* lru) {
  if (!lru->initialized) return;
  for (list_lru_node& n : lru->node) WARN_ON_ONCE(n.lru.nr_items);
  lru->initialized = false;
}

bool list_lru_add(list_lru* lru, list_head* item) {
  list_lru_node& n = lru->node[node_of(item)];
  SpinLockGuard g(n.lock);
  if (!list_empty(item)) return false;
  list_add_tail(item, &n.lru.list);
  n.lru.nr_items++;
  return true;
}

bool list_lru_del(list_lru* lru, list_head* item) {
  list_lru_node& n = lru->node[node_of(item)];
  SpinLockGuard g(n.lock);
  if (list_empty(item)) return false;
  list_del_init(item);
  n.lru.nr_items--;
  return true;
}

void list_lru_isolate(list_lru_one* list, list_head* item) {
  list_del_init(item);
  list->nr_items--;
}

void list_lru_isolate_move(list_lru_one* list, list_head* item, list_head* head) {
  list_move(item, head);
  list->nr_items--;
}

unsigned long list_lru_count_one(list_lru* lru, int nid, mem_cgroup*) {
  list_lru_node& n = lru->node[nid];
  SpinLockGuard g(n.lock);
  return n.lru.nr_items < 0 ? 0 : static_cast<unsigned long>(n.lru.nr_items);
}

unsigned long list_lru_count_node(list_lru* lru, int nid) { return list_lru_count_one(lru, nid, nullptr); }

unsigned long list_lru_count(list_lru* lru) {
  unsigned long count = 0;
  for (int nid = 0; nid < MAX_NUMNODES; nid++) count += list_lru_count_node(lru, nid);
  return count;
}

unsigned long list_lru_walk_one(list_lru* lru, int nid, mem_cgroup*, list_lru_walk_cb isolate, void* cb_arg,
                                unsigned long* nr_to_walk) {
  list_lru_node& n = lru->node[nid];
  unsigned long isolated = 0;
  spin_lock(&n.lock);
restart:
  for (list_head *item = n.lru.list.next, *next; item != &n.lru.list; item = next) {
    next = item->next;
    // Every item looked at counts against the budget, even one skipped or rotated.
    if (!*nr_to_walk) break;
    --*nr_to_walk;
    switch (isolate(item, &n.lru, &n.lock, cb_arg)) {
      case LRU_REMOVED_RETRY:
        isolated++;
        goto restart;
      case LRU_REMOVED:
        isolated++;
        break;
      case LRU_ROTATE:
        list_move_tail(item, &n.lru.list);
        break;
      case LRU_SKIP:
        break;
      case LRU_RETRY:
        goto restart;
    }
  }
  spin_unlock(&n.lock);
  return isolated;
}

unsigned long list_lru_walk_node(list_lru* lru, int nid, list_lru_walk_cb isolate, void* cb_arg,
                                 unsigned long* nr_to_walk) {
  return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

}  // namespace krevo
