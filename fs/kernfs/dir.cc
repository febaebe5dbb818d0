// kernfs node tree: nodes and hierarchies, the sibling order, activation, active
// references and their drain on removal, rename, lookup and path text; and the
// directory side of the virtual file system (lookup, revalidation, listing, the
// directory system calls).
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/idr.h>
#include <krevo/kernel.h>
#include <krevo/kernfs.h>
#include <krevo/libfs.h>
#include <krevo/lock_guard.h>
#include <krevo/namei.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/wait.h>

#include "kernfs-internal.h"

namespace krevo {

DEFINE_MUTEX(kernfs_mutex);
DEFINE_SPINLOCK(kernfs_rename_lock);

namespace {

// Path text scratch, used only under kernfs_rename_lock.
char kernfs_pr_cont_buf[PATH_MAX];

inline kernfs_node* rb_to_kn(rb_node* n) { return rb_entry(n, kernfs_node, rb); }

const char* ns_word(const kernfs_node* parent) { return kernfs_ns_enabled(parent) ? "required" : "invalid"; }

// Order of siblings: hash, then tag address, then name bytes.
int kernfs_name_compare(unsigned hash, const char* name, const void* ns, const kernfs_node* kn) {
  if (hash < kn->hash) return -1;
  if (hash > kn->hash) return 1;
  auto a = reinterpret_cast<uintptr_t>(ns), b = reinterpret_cast<uintptr_t>(kn->ns);
  if (a < b) return -1;
  if (a > b) return 1;
  return strcmp(name, kn->name);
}

int kernfs_sd_compare(const kernfs_node* left, const kernfs_node* right) {
  return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

// Links kn into its parent's children: 0, or -EEXIST for a duplicate.
int kernfs_link_sibling(kernfs_node* kn) {
  rb_node** node = &kn->parent->dir.children.node;
  rb_node* parent = nullptr;
  while (*node) {
    kernfs_node* pos = rb_to_kn(*node);
    parent = *node;
    int result = kernfs_sd_compare(kn, pos);
    if (result < 0)
      node = &pos->rb.left;
    else if (result > 0)
      node = &pos->rb.right;
    else
      return -EEXIST;
  }
  rb_link_node(&kn->rb, parent, node);
  rb_insert_color(&kn->rb, &kn->parent->dir.children);
  if (kernfs_type(kn) == KN_DIR) kn->parent->dir.subdirs++;
  return 0;
}

// Unlinks kn from its parent's children: whether it was linked.
bool kernfs_unlink_sibling(kernfs_node* kn) {
  if (RB_EMPTY_NODE(&kn->rb)) return false;
  if (kernfs_type(kn) == KN_DIR) kn->parent->dir.subdirs--;
  rb_erase(&kn->rb, &kn->parent->dir.children);
  RB_CLEAR_NODE(&kn->rb);
  return true;
}

// The deepest first descendant: following the first child of directories.
kernfs_node* kernfs_leftmost_descendant(kernfs_node* pos) {
  kernfs_node* last;
  for (;;) {
    last = pos;
    if (kernfs_type(pos) != KN_DIR) break;
    rb_node* rbn = rb_first(&pos->dir.children);
    if (!rbn) break;
    pos = rb_to_kn(rbn);
  }
  return last;
}

// Post-order walk of the subtree of root: children before their parent, root last.
kernfs_node* kernfs_next_descendant_post(kernfs_node* pos, kernfs_node* root) {
  if (!pos) return kernfs_leftmost_descendant(root);
  if (pos == root) return nullptr;
  rb_node* rbn = rb_next(&pos->rb);
  if (rbn) return kernfs_leftmost_descendant(rb_to_kn(rbn));
  return pos->parent;
}

void touch_parent_times(kernfs_node* parent) {
  if (!parent || !parent->iattr) return;
  timespec now = kernfs_now();
  parent->iattr->ia_iattr.new_ctime = now;
  parent->iattr->ia_iattr.new_mtime = now;
}

// Waits, with kernfs_mutex released, until the last active user of the deactivated
// node has left; then takes its mappings down.
void kernfs_drain(kernfs_node* kn) {
  kernfs_root* root = kernfs_root_of(kn);
  WARN_ON_ONCE(kernfs_active(kn));
  mutex_unlock(&kernfs_mutex);
  wait_event(root->deactivate_waitq, [kn] { return atomic_read(&kn->active) == KN_DEACTIVATED_BIAS; });
  if (kernfs_type(kn) == KN_FILE && (kn->flags & KN_HAS_MMAP)) kernfs_unmap_bin_file(kn);
  mutex_lock(&kernfs_mutex);
}

// Removes kn and its subtree; kernfs_mutex held (released while draining).
void __kernfs_remove(kernfs_node* kn) {
  if (!kn) return;
  // A node with a parent that is no longer linked has been removed already.
  if (kn->parent && RB_EMPTY_NODE(&kn->rb)) return;

  // Nothing below can take a new active reference from here on.
  kernfs_node* pos = nullptr;
  while ((pos = kernfs_next_descendant_post(pos, kn)))
    if (kernfs_active(pos)) atomic_add(KN_DEACTIVATED_BIAS, &pos->active);

  do {
    pos = kernfs_leftmost_descendant(kn);
    // The drain releases kernfs_mutex: the reference keeps pos while it is away.
    kernfs_get(pos);
    if (kn->flags & KN_ACTIVATED)
      kernfs_drain(pos);
    else
      WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
    // Unlinking succeeds once; whoever unlinks drops the base reference.
    if (!pos->parent || kernfs_unlink_sibling(pos)) {
      touch_parent_times(pos->parent);
      kernfs_put(pos);
    }
    kernfs_put(pos);
  } while (pos != kn);
}

kernfs_node* kernfs_walk_ns(kernfs_node* parent, const char* path, const void* ns) {
  size_t len = strlcpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf));
  if (len >= sizeof(kernfs_pr_cont_buf)) return nullptr;
  char* p = kernfs_pr_cont_buf;
  char* name;
  while ((name = strsep(&p, "/")) && parent) {
    if (*name == '\0') continue;
    parent = kernfs_find_ns(parent, name, ns);
  }
  return parent;
}

size_t kernfs_depth(kernfs_node* from, kernfs_node* to) {
  size_t depth = 0;
  while (to->parent && to != from) {
    depth++;
    to = to->parent;
  }
  return depth;
}

kernfs_node* kernfs_common_ancestor(kernfs_node* a, kernfs_node* b) {
  if (a == b) return a;
  if (kernfs_root_of(a) != kernfs_root_of(b)) return nullptr;
  size_t da = kernfs_depth(kernfs_root_of(a)->kn, a);
  size_t db = kernfs_depth(kernfs_root_of(b)->kn, b);
  while (da > db) {
    a = a->parent;
    da--;
  }
  while (db > da) {
    b = b->parent;
    db--;
  }
  while (a != b) {
    a = a->parent;
    b = b->parent;
  }
  return a;
}

// Appends src at buf + len within buflen; the length src adds.
size_t append(char* buf, size_t buflen, size_t len, const char* src) {
  if (len < buflen) return strlcpy(buf + len, src, buflen - len);
  return strlen(src);
}

int kernfs_path_from_node_locked(kernfs_node* kn_to, kernfs_node* kn_from, char* buf, size_t buflen) {
  if (!kn_from) kn_from = kernfs_root_of(kn_to)->kn;
  if (kn_from == kn_to) return static_cast<int>(strlcpy(buf, "/", buflen));
  kernfs_node* common = kernfs_common_ancestor(kn_from, kn_to);
  if (WARN_ON(!common)) return -EINVAL;
  size_t depth_to = kernfs_depth(common, kn_to), depth_from = kernfs_depth(common, kn_from);
  if (buflen) buf[0] = '\0';
  size_t len = 0;
  for (size_t i = 0; i < depth_from; i++) len += append(buf, buflen, len, "/..");
  // From the common ancestor down to kn_to.
  for (size_t i = depth_to; i-- > 0;) {
    kernfs_node* kn = kn_to;
    for (size_t j = 0; j < i; j++) kn = kn->parent;
    len += append(buf, buflen, len, "/");
    len += append(buf, buflen, len, kn->name);
  }
  return static_cast<int>(len);
}

int kernfs_name_locked(kernfs_node* kn, char* buf, size_t buflen) {
  if (!kn) return static_cast<int>(strlcpy(buf, "(null)", buflen));
  return static_cast<int>(strlcpy(buf, kn->parent ? kn->name : "/", buflen));
}

}  // namespace

