// Resizable hash tables: set-up, the insertion slow path, the resize worker, walkers
// and destruction.
#include <krevo/cpumask.h>
#include <krevo/kernel.h>
#include <krevo/random.h>
#include <krevo/rhashtable.h>
#include <krevo/slab.h>
#include <krevo/vmalloc.h>

namespace krevo {

namespace {

constexpr size_t BUCKET_TABLE_KMALLOC_MAX = 32768;

unsigned roundup_pow_of_two(unsigned n) { return n <= 1 ? 1 : 1u << (32 - __builtin_clz(n - 1)); }
unsigned rounddown_pow_of_two(unsigned n) { return 1u << (31 - __builtin_clz(n)); }

bucket_table* rhashtable_last_table(bucket_table* tbl) {
  bucket_table* next;
  while ((next = rcu_dereference(tbl->next_table))) tbl = next;
  return tbl;
}

void bucket_table_free(bucket_table* tbl) {
  if (!tbl) return;
  kvfree(tbl->locks);
  kvfree(tbl);
}

void bucket_table_free_rcu(rcu_head* head) { bucket_table_free(container_of(head, bucket_table, rcu)); }

int alloc_bucket_locks(rhashtable* ht, bucket_table* tbl, gfp_t gfp) {
  unsigned cpus = min(num_possible_cpus(), 64u);
  unsigned n = roundup_pow_of_two(cpus * ht->params.locks_per_cpu);
  // Never more than one lock per two buckets.
  n = max(min(n, tbl->size >> 1), 1u);
  if (gfp != GFP_KERNEL) gfp |= __GFP_NOWARN | __GFP_NORETRY;
  tbl->locks = static_cast<spinlock_t*>(kcalloc(n, sizeof(spinlock_t), gfp));
  if (!tbl->locks) return -ENOMEM;
  for (unsigned i = 0; i < n; i++) spin_lock_init(&tbl->locks[i]);
  tbl->lock_mask = n - 1;
  return 0;
}

bucket_table* bucket_table_alloc(rhashtable* ht, size_t nbuckets, gfp_t gfp) {
  if (nbuckets > (static_cast<size_t>(-1) - sizeof(bucket_table)) / sizeof(rhash_head*)) return nullptr;
  size_t size = sizeof(bucket_table) + nbuckets * sizeof(rhash_head*);
  bucket_table* tbl = nullptr;
  if (size <= BUCKET_TABLE_KMALLOC_MAX || gfp != GFP_KERNEL)
    tbl = static_cast<bucket_table*>(__kmalloc(size, gfp | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY));
  if (!tbl && gfp == GFP_KERNEL) tbl = static_cast<bucket_table*>(vzalloc(size));
  if (!tbl) return nullptr;
  tbl->size = static_cast<unsigned>(nbuckets);
  if (alloc_bucket_locks(ht, tbl, gfp) < 0) {
    kvfree(tbl);
    return nullptr;
  }
  INIT_LIST_HEAD(&tbl->walkers);
  get_random_bytes(&tbl->hash_seed, sizeof(tbl->hash_seed));
  for (unsigned i = 0; i < nbuckets; i++) tbl->buckets[i] = rht_marker(ht, i);
  return tbl;
}

// Moves the last element of an old bucket to the newest table; -ENOENT when the bucket
// is empty. Called with the old bucket's lock held.
int rhashtable_rehash_one(rhashtable* ht, unsigned old_hash) {
  bucket_table* old_tbl = ht->table;
  bucket_table* new_tbl = rhashtable_last_table(old_tbl->next_table);
  rhash_head** pprev = &old_tbl->buckets[old_hash];
  rhash_head* entry = *pprev;
  if (rht_is_a_marker(entry)) return -ENOENT;
  rhash_head* next;
  while (!rht_is_a_marker(next = entry->next)) {
    pprev = &entry->next;
    entry = next;
  }
  unsigned new_hash = rht_head_hashfn(ht, new_tbl, entry);
  spinlock_t* new_lock = rht_bucket_lock(new_tbl, new_hash);
  {
    SpinLockGuard g(*new_lock);
    entry->next = new_tbl->buckets[new_hash];
    rcu_assign_pointer(new_tbl->buckets[new_hash], entry);
  }
  // The old chain now ends before it.
  rcu_assign_pointer(*pprev, next);
  return 0;
}

void rhashtable_rehash_chain(rhashtable* ht, unsigned old_hash) {
  bucket_table* old_tbl = ht->table;
  SpinLockBh g(*rht_bucket_lock(old_tbl, old_hash));
  while (!rhashtable_rehash_one(ht, old_hash)) {
  }
  WRITE_ONCE(old_tbl->rehashed, old_tbl->rehashed + 1);
}

int rhashtable_rehash_attach(bucket_table* old_tbl, bucket_table* new_tbl) {
  // The first bucket lock guards next_table.
  SpinLockBh g(old_tbl->locks[0]);
  if (rcu_access_pointer(old_tbl->next_table)) return -EEXIST;
  rcu_assign_pointer(old_tbl->next_table, new_tbl);
  return 0;
}

// Moves every chain of the current table to the newer ones, then retires it; -EAGAIN
// when the new current table itself has a newer one.
int rhashtable_rehash_table(rhashtable* ht) {
  bucket_table* old_tbl = ht->table;
  bucket_table* new_tbl = old_tbl->next_table;
  if (!new_tbl) return 0;
  for (unsigned old_hash = 0; old_hash < old_tbl->size; old_hash++) rhashtable_rehash_chain(ht, old_hash);
  rcu_assign_pointer(ht->table, new_tbl);
  {
    SpinLockGuard g(ht->walker_lock);
    for (list_head* l = old_tbl->walkers.next; l != &old_tbl->walkers; l = l->next)
      container_of(l, rhashtable_iter, walker_link)->walker_table = nullptr;
  }
  // Readers may still be on the old table until a grace period has passed.
  call_rcu_sched(&old_tbl->rcu, bucket_table_free_rcu);
  return rcu_access_pointer(new_tbl->next_table) ? -EAGAIN : 0;
}

int rhashtable_expand(rhashtable* ht) {
  bucket_table* old_tbl = rhashtable_last_table(ht->table);
  bucket_table* new_tbl = bucket_table_alloc(ht, old_tbl->size * 2, GFP_KERNEL);
  if (!new_tbl) return -ENOMEM;
  int err = rhashtable_rehash_attach(old_tbl, new_tbl);
  if (err) bucket_table_free(new_tbl);
  return err;
}

int rhashtable_shrink(rhashtable* ht) {
  bucket_table* old_tbl = ht->table;
  unsigned nelems = static_cast<unsigned>(atomic_read(&ht->element_count));
  unsigned size = nelems ? roundup_pow_of_two(nelems * 3 / 2) : 0;
  if (size < ht->params.min_size) size = ht->params.min_size;
  if (old_tbl->size <= size) return 0;
  if (rcu_access_pointer(old_tbl->next_table)) return -EEXIST;
  bucket_table* new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
  if (!new_tbl) return -ENOMEM;
  int err = rhashtable_rehash_attach(old_tbl, new_tbl);
  if (err) bucket_table_free(new_tbl);
  return err;
}

void rht_deferred_worker(work_struct* work) {
  rhashtable* ht = container_of(work, rhashtable, resize_work);
  int err;
  {
    MutexGuard g(ht->resize_mutex);
    bucket_table* tbl = rhashtable_last_table(ht->table);
    if (rht_grow_above_75(ht, tbl))
      rhashtable_expand(ht);
    else if (ht->params.auto_shrink && rht_shrink_below_30(ht, tbl))
      rhashtable_shrink(ht);
    err = rhashtable_rehash_table(ht);
  }
  if (err) schedule_work(&ht->resize_work);
}

// Asks for a rehash of tbl after an insertion found it too full or a chain too long.
int rhashtable_insert_rehash(rhashtable* ht, bucket_table* tbl) {
  bucket_table* old_tbl = rcu_dereference(ht->table);
  unsigned size = tbl->size;
  int err = -EBUSY;
  if (rht_grow_above_75(ht, tbl))
    size *= 2;
  else if (old_tbl != tbl)  // only one rehash at a time
    goto fail;
  {
    err = -ENOMEM;
    bucket_table* new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC);
    if (!new_tbl) goto fail;
    err = rhashtable_rehash_attach(tbl, new_tbl);
    if (err) {
      bucket_table_free(new_tbl);
      if (err == -EEXIST) err = 0;
    } else {
      schedule_work(&ht->resize_work);
    }
    return err;
  }
fail:
  // Someone else's rehash lets the insertion retry.
  if (rcu_access_pointer(tbl->next_table)) return 0;
  // The worker retries the allocation with a sleeping one.
  if (err == -ENOMEM) schedule_work(&ht->resize_work);
  return err;
}

// Looks for the key in one bucket: the present object (plain tables), null when a list
// table took obj as a duplicate, -EAGAIN when the chain is too long, else -ENOENT.
void* rhashtable_lookup_one(rhashtable* ht, bucket_table* tbl, unsigned hash, const void* key, rhash_head* obj) {
  int budget = static_cast<int>(ht->chain_limit);
  rhash_head** pprev = &tbl->buckets[hash];
  for (rhash_head* head = *pprev; !rht_is_a_marker(head); pprev = &head->next, head = head->next) {
    if (!key || rht_compare(ht, key, head)) {
      budget--;
      continue;
    }
    if (!ht->is_list_table) return rht_obj(ht, head);
    rhlist_head* list = container_of(obj, rhlist_head, head);
    list->next_duplicate = container_of(head, rhlist_head, head);
    obj->next = head->next;
    rcu_assign_pointer(*pprev, obj);
    return nullptr;
  }
  if (ht->chain_limit && budget < 1) return ERR_PTR(-EAGAIN);
  return ERR_PTR(-ENOENT);
}

// Links obj into tbl after the lookup gave data: the newer table to go on with, null
// when done, or an error pointer (-EEXIST: data is the answer).
bucket_table* rhashtable_insert_one(rhashtable* ht, bucket_table* tbl, unsigned hash, rhash_head* obj, void* data) {
  if (!IS_ERR_OR_NULL(data)) return ERR_PTR<bucket_table>(-EEXIST);
  if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT) return static_cast<bucket_table*>(data);
  bucket_table* new_tbl = rcu_dereference(tbl->next_table);
  if (new_tbl) return new_tbl;
  if (PTR_ERR(data) != -ENOENT) return static_cast<bucket_table*>(data);
  if (unlikely(rht_grow_above_max(ht, tbl))) return ERR_PTR<bucket_table>(-E2BIG);
  if (unlikely(rht_grow_above_100(ht, tbl))) return ERR_PTR<bucket_table>(-EAGAIN);
  obj->next = tbl->buckets[hash];
  if (ht->is_list_table) container_of(obj, rhlist_head, head)->next_duplicate = nullptr;
  rcu_assign_pointer(tbl->buckets[hash], obj);
  atomic_inc(&ht->element_count);
  if (rht_grow_above_75(ht, tbl)) schedule_work(&ht->resize_work);
  return nullptr;
}

