// Reverse mapping: the anon_vma families that anonymous pages are filed under, and their
// links to areas.
//
// Lock order: the mapping lock, a page's lock, a file mapping's tree lock or an anon_vma
// root's lock, the page-table lock.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/rmap.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/slab.h>

namespace krevo {

namespace {

kmem_cache* anon_vma_cachep;
kmem_cache* anon_vma_chain_cachep;

void anon_vma_ctor(void* data) {
  auto* av = static_cast<anon_vma*>(data);
  init_rwsem(&av->rwsem);
  atomic_set(&av->refcount, 0);
  av->rb_root_ = RB_ROOT;
}

anon_vma* anon_vma_alloc() {
  auto* av = static_cast<anon_vma*>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
  if (av) {
    atomic_set(&av->refcount, 1);
    av->degree = 1;
    av->parent = av;
    av->root = av;
  }
  return av;
}

void anon_vma_free(anon_vma* av) {
  // A walker that found the record through a page may still hold the root's lock: wait
  // for it before the memory can become another record.
  if (rwsem_is_locked(&av->root->rwsem)) {
    anon_vma_lock_write(av);
    anon_vma_unlock_write(av);
  }
  kmem_cache_free(anon_vma_cachep, av);
}

anon_vma_chain* anon_vma_chain_alloc(gfp_t gfp) {
  return static_cast<anon_vma_chain*>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

void anon_vma_chain_free(anon_vma_chain* avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void anon_vma_chain_link(vm_area_struct* vma, anon_vma_chain* avc, anon_vma* av) {
  avc->vma = vma;
  avc->anon_vma = av;
  list_add(&avc->same_vma, &vma->anon_chains);
  anon_vma_interval_tree_insert(avc, &av->rb_root_);
}

// Switches the held family lock to root's (null: none held); all records of one area
// share a root, so a switch is reported once.
anon_vma* lock_anon_vma_root(anon_vma* held, anon_vma* root) {
  if (root != held) {
    if (held) {
      static bool warned;
      if (!warned) {
        warned = true;
        warn_slowpath_null("mm/rmap.cc", 231);
      }
      up_write(&held->rwsem);
    }
    held = root;
    down_write(&held->rwsem);
  }
  return held;
}

void unlock_anon_vma_root(anon_vma* root) {
  if (root) up_write(&root->rwsem);
}

}  // namespace

void anon_vma_init() {
  anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0,
                                      SLAB_DESTROY_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
  anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 0,
                                            SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

int __anon_vma_prepare(vm_area_struct* vma) {
  mm_struct* mm = vma->owner;
  anon_vma_chain* avc = anon_vma_chain_alloc(GFP_KERNEL);
  if (!avc) return -ENOMEM;
  anon_vma* av = find_mergeable_anon_vma(vma);
  anon_vma* allocated = nullptr;
  if (!av) {
    av = anon_vma_alloc();
    if (!av) {
      anon_vma_chain_free(avc);
      return -ENOMEM;
    }
    allocated = av;
  }
  anon_vma_lock_write(av);
  spin_lock(&mm->page_table_lock);
  if (likely(!vma->anon_root)) {
    vma->anon_root = av;
    anon_vma_chain_link(vma, avc, av);
    av->degree++;
    allocated = nullptr;
    avc = nullptr;
  }
  spin_unlock(&mm->page_table_lock);
  anon_vma_unlock_write(av);
  if (unlikely(allocated)) put_anon_vma(allocated);
  if (unlikely(avc)) anon_vma_chain_free(avc);
  return 0;
}

int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src) {
  anon_vma* root = nullptr;
  anon_vma_chain* pavc;
  list_for_each_entry_reverse(pavc, &src->anon_chains, same_vma) {
    anon_vma_chain* avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
    if (unlikely(!avc)) {
      unlock_anon_vma_root(root);
      root = nullptr;
      avc = anon_vma_chain_alloc(GFP_KERNEL);
      if (!avc) {
        dst->anon_root = nullptr;
        unlink_anon_vmas(dst);
        return -ENOMEM;
      }
    }
    anon_vma* av = pavc->anon_vma;
    root = lock_anon_vma_root(root, av->root);
    anon_vma_chain_link(dst, avc, av);
    // A record that lost every area but one of its own (degree below 2) can serve dst.
    if (!dst->anon_root && av != src->anon_root && av->degree < 2) dst->anon_root = av;
  }
  if (dst->anon_root) dst->anon_root->degree++;
  unlock_anon_vma_root(root);
  return 0;
}

int anon_vma_fork(vm_area_struct* vma, vm_area_struct* pvma) {
  if (!pvma->anon_root) return 0;
  vma->anon_root = nullptr;
  if (int err = anon_vma_clone(vma, pvma)) return err;
  if (vma->anon_root) return 0;
  anon_vma* av = anon_vma_alloc();
  if (!av) {
    unlink_anon_vmas(vma);
    return -ENOMEM;
  }
  anon_vma_chain* avc = anon_vma_chain_alloc(GFP_KERNEL);
  if (!avc) {
    put_anon_vma(av);
    unlink_anon_vmas(vma);
    return -ENOMEM;
  }
  av->root = pvma->anon_root->root;
  av->parent = pvma->anon_root;
  get_anon_vma(av->root);
  vma->anon_root = av;
  anon_vma_lock_write(av);
  anon_vma_chain_link(vma, avc, av);
  av->parent->degree++;
  anon_vma_unlock_write(av);
  return 0;
}

void unlink_anon_vmas(vm_area_struct* vma) {
  anon_vma* root = nullptr;
  anon_vma_chain *avc, *next;
  list_for_each_entry_safe(avc, next, &vma->anon_chains, same_vma) {
    anon_vma* av = avc->anon_vma;
    root = lock_anon_vma_root(root, av->root);
    anon_vma_interval_tree_remove(avc, &av->rb_root_);
    // A record whose tree is empty now is released below, outside the lock.
    if (RB_EMPTY_ROOT(&av->rb_root_)) {
      av->parent->degree--;
      continue;
    }
    list_del(&avc->same_vma);
    anon_vma_chain_free(avc);
  }
  if (vma->anon_root) vma->anon_root->degree--;
  unlock_anon_vma_root(root);
  // Newest first, so a root goes after its descendants.
  list_for_each_entry_safe(avc, next, &vma->anon_chains, same_vma) {
    put_anon_vma(avc->anon_vma);
    list_del(&avc->same_vma);
    anon_vma_chain_free(avc);
  }
}

void __put_anon_vma(anon_vma* av) {
  anon_vma* root = av->root;
  anon_vma_free(av);
  if (root != av && atomic_dec_and_test(&root->refcount)) anon_vma_free(root);
}

}  // namespace krevo