// --- Names and hashing ------------------------------------------------------------------

unsigned kernfs_name_hash(const char* name, const void* ns) {
  u32 hash = init_name_hash(ns);
  // Each byte as a signed value, sign-extended.
  for (const char* p = name; *p; p++) hash = partial_name_hash(static_cast<u32>(static_cast<s32>(static_cast<signed char>(*p))), hash);
  hash = end_name_hash(hash) & 0x7fffffffu;
  // 0, 1 and 0x7fffffff are the listing's ".", ".." and end.
  if (hash < 2) hash += 2;
  if (hash >= 0x7fffffffu) hash = 0x7ffffffeu;
  return hash;
}

int kernfs_name(kernfs_node* kn, char* buf, size_t buflen) {
  SpinLockIrqSave g(kernfs_rename_lock);
  return kernfs_name_locked(kn, buf, buflen);
}

int kernfs_path_from_node(kernfs_node* to, kernfs_node* from, char* buf, size_t buflen) {
  SpinLockIrqSave g(kernfs_rename_lock);
  return kernfs_path_from_node_locked(to, from, buf, buflen);
}

void pr_cont_kernfs_name(kernfs_node* kn) {
  SpinLockIrqSave g(kernfs_rename_lock);
  kernfs_name_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
  pr_cont("%s", kernfs_pr_cont_buf);
}