void* rhashtable_try_insert(rhashtable* ht, const void* key, rhash_head* obj) {
  bucket_table* tbl = rcu_dereference(ht->table);
  unsigned hash;
  spinlock_t* lock;
  // Insertions go to the oldest table whose bucket has not been moved yet.
  for (;;) {
    hash = rht_head_hashfn(ht, tbl, obj);
    lock = rht_bucket_lock(tbl, hash);
    spin_lock_bh(lock);
    if (READ_ONCE(tbl->rehashed) <= hash) break;
    spin_unlock_bh(lock);
    tbl = rcu_dereference(tbl->next_table);
  }
  void* data = rhashtable_lookup_one(ht, tbl, hash, key, obj);
  bucket_table* new_tbl = rhashtable_insert_one(ht, tbl, hash, obj, data);
  if (PTR_ERR(new_tbl) != -EEXIST) data = new_tbl;
  while (!IS_ERR_OR_NULL(new_tbl)) {
    tbl = new_tbl;
    hash = rht_head_hashfn(ht, tbl, obj);
    spinlock_t* nested = rht_bucket_lock(tbl, hash);
    SpinLockGuard g(*nested);
    data = rhashtable_lookup_one(ht, tbl, hash, key, obj);
    new_tbl = rhashtable_insert_one(ht, tbl, hash, obj, data);
    if (PTR_ERR(new_tbl) != -EEXIST) data = new_tbl;
  }
  spin_unlock_bh(lock);
  if (PTR_ERR(data) == -EAGAIN) {
    int err = rhashtable_insert_rehash(ht, tbl);
    data = ERR_PTR(err ? err : -EAGAIN);
  }
  return data;
}

}  // namespace

