// Lists of unused cached objects (directory entries, inodes) kept oldest first per
// memory node, with a count, for the caches' shrinkers: items are added at the tail and
// reclaim walks from the head, letting a callback decide about each one.
#pragma once
#include <krevo/list.h>
#include <krevo/mmzone.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

struct mem_cgroup;
struct lock_class_key;

struct list_lru_one {
  list_head list;
  long nr_items;
};

struct list_lru_node {
  spinlock_t lock;
  list_lru_one lru;
};

struct list_lru {
  list_lru_node node[MAX_NUMNODES];
  bool initialized;
};

// What an isolate callback answers for an item.
enum lru_status {
  LRU_REMOVED = 0,        // taken off the list (the count drops)
  LRU_REMOVED_RETRY = 1,  // taken off, and the callback dropped the lock: restart
  LRU_ROTATE = 2,         // moved to the tail
  LRU_SKIP = 3,           // left where it is
  LRU_RETRY = 4,          // the callback dropped the lock: restart from the head
};
using list_lru_walk_cb = lru_status (*)(list_head* item, list_lru_one* list, spinlock_t* lock, void* arg);

// 0, or -ENOMEM.
[[nodiscard]] int __list_lru_init(list_lru* lru, bool memcg_aware, lock_class_key* key);
[[nodiscard]] inline int list_lru_init(list_lru* lru) { return __list_lru_init(lru, false, nullptr); }
void list_lru_destroy(list_lru* lru);

// Adds the item at the tail of its node's list: false when it is on a list already.
bool list_lru_add(list_lru* lru, list_head* item);
// Takes the item off its list: false when it was on none.
bool list_lru_del(list_lru* lru, list_head* item);

unsigned long list_lru_count_one(list_lru* lru, int nid, mem_cgroup* memcg);
unsigned long list_lru_count_node(list_lru* lru, int nid);
unsigned long list_lru_count(list_lru* lru);

// Walks the node's list from the head under its lock, calling isolate for at most
// *nr_to_walk items (lowered as it goes); the number of items isolate removed.
unsigned long list_lru_walk_one(list_lru* lru, int nid, mem_cgroup* memcg, list_lru_walk_cb isolate,
                                void* cb_arg, unsigned long* nr_to_walk);
unsigned long list_lru_walk_node(list_lru* lru, int nid, list_lru_walk_cb isolate, void* cb_arg,
                                 unsigned long* nr_to_walk);

// The same over every node.
inline unsigned long list_lru_walk(list_lru* lru, list_lru_walk_cb isolate, void* cb_arg, unsigned long nr_to_walk) {
  unsigned long isolated = 0;
  for (int nid = 0; nid < MAX_NUMNODES && nr_to_walk > 0; nid++)
    isolated += list_lru_walk_node(lru, nid, isolate, cb_arg, &nr_to_walk);
  return isolated;
}

// For isolate callbacks: unlinks the item and uncounts it; or moves it to the head of a
// private list.
void list_lru_isolate(list_lru_one* list, list_head* item);
void list_lru_isolate_move(list_lru_one* list, list_head* item, list_head* head);

}  // namespace krevo