void pr_cont_kernfs_path(kernfs_node* kn) {
  SpinLockIrqSave g(kernfs_rename_lock);
  int sz = kernfs_path_from_node_locked(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
  if (sz < 0)
    pr_cont("(error)");
  else if (static_cast<size_t>(sz) >= sizeof(kernfs_pr_cont_buf))
    pr_cont("(name too long)");
  else
    pr_cont("%s", kernfs_pr_cont_buf);
}

kernfs_node* kernfs_get_parent(kernfs_node* kn) {
  SpinLockIrqSave g(kernfs_rename_lock);
  kernfs_node* parent = kn->parent;
  kernfs_get(parent);
  return parent;
}

// --- References -------------------------------------------------------------------------

void kernfs_get(kernfs_node* kn) {
  if (!kn) return;
  WARN_ON(!atomic_read(&kn->count));
  atomic_inc(&kn->count);
}

void kernfs_put(kernfs_node* kn) {
  if (!kn || !atomic_dec_and_test(&kn->count)) return;
  kernfs_root* root = kernfs_root_of(kn);
  for (;;) {
    // Only kernfs_rename_ns changes the parent, and it holds a reference meanwhile.
    kernfs_node* parent = kn->parent;
    WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
              "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "", kn->name,
              atomic_read(&kn->active));
    if (kernfs_type(kn) == KN_LINK) kernfs_put(kn->symlink.target_kn);
    kfree_const(kn->name);
    if (kn->iattr) kernfs_free_iattrs(kn->iattr);
    ida_simple_remove(&root->ino_ida, kn->ino);
    kmem_cache_free(kernfs_node_cache, kn);
    kn = parent;
    if (!kn) break;
    if (!atomic_dec_and_test(&kn->count)) return;
  }
  // The hierarchy's root node went: the hierarchy goes with it.
  ida_destroy(&root->ino_ida);
  kfree(root);
}