void* rhashtable_insert_slow(rhashtable* ht, const void* key, rhash_head* obj) {
  void* data;
  do {
    rcu_read_lock();
    data = rhashtable_try_insert(ht, key, obj);
    rcu_read_unlock();
  } while (PTR_ERR(data) == -EAGAIN);
  return data;
}

int rhashtable_init(rhashtable* ht, const rhashtable_params* params) {
  if ((!params->key_len && !params->obj_hash_fn) || (params->obj_hash_fn && !params->obj_compare_fn))
    return -EINVAL;
  if (params->marker_base && params->marker_base < (1u << RHT_BASE_SHIFT)) return -EINVAL;

  memset(ht, 0, sizeof(*ht));
  __mutex_init(&ht->resize_mutex, "&ht->mutex", nullptr);
  spin_lock_init(&ht->walker_lock);
  ht->params = *params;

  rhashtable_params& p = ht->params;
  if (params->min_size) p.min_size = static_cast<u16>(roundup_pow_of_two(params->min_size));
  if (params->max_size) p.max_size = rounddown_pow_of_two(params->max_size);
  if (params->max_entries)
    p.max_entries = rounddown_pow_of_two(params->max_entries);
  else
    p.max_entries = p.max_size * 2;
  p.min_size = static_cast<u16>(max<unsigned>(p.min_size, HASH_MIN_SIZE));

  unsigned size = HASH_DEFAULT_SIZE;
  if (params->size_hint) size = max(roundup_pow_of_two(params->size_hint * 4u / 3), static_cast<unsigned>(p.min_size));

  // Without the chain limit, no chain ever counts as too long.
  ht->chain_limit = params->no_chain_limit ? 0 : RHT_CHAIN_LIMIT;
  p.locks_per_cpu = static_cast<u8>(params->locks_per_cpu ? roundup_pow_of_two(params->locks_per_cpu)
                                                         : BUCKET_LOCKS_PER_CPU);

  ht->hash_key_len = p.key_len;
  if (!params->hash_fn) {
    p.hash_fn = rhashtable_jhash;
    if (!(ht->hash_key_len & (sizeof(u32) - 1))) {
      ht->hash_key_len /= sizeof(u32);
      p.hash_fn = rhashtable_jhash2;
    }
  }

  bucket_table* tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
  if (!tbl) return -ENOMEM;
  atomic_set(&ht->element_count, 0);
  RCU_INIT_POINTER(ht->table, tbl);
  INIT_WORK(&ht->resize_work, rht_deferred_worker);
  return 0;
}

