// Resizable hash tables of intrusive chains. Readers use RCU alone; writers lock one
// bucket at a time; the table grows and shrinks in the background: a new bucket array is
// attached behind the current one, insertions go into the newest array at once, and the
// resize work moves the old chains over bucket by bucket, then retires the old array
// after a grace period. Chains end in a marker with bit 0 set instead of null.
#pragma once
#include <krevo/atomic.h>
#include <krevo/bottom_half.h>
#include <krevo/errno.h>
#include <krevo/list.h>
#include <krevo/jhash.h>
#include <krevo/mutex.h>
#include <krevo/rcupdate.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/types.h>
#include <krevo/workqueue.h>

namespace krevo {

struct rhash_head {
  rhash_head* next;
};

// A chain element of a list table: heads the list of objects with an equal key.
struct rhlist_head {
  rhash_head head;
  rhlist_head* next_duplicate;
};

struct bucket_table {
  unsigned size;
  unsigned rehashed;  // buckets, from 0 upward, already moved to a newer table
  u32 hash_seed;
  unsigned lock_mask;
  spinlock_t* locks;
  list_head walkers;
  rcu_head rcu;
  bucket_table* next_table;
  rhash_head* buckets[];
};

struct rhashtable;
struct rhashtable_compare_arg {
  rhashtable* ht;
  const void* key;
};

using rht_hashfn_t = u32 (*)(const void* data, u32 len, u32 seed);
using rht_obj_hashfn_t = u32 (*)(const void* data, u32 len, u32 seed);
using rht_obj_cmpfn_t = int (*)(rhashtable_compare_arg* arg, const void* obj);

struct rhashtable_params {
  u16 size_hint;
  u16 key_len;
  u16 key_offset;
  u16 link_offset;
  unsigned max_entries;
  unsigned max_size;
  u16 min_size;
  u32 marker_base;
  bool no_chain_limit;
  bool auto_shrink;
  u8 locks_per_cpu;
  rht_hashfn_t hash_fn;
  rht_obj_hashfn_t obj_hash_fn;
  rht_obj_cmpfn_t obj_compare_fn;
};

struct rhashtable {
  bucket_table* table;
  atomic_t element_count;
  unsigned hash_key_len;
  unsigned chain_limit;  // 0: chains are never too long
  rhashtable_params params;
  bool is_list_table;
  work_struct resize_work;
  mutex resize_mutex;
  spinlock_t walker_lock;
};

struct rhltable {
  rhashtable ht;
};

// A walker. (The element it stands on is current_elem: `current` names the running task.)
struct rhashtable_iter {
  rhashtable* ht;
  rhash_head* current_elem;
  rhlist_head* current_dup;
  list_head walker_link;
  bucket_table* walker_table;
  unsigned bucket;
  unsigned skip;
};

constexpr unsigned RHT_BASE_SHIFT = 27;
constexpr unsigned RHT_HASH_RESERVED_SPACE = 5;
constexpr unsigned HASH_DEFAULT_SIZE = 64;
constexpr unsigned HASH_MIN_SIZE = 4;
constexpr unsigned BUCKET_LOCKS_PER_CPU = 32;
constexpr unsigned RHT_CHAIN_LIMIT = 16;

[[nodiscard]] int rhashtable_init(rhashtable* ht, const rhashtable_params* params);
[[nodiscard]] int rhltable_init(rhltable* hlt, const rhashtable_params* params);
void* rhashtable_insert_slow(rhashtable* ht, const void* key, rhash_head* obj);
void rhashtable_walk_enter(rhashtable* ht, rhashtable_iter* iter);
void rhashtable_walk_exit(rhashtable_iter* iter);
int rhashtable_walk_start(rhashtable_iter* iter);
void* rhashtable_walk_next(rhashtable_iter* iter);
void rhashtable_walk_stop(rhashtable_iter* iter);
void rhashtable_free_and_destroy(rhashtable* ht, void (*free_fn)(void* ptr, void* arg), void* arg);
void rhashtable_destroy(rhashtable* ht);
inline void rhltable_walk_enter(rhltable* hlt, rhashtable_iter* iter) { rhashtable_walk_enter(&hlt->ht, iter); }
inline void rhltable_free_and_destroy(rhltable* hlt, void (*free_fn)(void* ptr, void* arg), void* arg) {
  rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}
inline void rhltable_destroy(rhltable* hlt) { rhashtable_destroy(&hlt->ht); }

// The word hash with the byte hash's calling form: length in 32-bit words.
inline u32 rhashtable_jhash2(const void* key, u32 length, u32 seed) {
  return jhash2(static_cast<const u32*>(key), length, seed);
}
inline u32 rhashtable_jhash(const void* key, u32 length, u32 seed) { return jhash(key, length, seed); }

// --- Table internals shared by the library and the inline fast paths ---

inline rhash_head* rht_marker(const rhashtable* ht, u32 bucket) {
  return reinterpret_cast<rhash_head*>(static_cast<uintptr_t>(((ht->params.marker_base + bucket) << 1) | 1));
}
inline bool rht_is_a_marker(const rhash_head* p) { return reinterpret_cast<uintptr_t>(p) & 1; }
inline rhash_head* rht_next(rhash_head* const& p) { return rcu_dereference(p); }

inline void* rht_obj(const rhashtable* ht, const rhash_head* he) {
  return const_cast<char*>(reinterpret_cast<const char*>(he)) - ht->params.link_offset;
}
inline unsigned rht_bucket_index(const bucket_table* tbl, u32 hash) {
  return (hash >> RHT_HASH_RESERVED_SPACE) & (tbl->size - 1);
}
inline unsigned rht_key_hashfn(const rhashtable* ht, const bucket_table* tbl, const void* key) {
  return rht_bucket_index(tbl, ht->params.hash_fn(key, ht->hash_key_len, tbl->hash_seed));
}
inline unsigned rht_head_hashfn(const rhashtable* ht, const bucket_table* tbl, const rhash_head* he) {
  const char* obj = static_cast<const char*>(rht_obj(ht, he));
  if (ht->params.obj_hash_fn)
    return rht_bucket_index(tbl, ht->params.obj_hash_fn(obj, ht->params.key_len, tbl->hash_seed));
  return rht_key_hashfn(ht, tbl, obj + ht->params.key_offset);
}
inline spinlock_t* rht_bucket_lock(const bucket_table* tbl, unsigned bucket) {
  return &tbl->locks[bucket & tbl->lock_mask];
}
// 0 when the object has the key.
inline int rht_compare(rhashtable* ht, const void* key, const rhash_head* he) {
  const void* obj = rht_obj(ht, he);
  if (ht->params.obj_compare_fn) {
    rhashtable_compare_arg arg{ht, key};
    return ht->params.obj_compare_fn(&arg, obj);
  }
  return memcmp(static_cast<const char*>(obj) + ht->params.key_offset, key, ht->params.key_len) != 0;
}

inline bool rht_grow_above_75(rhashtable* ht, const bucket_table* tbl) {
  return static_cast<unsigned>(atomic_read(&ht->element_count)) > (tbl->size / 4 * 3) &&
         (!ht->params.max_size || tbl->size < ht->params.max_size);
}
inline bool rht_shrink_below_30(rhashtable* ht, const bucket_table* tbl) {
  return static_cast<unsigned>(atomic_read(&ht->element_count)) < (tbl->size * 3 / 10) &&
         tbl->size > ht->params.min_size;
}
inline bool rht_grow_above_100(rhashtable* ht, const bucket_table* tbl) {
  return static_cast<unsigned>(atomic_read(&ht->element_count)) > tbl->size &&
         (!ht->params.max_size || tbl->size < ht->params.max_size);
}
inline bool rht_grow_above_max(rhashtable* ht, const bucket_table*) {
  return ht->params.max_entries &&
         static_cast<unsigned>(atomic_read(&ht->element_count)) >= ht->params.max_entries;
}

// --- Fast paths ---

// The object with the key, or null; the caller is inside an RCU read section.
inline void* rhashtable_lookup(rhashtable* ht, const void* key) {
  bucket_table* tbl = rcu_dereference(ht->table);
  do {
    unsigned hash = rht_key_hashfn(ht, tbl, key);
    for (rhash_head* he = rht_next(tbl->buckets[hash]); !rht_is_a_marker(he); he = rht_next(he->next))
      if (!rht_compare(ht, key, he)) return rht_obj(ht, he);
    // An element that has just moved is in a newer table.
    smp_rmb();
    tbl = rcu_dereference(tbl->next_table);
  } while (tbl);
  return nullptr;
}

inline void* rhashtable_lookup_fast(rhashtable* ht, const void* key) {
  rcu_read_lock();
  void* obj = rhashtable_lookup(ht, key);
  rcu_read_unlock();
  return obj;
}

// The first of the objects with the key in a list table, or null (RCU read section).
inline rhlist_head* rhltable_lookup(rhltable* hlt, const void* key) {
  void* obj = rhashtable_lookup(&hlt->ht, key);
  return obj ? reinterpret_cast<rhlist_head*>(static_cast<char*>(obj) + hlt->ht.params.link_offset) : nullptr;
}

// Inserts obj under key (null: without looking for the key). Null on success; the object
// present with the key (plain tables); or an error pointer (-E2BIG, -ENOMEM, -EBUSY).
inline void* __rhashtable_insert_fast(rhashtable* ht, const void* key, rhash_head* obj, bool rhlist) {
  void* data;
  rcu_read_lock();
  bucket_table* tbl = rcu_dereference(ht->table);
  unsigned hash = rht_head_hashfn(ht, tbl, obj);
  spinlock_t* lock = rht_bucket_lock(tbl, hash);
  spin_lock_bh(lock);
  if (unlikely(rcu_access_pointer(tbl->next_table))) goto slow_path;
  {
    int budget = static_cast<int>(ht->chain_limit);
    rhash_head** pprev = &tbl->buckets[hash];
    for (rhash_head* head = *pprev; !rht_is_a_marker(head); pprev = &head->next, head = head->next) {
      budget--;
      if (!key || rht_compare(ht, key, head)) continue;
      data = rht_obj(ht, head);
      if (!rhlist) goto out;
      // A list table takes the object in front of the one with the same key.
      rhlist_head* list = container_of(obj, rhlist_head, head);
      rhlist_head* plist = container_of(head, rhlist_head, head);
      list->next_duplicate = plist;
      obj->next = head->next;
      rcu_assign_pointer(*pprev, obj);
      data = nullptr;
      goto out;
    }
    if (ht->chain_limit && budget < 1) goto slow_path;
  }
  data = ERR_PTR(-E2BIG);
  if (unlikely(rht_grow_above_max(ht, tbl))) goto out;
  if (unlikely(rht_grow_above_100(ht, tbl))) goto slow_path;
  obj->next = tbl->buckets[hash];
  if (rhlist) container_of(obj, rhlist_head, head)->next_duplicate = nullptr;
  rcu_assign_pointer(tbl->buckets[hash], obj);
  atomic_inc(&ht->element_count);
  if (rht_grow_above_75(ht, tbl)) schedule_work(&ht->resize_work);
  data = nullptr;
out:
  spin_unlock_bh(lock);
  rcu_read_unlock();
  return data;
slow_path:
  spin_unlock_bh(lock);
  rcu_read_unlock();
  return rhashtable_insert_slow(ht, key, obj);
}

// Plain tables: inserts without looking for the key; 0 or a negative error.
[[nodiscard]] inline int rhashtable_insert_fast(rhashtable* ht, rhash_head* obj) {
  void* ret = __rhashtable_insert_fast(ht, nullptr, obj, false);
  return IS_ERR(ret) ? static_cast<int>(PTR_ERR(ret)) : 0;
}
// Plain tables: inserts unless the key is present (-EEXIST then).
[[nodiscard]] inline int rhashtable_lookup_insert_fast(rhashtable* ht, rhash_head* obj) {
  const void* key = static_cast<char*>(rht_obj(ht, obj)) + ht->params.key_offset;
  void* ret = __rhashtable_insert_fast(ht, key, obj, false);
  if (IS_ERR(ret)) return static_cast<int>(PTR_ERR(ret));
  return ret ? -EEXIST : 0;
}
// Plain tables: inserts unless the key is present; null, the present object, or an error pointer.
inline void* rhashtable_lookup_get_insert_fast(rhashtable* ht, rhash_head* obj) {
  const void* key = static_cast<char*>(rht_obj(ht, obj)) + ht->params.key_offset;
  return __rhashtable_insert_fast(ht, key, obj, false);
}
// List tables: inserts under key, with the objects of the same key.
[[nodiscard]] inline int rhltable_insert_key(rhltable* hlt, const void* key, rhlist_head* list) {
  void* ret = __rhashtable_insert_fast(&hlt->ht, key, &list->head, true);
  return IS_ERR(ret) ? static_cast<int>(PTR_ERR(ret)) : 0;
}
[[nodiscard]] inline int rhltable_insert(rhltable* hlt, rhlist_head* list) {
  const void* key = static_cast<char*>(rht_obj(&hlt->ht, &list->head)) + hlt->ht.params.key_offset;
  return rhltable_insert_key(hlt, key, list);
}

// Unlinks obj from tbl: 1 when a chain element went, 0 when only a duplicate did,
// -ENOENT when obj is not there.
inline int __rhashtable_remove_fast_one(rhashtable* ht, bucket_table* tbl, rhash_head* obj, bool rhlist) {
  int err = -ENOENT;
  unsigned hash = rht_head_hashfn(ht, tbl, obj);
  spinlock_t* lock = rht_bucket_lock(tbl, hash);
  spin_lock_bh(lock);
  rhash_head** pprev = &tbl->buckets[hash];
  for (rhash_head* he = *pprev; !rht_is_a_marker(he); he = he->next) {
    rhlist_head* list = container_of(he, rhlist_head, head);
    if (he != obj) {
      pprev = &he->next;
      if (!rhlist) continue;
      // A duplicate further down this key's list.
      rhlist_head** lpprev;
      do {
        lpprev = &list->next_duplicate;
        list = list->next_duplicate;
      } while (list && obj != &list->head);
      if (!list) continue;
      WRITE_ONCE(*lpprev, list->next_duplicate);
      err = 0;
      break;
    }
    rhash_head* next = he->next;
    err = 1;
    if (rhlist && list->next_duplicate) {
      // The next duplicate takes the chain place.
      rhlist_head* dup = list->next_duplicate;
      dup->head.next = next;
      next = &dup->head;
      err = 0;
    }
    rcu_assign_pointer(*pprev, next);
    break;
  }
  spin_unlock_bh(lock);
  return err;
}

inline int __rhashtable_remove_fast(rhashtable* ht, rhash_head* obj, bool rhlist) {
  rcu_read_lock();
  bucket_table* tbl = rcu_dereference(ht->table);
  // Having held the bucket lock of a table without seeing a newer one means the object
  // would still be in that table.
  int err;
  while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, rhlist)) < 0 &&
         (tbl = rcu_dereference(tbl->next_table)))
    ;
  if (err > 0) {
    atomic_dec(&ht->element_count);
    if (unlikely(ht->params.auto_shrink && rht_shrink_below_30(ht, tbl))) schedule_work(&ht->resize_work);
    err = 0;
  }
  rcu_read_unlock();
  return err;
}

[[nodiscard]] inline int rhashtable_remove_fast(rhashtable* ht, rhash_head* obj) {
  return __rhashtable_remove_fast(ht, obj, false);
}
[[nodiscard]] inline int rhltable_remove(rhltable* hlt, rhlist_head* list) {
  return __rhashtable_remove_fast(&hlt->ht, &list->head, true);
}

}  // namespace krevo