kernfs_node* kernfs_get_active(kernfs_node* kn) {
  if (!kn) return nullptr;
  int v = atomic_read(&kn->active);
  while (v >= 0) {
    if (__atomic_compare_exchange_n(&kn->active.counter, &v, v + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
      return kn;
  }
  return nullptr;
}

void kernfs_put_active(kernfs_node* kn) {
  if (!kn) return;
  kernfs_root* root = kernfs_root_of(kn);
  int v = atomic_dec_return(&kn->active);
  if (likely(v != KN_DEACTIVATED_BIAS)) return;
  wake_up_all(&root->deactivate_waitq);
}

void kernfs_break_active_protection(kernfs_node* kn) { kernfs_put_active(kn); }

void kernfs_unbreak_active_protection(kernfs_node* kn) { atomic_inc(&kn->active); }

// --- Nodes ------------------------------------------------------------------------------

kernfs_node* __kernfs_new_node(kernfs_root* root, const char* name, umode_t mode, unsigned flags) {
  const char* copy = kstrdup_const(name, GFP_KERNEL);
  if (!copy) return nullptr;
  auto* kn = static_cast<kernfs_node*>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
  if (!kn) {
    kfree_const(copy);
    return nullptr;
  }
  int ino = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL);
  if (ino < 0) {
    kmem_cache_free(kernfs_node_cache, kn);
    kfree_const(copy);
    return nullptr;
  }
  kn->ino = static_cast<u32>(ino);
  atomic_set(&kn->count, 1);
  atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
  RB_CLEAR_NODE(&kn->rb);
  kn->name = copy;
  kn->mode = mode;
  kn->flags = static_cast<u16>(flags);
  return kn;
}

kernfs_node* kernfs_new_node(kernfs_node* parent, const char* name, umode_t mode, unsigned flags) {
  kernfs_node* kn = __kernfs_new_node(kernfs_root_of(parent), name, mode, flags);
  if (kn) {
    kernfs_get(parent);
    kn->parent = parent;
  }
  return kn;
}

int kernfs_add_one(kernfs_node* kn) {
  kernfs_node* parent = kn->parent;
  {
    MutexGuard g(kernfs_mutex);
    if (WARN(kernfs_ns_enabled(parent) != !!kn->ns, "kernfs: ns %s in '%s' for '%s'\n", ns_word(parent),
             parent->name, kn->name))
      return -EINVAL;
    if (kernfs_type(parent) != KN_DIR) return -EINVAL;
    if (parent->flags & KN_EMPTY_DIR) return -ENOENT;
    if ((parent->flags & KN_ACTIVATED) && !kernfs_active(parent)) return -ENOENT;
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    int ret = kernfs_link_sibling(kn);
    if (ret) return ret;
    touch_parent_times(parent);
  }
  // Visible to user space only from activation on.
  if (!(kernfs_root_of(kn)->flags & ROOT_CREATE_DEACTIVATED)) kernfs_activate(kn);
  return 0;
}

kernfs_node* kernfs_find_ns(kernfs_node* parent, const char* name, const void* ns) {
  if (WARN(kernfs_ns_enabled(parent) != !!ns, "kernfs: ns %s in '%s' for '%s'\n", ns_word(parent), parent->name,
           name))
    return nullptr;
  if (kernfs_type(parent) != KN_DIR) return nullptr;
  unsigned hash = kernfs_name_hash(name, ns);
  rb_node* node = parent->dir.children.node;
  while (node) {
    kernfs_node* kn = rb_to_kn(node);
    int result = kernfs_name_compare(hash, name, ns, kn);
    if (result < 0)
      node = node->left;
    else if (result > 0)
      node = node->right;
    else
      return kn;
  }
  return nullptr;
}

kernfs_node* kernfs_find_and_get_ns(kernfs_node* parent, const char* name, const void* ns) {
  MutexGuard g(kernfs_mutex);
  kernfs_node* kn = kernfs_find_ns(parent, name, ns);
  kernfs_get(kn);
  return kn;
}

kernfs_node* kernfs_walk_and_get_ns(kernfs_node* parent, const char* path, const void* ns) {
  MutexGuard g(kernfs_mutex);
  kernfs_node* kn;
  {
    SpinLockIrqSave r(kernfs_rename_lock);
    kn = kernfs_walk_ns(parent, path, ns);
  }
  kernfs_get(kn);
  return kn;
}

void kernfs_enable_ns(kernfs_node* kn) {
  WARN_ON_ONCE(kernfs_type(kn) != KN_DIR);
  WARN_ON_ONCE(kernfs_type(kn) == KN_DIR && !RB_EMPTY_ROOT(&kn->dir.children));
  kn->flags |= KN_NS;
}

kernfs_root* kernfs_create_root(const kernfs_syscall_ops* scops, unsigned flags, void* priv) {
  auto* root = static_cast<kernfs_root*>(kzalloc(sizeof(kernfs_root), GFP_KERNEL));
  if (!root) return ERR_PTR<kernfs_root>(-ENOMEM);
  ida_init(&root->ino_ida);
  INIT_LIST_HEAD(&root->supers);
  init_waitqueue_head(&root->deactivate_waitq);
  kernfs_node* kn = __kernfs_new_node(root, "", S_IFDIR | 0555, KN_DIR);
  if (!kn) {
    ida_destroy(&root->ino_ida);
    kfree(root);
    return ERR_PTR<kernfs_root>(-ENOMEM);
  }
  kn->priv = priv;
  kn->dir.root = root;
  root->syscall_ops = scops;
  root->flags = flags;
  root->kn = kn;
  if (!(root->flags & ROOT_CREATE_DEACTIVATED)) kernfs_activate(kn);
  return root;
}

void kernfs_destroy_root(kernfs_root* root) { kernfs_remove(root->kn); }

kernfs_node* kernfs_create_dir_ns(kernfs_node* parent, const char* name, umode_t mode, void* priv, const void* ns) {
  kernfs_node* kn = kernfs_new_node(parent, name, static_cast<umode_t>(mode | S_IFDIR), KN_DIR);
  if (!kn) return ERR_PTR<kernfs_node>(-ENOMEM);
  kn->dir.root = kernfs_root_of(parent);
  kn->ns = ns;
  kn->priv = priv;
  int rc = kernfs_add_one(kn);
  if (!rc) return kn;
  kernfs_put(kn);
  return ERR_PTR<kernfs_node>(rc);
}

kernfs_node* kernfs_create_empty_dir(kernfs_node* parent, const char* name) {
  kernfs_node* kn = kernfs_new_node(parent, name, S_IFDIR | 0555, KN_DIR);
  if (!kn) return ERR_PTR<kernfs_node>(-ENOMEM);
  kn->flags |= KN_EMPTY_DIR;
  kn->dir.root = kernfs_root_of(parent);
  int rc = kernfs_add_one(kn);
  if (!rc) return kn;
  kernfs_put(kn);
  return ERR_PTR<kernfs_node>(rc);
}

void kernfs_activate(kernfs_node* kn) {
  MutexGuard g(kernfs_mutex);
  kernfs_node* pos = nullptr;
  while ((pos = kernfs_next_descendant_post(pos, kn))) {
    if (pos->flags & KN_ACTIVATED) continue;
    WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
    WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
    atomic_sub(KN_DEACTIVATED_BIAS, &pos->active);
    pos->flags |= KN_ACTIVATED;
  }
}

// --- Removal and rename ------------------------------------------------------------------

void kernfs_remove(kernfs_node* kn) {
  MutexGuard g(kernfs_mutex);
  __kernfs_remove(kn);
}

int kernfs_remove_by_name_ns(kernfs_node* parent, const char* name, const void* ns) {
  if (!parent) {
    WARN(1, "kernfs: can not remove '%s', no directory\n", name);
    return -ENOENT;
  }
  MutexGuard g(kernfs_mutex);
  kernfs_node* kn = kernfs_find_ns(parent, name, ns);
  if (!kn) return -ENOENT;
  __kernfs_remove(kn);
  return 0;
}

bool kernfs_remove_self(kernfs_node* kn) {
  bool ret;
  mutex_lock(&kernfs_mutex);
  kernfs_break_active_protection(kn);
  if (!(kn->flags & KN_SELF_REMOVING)) {
    kn->flags |= KN_SELF_REMOVING;
    __kernfs_remove(kn);
    kn->flags |= KN_SELF_REMOVED;
    ret = true;
  } else {
    // Another caller removes it: wait until it has finished and its operation left.
    wait_queue_head* waitq = &kernfs_root_of(kn)->deactivate_waitq;
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
      prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
      if ((kn->flags & KN_SELF_REMOVED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS) break;
      mutex_unlock(&kernfs_mutex);
      schedule();
      mutex_lock(&kernfs_mutex);
    }
    finish_wait(waitq, &wait);
    WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
    ret = false;
  }
  // The caller's operation drops the reference again when it returns.
  kernfs_unbreak_active_protection(kn);
  mutex_unlock(&kernfs_mutex);
  return ret;
}

int kernfs_rename_ns(kernfs_node* kn, kernfs_node* new_parent, const char* new_name, const void* new_ns) {
  if (!kn->parent) return -EINVAL;
  MutexGuard g(kernfs_mutex);
  if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KN_EMPTY_DIR)) return -ENOENT;
  if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0) return 0;
  if (kernfs_find_ns(new_parent, new_name, new_ns)) return -EEXIST;

  const char* old_name = nullptr;
  const char* name = kn->name;
  if (strcmp(kn->name, new_name) != 0) {
    name = kstrdup_const(new_name, GFP_KERNEL);
    if (!name) return -ENOMEM;
  }
  kernfs_unlink_sibling(kn);
  kernfs_get(new_parent);
  kernfs_node* old_parent;
  {
    SpinLockIrqSave r(kernfs_rename_lock);
    old_parent = kn->parent;
    kn->parent = new_parent;
    kn->ns = new_ns;
    if (name != kn->name) {
      old_name = kn->name;
      kn->name = name;
    }
  }
  kn->hash = kernfs_name_hash(kn->name, kn->ns);
  // The name is new under this parent: linking cannot find a duplicate.
  WARN_ON(kernfs_link_sibling(kn));
  kernfs_put(old_parent);
  kfree_const(old_name);
  return 0;
}