int rhltable_init(rhltable* hlt, const rhashtable_params* params) {
  if (params->marker_base) return -EINVAL;
  int err = rhashtable_init(&hlt->ht, params);
  hlt->ht.is_list_table = true;
  return err;
}

void rhashtable_walk_enter(rhashtable* ht, rhashtable_iter* iter) {
  iter->ht = ht;
  iter->current_elem = nullptr;
  iter->current_dup = nullptr;
  iter->bucket = 0;
  iter->skip = 0;
  SpinLockGuard g(ht->walker_lock);
  iter->walker_table = ht->table;
  list_add(&iter->walker_link, &iter->walker_table->walkers);
}

void rhashtable_walk_exit(rhashtable_iter* iter) {
  SpinLockGuard g(iter->ht->walker_lock);
  if (iter->walker_table) list_del(&iter->walker_link);
}

int rhashtable_walk_start(rhashtable_iter* iter) {
  rhashtable* ht = iter->ht;
  rcu_read_lock();
  {
    SpinLockGuard g(ht->walker_lock);
    if (iter->walker_table) list_del(&iter->walker_link);
  }
  if (!iter->walker_table) {
    // The table was retired while the walker was parked.
    iter->walker_table = rcu_dereference(ht->table);
    return -EAGAIN;
  }
  return 0;
}