// --- The directory side of the virtual file system ---------------------------------------

namespace {

const void* dir_tag(kernfs_node* parent, super_block* sb) {
  return kernfs_ns_enabled(parent) ? kernfs_info(sb)->ns : nullptr;
}

int kernfs_dop_revalidate(struct dentry* d, unsigned flags) {
  if (flags & LKF_RCU) return -ECHILD;
  // A negative entry asks the tree again every time.
  if (d_really_is_negative(d)) return 0;
  kernfs_node* kn = kernfs_dentry_node(d);
  MutexGuard g(kernfs_mutex);
  if (!kernfs_active(kn)) return 0;
  // Moved, renamed, or shown under another tag.
  if (kernfs_dentry_node(d->d_parent) != kn->parent) return 0;
  if (d->d_name.len != strlen(kn->name) ||
      memcmp(d->d_name.name, kn->name, d->d_name.len) != 0)
    return 0;
  if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(d->d_sb)->ns != kn->ns) return 0;
  return 1;
}

void kernfs_dop_release(struct dentry* d) { kernfs_put(kernfs_dentry_node(d)); }

struct dentry* kernfs_iop_lookup(struct inode* dir, struct dentry* d, unsigned) {
  MutexGuard g(kernfs_mutex);
  kernfs_node* parent = kernfs_dentry_node(d->d_parent);
  const void* ns = dir_tag(parent, dir->i_sb);
  char name[256];
  if (d->d_name.len >= sizeof(name)) return ERR_PTR<struct dentry>(-ENAMETOOLONG);
  memcpy(name, d->d_name.name, d->d_name.len);
  name[d->d_name.len] = '\0';
  kernfs_node* kn = kernfs_find_ns(parent, name, ns);
  // Absent or going: the entry stays negative.
  if (!kn || !kernfs_active(kn)) return nullptr;
  kernfs_get(kn);
  d->d_fsdata = kn;
  struct inode* ino = kernfs_get_inode(dir->i_sb, kn);
  if (!ino) return ERR_PTR<struct dentry>(-ENOMEM);
  return d_splice_alias(ino, d);
}

int kernfs_iop_mkdir(struct inode* dir, struct dentry* d, umode_t mode) {
  kernfs_node* parent = static_cast<kernfs_node*>(dir->i_private);
  const kernfs_syscall_ops* scops = kernfs_root_of(parent)->syscall_ops;
  if (!scops || !scops->mkdir) return -EPERM;
  if (!kernfs_get_active(parent)) return -ENODEV;
  int ret = scops->mkdir(parent, reinterpret_cast<const char*>(d->d_name.name), mode);
  kernfs_put_active(parent);
  return ret;
}

int kernfs_iop_rmdir(struct inode*, struct dentry* d) {
  kernfs_node* kn = kernfs_dentry_node(d);
  const kernfs_syscall_ops* scops = kernfs_root_of(kn)->syscall_ops;
  if (!scops || !scops->rmdir) return -EPERM;
  if (!kernfs_get_active(kn)) return -ENODEV;
  int ret = scops->rmdir(kn);
  kernfs_put_active(kn);
  return ret;
}

int kernfs_iop_rename(struct inode*, struct dentry* old_dentry, struct inode* new_dir, struct dentry* new_dentry,
                      unsigned flags) {
  if (flags) return -EINVAL;
  kernfs_node* kn = kernfs_dentry_node(old_dentry);
  kernfs_node* new_parent = static_cast<kernfs_node*>(new_dir->i_private);
  const kernfs_syscall_ops* scops = kernfs_root_of(kn)->syscall_ops;
  if (!scops || !scops->rename) return -EPERM;
  if (!kernfs_get_active(kn)) return -ENODEV;
  if (!kernfs_get_active(new_parent)) {
    kernfs_put_active(kn);
    return -ENODEV;
  }
  int ret = scops->rename(kn, new_parent, reinterpret_cast<const char*>(new_dentry->d_name.name));
  kernfs_put_active(new_parent);
  kernfs_put_active(kn);
  return ret;
}