void* rhashtable_walk_next(rhashtable_iter* iter) {
  bucket_table* tbl = iter->walker_table;
  rhashtable* ht = iter->ht;
  bool rhlist = ht->is_list_table;
  rhash_head* p = iter->current_elem;
  rhlist_head* list = iter->current_dup;

  if (p) {
    // Go on from where the walk stands: the next duplicate, or the chain successor.
    if (!rhlist || !(list = rcu_dereference(list->next_duplicate))) {
      p = rcu_dereference(p->next);
      list = container_of(p, rhlist_head, head);
    }
  } else {
    p = nullptr;
  }

  for (; iter->bucket < tbl->size; iter->bucket++) {
    if (!p) {
      // Skip what this bucket already gave.
      unsigned skip = iter->skip;
      for (p = rcu_dereference(tbl->buckets[iter->bucket]); !rht_is_a_marker(p); p = rcu_dereference(p->next)) {
        if (rhlist) {
          list = container_of(p, rhlist_head, head);
          for (; list; list = rcu_dereference(list->next_duplicate)) {
            if (!skip) break;
            skip--;
          }
          if (list) break;
          continue;
        }
        if (!skip) break;
        skip--;
      }
    }
    if (!rht_is_a_marker(p)) {
      iter->skip++;
      iter->current_elem = p;
      iter->current_dup = list;
      return rht_obj(ht, rhlist ? &list->head : p);
    }
    iter->skip = 0;
    p = nullptr;
  }

  iter->current_elem = nullptr;
  // Make sure a newer table is seen.
  smp_rmb();
  iter->walker_table = rcu_dereference(tbl->next_table);
  if (iter->walker_table) {
    iter->bucket = 0;
    iter->skip = 0;
    return ERR_PTR(-EAGAIN);
  }
  return nullptr;
}

void rhashtable_walk_stop(rhashtable_iter* iter) {
  rhashtable* ht = iter->ht;
  bucket_table* tbl = iter->walker_table;
  if (tbl) {
    SpinLockGuard g(ht->walker_lock);
    if (READ_ONCE(tbl->rehashed) < tbl->size)
      list_add(&iter->walker_link, &tbl->walkers);
    else
      iter->walker_table = nullptr;
  }
  iter->current_elem = nullptr;
  rcu_read_unlock();
}

void rhashtable_free_and_destroy(rhashtable* ht, void (*free_fn)(void* ptr, void* arg), void* arg) {
  cancel_work_sync(&ht->resize_work);
  MutexGuard g(ht->resize_mutex);
  // A rehash may have been attached and not run: every element is in exactly one table
  // of the chain, so all of them are walked and freed.
  bucket_table* tbl = ht->table;
  while (tbl) {
    bucket_table* next_tbl = tbl->next_table;
    for (unsigned i = 0; free_fn && i < tbl->size; i++) {
      for (rhash_head* pos = tbl->buckets[i]; !rht_is_a_marker(pos);) {
        rhash_head* next = pos->next;  // read before the object goes
        if (!ht->is_list_table) {
          free_fn(rht_obj(ht, pos), arg);
        } else {
          rhlist_head* list = container_of(pos, rhlist_head, head);
          while (list) {
            rhlist_head* dup = list->next_duplicate;
            free_fn(rht_obj(ht, &list->head), arg);
            list = dup;
          }
        }
        pos = next;
      }
    }
    bucket_table_free(tbl);
    tbl = next_tbl;
  }
  ht->table = nullptr;
}

void rhashtable_destroy(rhashtable* ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

}  // namespace krevo