// The listing's start: the remembered node when it is still in place, else the child
// at or nearest the hash position; deactivated and other-tag nodes skipped.
kernfs_node* kernfs_dir_pos(const void* ns, kernfs_node* parent, loff_t hash, kernfs_node* pos) {
  if (pos) {
    bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
    kernfs_put(pos);
    if (!valid) pos = nullptr;
  }
  if (!pos && hash > 1 && hash < 0x7fffffff) {
    rb_node* node = parent->dir.children.node;
    while (node) {
      pos = rb_to_kn(node);
      if (static_cast<u64>(hash) < pos->hash)
        node = node->left;
      else if (static_cast<u64>(hash) > pos->hash)
        node = node->right;
      else
        break;
    }
  }
  while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
    rb_node* node = rb_next(&pos->rb);
    pos = node ? rb_to_kn(node) : nullptr;
  }
  return pos;
}

// The child after the one just handed out (pos, at position hash). When pos went away
// while the tree was unlocked, the listing goes on with the first child placed after the
// position: a search that may end on the following node must not step past it.
kernfs_node* kernfs_dir_next_pos(const void* ns, kernfs_node* parent, loff_t hash, kernfs_node* pos) {
  bool in_place = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
  kernfs_node* next = nullptr;
  if (in_place) {
    rb_node* node = rb_next(&pos->rb);
    next = node ? rb_to_kn(node) : nullptr;
  } else {
    for (rb_node* node = parent->dir.children.node; node;) {
      kernfs_node* kn = rb_to_kn(node);
      if (static_cast<u64>(hash) < kn->hash) {
        next = kn;
        node = node->left;
      } else {
        node = node->right;
      }
    }
  }
  kernfs_put(pos);
  while (next && (!kernfs_active(next) || next->ns != ns)) {
    rb_node* node = rb_next(&next->rb);
    next = node ? rb_to_kn(node) : nullptr;
  }
  return next;
}

int kernfs_fop_readdir(filp* file, readdir_context* ctx) {
  struct dentry* d = file->path.dentry;
  kernfs_node* parent = kernfs_dentry_node(d);
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR)) return 0;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit(ctx, "..", 2, d_inode(d->d_parent)->i_ino, DT_DIR)) return 0;
    ctx->pos = 2;
  }
  mutex_lock(&kernfs_mutex);
  const void* ns = dir_tag(parent, d->d_sb);
  auto* pos = static_cast<kernfs_node*>(file->private_data);
  for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
       pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
    const char* name = pos->name;
    unsigned type = dt_type(pos->mode);
    int len = static_cast<int>(strlen(name));
    u32 ino = pos->ino;
    ctx->pos = pos->hash;
    file->private_data = pos;
    kernfs_get(pos);
    // The copy out may fault: the mutex is not held across it.
    mutex_unlock(&kernfs_mutex);
    if (!dir_emit(ctx, name, len, ino, type)) return 0;
    mutex_lock(&kernfs_mutex);
  }
  mutex_unlock(&kernfs_mutex);
  file->private_data = nullptr;
  ctx->pos = 0x7fffffff;
  return 0;
}

int kernfs_dir_fop_release(struct inode*, filp* file) {
  kernfs_put(static_cast<kernfs_node*>(file->private_data));
  return 0;
}

}  // namespace

const inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

const dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dop_revalidate,
    .d_release = kernfs_dop_release,
};

const file_operations kernfs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = kernfs_fop_readdir,
    .release = kernfs_dir_fop_release,
};

}  // namespace krevo
