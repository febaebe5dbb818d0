// The path walk: copying names in, then resolving them component by component through
// the entry cache and the mount tree.
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/fdtable.h>
#include <krevo/fs_struct.h>
#include <krevo/mount.h>
#include <krevo/sched.h>
#include <krevo/kernel.h>
#include <krevo/namei.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/uaccess.h>
#include <krevo/fsnotify.h>
#include <krevo/highmem.h>
#include <krevo/pagemap.h>
#include "internal.h"

namespace krevo {

// --- Names -----------------------------------------------------------------------------

namespace {

filename* alloc_name_object() { return static_cast<filename*>(kmem_cache_alloc(names_cachep, GFP_KERNEL)); }

}  // namespace

filename* getname_flags(const char __user* name, unsigned flags, int* empty) {
  filename* result = alloc_name_object();
  if (unlikely(!result)) return ERR_PTR<filename>(-ENOMEM);
  // The name goes inline first; only a long one moves to a buffer of its own.
  char* kname = result->iname;
  result->name = kname;
  long len = strncpy_from_user(kname, name, static_cast<long>(EMBEDDED_NAME_MAX));
  if (unlikely(len < 0)) {
    kmem_cache_free(names_cachep, result);
    return ERR_PTR<filename>(len);
  }
  if (unlikely(len == static_cast<long>(EMBEDDED_NAME_MAX))) {
    // The whole object becomes the string; a small record of its own is the header.
    kname = reinterpret_cast<char*>(result);
    result = static_cast<filename*>(kzalloc(sizeof(filename), GFP_KERNEL));
    if (unlikely(!result)) {
      kmem_cache_free(names_cachep, kname);
      return ERR_PTR<filename>(-ENOMEM);
    }
    result->name = kname;
    len = strncpy_from_user(kname, name, PATH_MAX);
    if (unlikely(len < 0)) {
      kmem_cache_free(names_cachep, kname);
      kfree(result);
      return ERR_PTR<filename>(len);
    }
    if (unlikely(len == PATH_MAX)) {
      kmem_cache_free(names_cachep, kname);
      kfree(result);
      return ERR_PTR<filename>(-ENAMETOOLONG);
    }
  }
  result->refcnt = 1;
  if (unlikely(!len)) {
    if (empty) *empty = 1;
    if (!(flags & LKF_EMPTY)) {
      putname(result);
      return ERR_PTR<filename>(-ENOENT);
    }
  }
  result->uptr = name;
  result->aname = nullptr;
  return result;
}

filename* getname(const char __user* name) { return getname_flags(name, 0, nullptr); }

filename* getname_kernel(const char* filename_in) {
  size_t len = strlen(filename_in) + 1;
  filename* result = alloc_name_object();
  if (unlikely(!result)) return ERR_PTR<filename>(-ENOMEM);
  if (len <= EMBEDDED_NAME_MAX) {
    result->name = result->iname;
  } else if (len <= PATH_MAX) {
    filename* tmp = static_cast<filename*>(kzalloc(sizeof(filename), GFP_KERNEL));
    if (unlikely(!tmp)) {
      kmem_cache_free(names_cachep, result);
      return ERR_PTR<filename>(-ENOMEM);
    }
    tmp->name = reinterpret_cast<char*>(result);
    result = tmp;
  } else {
    kmem_cache_free(names_cachep, result);
    return ERR_PTR<filename>(-ENAMETOOLONG);
  }
  memcpy(const_cast<char*>(result->name), filename_in, len);
  result->uptr = nullptr;
  result->aname = nullptr;
  result->refcnt = 1;
  return result;
}

void putname(filename* name) {
  BUG_ON(name->refcnt <= 0);
  if (--name->refcnt > 0) return;
  if (name->name != name->iname) {
    kmem_cache_free(names_cachep, const_cast<char*>(name->name));
    kfree(name);
  } else {
    kmem_cache_free(names_cachep, name);
  }
}

// --- Permission checks ---------------------------------------------------------------

namespace {

// The access ACL's answer: -EAGAIN means there is none. Evaluating an ACL comes with
// access-control lists; until then every ACL answers "none", and a lock-free check of an
// inode whose ACL was never read asks for the reference walk as it will then.
int check_acl(struct inode* ino, int mask) {
  if (mask & ACC_NOT_BLOCK) {
    posix_acl* acl = READ_ONCE(ino->i_acl);
    if (!acl) return -EAGAIN;
    if (acl == ACL_NOT_CACHED) return -ECHILD;
    return -EAGAIN;
  }
  return -EAGAIN;
}

int acl_permission_check(struct inode* ino, int mask) {
  unsigned mode = ino->i_mode;
  if (likely(uid_eq(current_fsuid(), ino->i_uid))) {
    mode >>= 6;
  } else {
    if ((ino->i_sb->s_flags & MS_POSIXACL) && (mode & S_IRWXG)) {
      int error = check_acl(ino, mask);
      if (error != -EAGAIN) return error;
    }
    if (in_group_p(ino->i_gid)) mode >>= 3;
  }
  // Every asked bit among read, write and execute must be there.
  if ((mask & ~static_cast<int>(mode) & (ACC_READ | ACC_WRITE | ACC_EXEC)) == 0) return 0;
  return -EACCES;
}

bool dac_capable(struct inode* ino, int cap) { return capable_wrt_inode_uidgid(ino->i_uid, ino->i_gid, cap); }

int do_inode_permission(struct inode* ino, int mask) {
  if (unlikely(!(ino->i_opflags & IOP_FASTPERM))) {
    if (likely(ino->i_op->permission)) return ino->i_op->permission(ino, mask);
    // No permission operation: never look for one again.
    spin_lock(&ino->i_lock);
    ino->i_opflags |= IOP_FASTPERM;
    spin_unlock(&ino->i_lock);
  }
  return generic_permission(ino, mask);
}

}  // namespace

int generic_permission(struct inode* ino, int mask) {
  int ret = acl_permission_check(ino, mask);
  if (ret != -EACCES) return ret;
  if (S_ISDIR(ino->i_mode)) {
    if (dac_capable(ino, CAP_DAC_OVERRIDE)) return 0;
    if (!(mask & ACC_WRITE) && dac_capable(ino, CAP_DAC_READ_SEARCH)) return 0;
    return -EACCES;
  }
  // Reading and writing may be overridden; executing only a file some execute bit allows.
  if (!(mask & ACC_EXEC) || (ino->i_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
    if (dac_capable(ino, CAP_DAC_OVERRIDE)) return 0;
  }
  mask &= ACC_READ | ACC_WRITE | ACC_EXEC;
  if (mask == ACC_READ && dac_capable(ino, CAP_DAC_READ_SEARCH)) return 0;
  return -EACCES;
}

int __inode_permission(struct inode* ino, int mask) {
  if (unlikely(mask & ACC_WRITE)) {
    if (IS_IMMUTABLE(ino)) return -EPERM;
    // Ids with no mapping cannot be written back.
    if (!uid_valid(ino->i_uid) || !gid_valid(ino->i_gid)) return -EACCES;
  }
  return do_inode_permission(ino, mask);
}

int inode_permission(struct inode* ino, int mask) {
  if (unlikely(mask & ACC_WRITE) && (ino->i_sb->s_flags & MS_RDONLY)) {
    umode_t mode = ino->i_mode;
    // Device nodes, FIFOs and sockets write elsewhere.
    if (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)) return -EROFS;
  }
  return __inode_permission(ino, mask);
}

bool __check_sticky(struct inode* dir, struct inode* ino) {
  kuid_t fsuid = current_fsuid();
  if (uid_eq(ino->i_uid, fsuid) || uid_eq(dir->i_uid, fsuid)) return false;
  return !dac_capable(ino, CAP_FOWNER);
}

// --- Link bodies --------------------------------------------------------------------

const char* vfs_get_link(struct dentry* d, deferred_call* done) {
  if (unlikely(!d_is_symlink(d))) return ERR_PTR<const char>(-EINVAL);
  struct inode* ino = d_inode(d);
  return ino->i_op->get_link(d, ino, done);
}

int readlink_copy(char __user* buf, int buflen, const char* link) {
  if (IS_ERR(link)) return static_cast<int>(PTR_ERR(link));
  size_t len = strlen(link);
  if (len > static_cast<unsigned>(buflen)) len = static_cast<unsigned>(buflen);
  if (copy_to_user(buf, link, len)) return -EFAULT;
  return static_cast<int>(len);
}

int vfs_readlink(struct dentry* d, char __user* buf, int buflen) {
  struct inode* ino = d_inode(d);
  if (unlikely(!(ino->i_opflags & IOP_DEFAULT_READLINK))) {
    if (unlikely(ino->i_op->readlink)) return ino->i_op->readlink(d, buf, buflen);
    if (!d_is_symlink(d)) return -EINVAL;
    spin_lock(&ino->i_lock);
    ino->i_opflags |= IOP_DEFAULT_READLINK;
    spin_unlock(&ino->i_lock);
  }
  deferred_call done;
  clear_deferred_call(&done);
  const char* link = ino->i_link;
  if (!link) {
    link = ino->i_op->get_link(d, ino, &done);
    if (IS_ERR(link)) return static_cast<int>(PTR_ERR(link));
  }
  int res = readlink_copy(buf, buflen, link);
  do_deferred_call(&done);
  return res;
}

// --- Link bodies in the page cache ------------------------------------------------------

namespace {

void page_put_link(void* arg) { put_page(static_cast<page*>(arg)); }

}  // namespace

const char* page_get_link(struct dentry* d, struct inode* ino, deferred_call* done) {
  address_space* mapping = ino->i_mapping;
  page* pg;
  if (!d) {
    // A lock-free walk takes only a page that is already there and filled.
    pg = find_get_page(mapping, 0);
    if (!pg) return ERR_PTR<const char>(-ECHILD);
    if (!PageUptodate(pg)) {
      put_page(pg);
      return ERR_PTR<const char>(-ECHILD);
    }
  } else {
    pg = read_cache_page_gfp(mapping, 0, mapping_gfp_mask(mapping));
    if (IS_ERR(pg)) return ERR_PTR<const char>(PTR_ERR(pg));
  }
  set_deferred_call(done, page_put_link, pg);
  char* text = static_cast<char*>(page_address(pg));
  loff_t end = min<loff_t>(i_size_read(ino), PAGE_SIZE - 1);
  text[end] = '\0';
  return text;
}

int page_symlink(struct inode* ino, const char* symname, int len) {
  address_space* mapping = ino->i_mapping;
  if (len <= 0 || static_cast<unsigned>(len) > PAGE_SIZE) return -ENAMETOOLONG;
  unsigned flags = AOP_FLAG_UNINTERRUPTIBLE | (mapping_gfp_constraint(mapping, __GFP_FS) ? 0 : AOP_FLAG_NOFS);
  page* pg;
  void* fsdata = nullptr;
  // The text without its NUL: the rest of a fresh page is zeroed by the write's start.
  unsigned n = static_cast<unsigned>(len - 1);
  int err = pagecache_write_begin(nullptr, mapping, 0, n, flags, &pg, &fsdata);
  if (err) return err;
  char* kaddr = static_cast<char*>(kmap_atomic(pg));
  memcpy(kaddr, symname, n);
  kaddr[n] = '\0';
  kunmap_atomic(kaddr);
  err = pagecache_write_end(nullptr, mapping, 0, n, n, pg, fsdata);
  if (err < 0) return err;
  mark_inode_dirty(ino);
  return 0;
}

const inode_operations page_symlink_inode_operations = {.get_link = page_get_link};

// --- The walk ------------------------------------------------------------------------

int sysctl_protected_symlinks = 0;

constexpr int MAXSYMLINKS = 40;
constexpr int EMBEDDED_LEVELS = 2;

enum { STEP_FOLLOW = 1, STEP_MORE = 2 };

struct saved_link {
  path link;
  deferred_call done;
  const char* name;  // the rest of the enclosing name, or null for a last component
  unsigned seq;
};

struct walk_state {
  path pos;
  hashed_name last;
  path root;
  struct inode* inode;
  unsigned flags;
  unsigned seq, m_seq;
  int last_type;
  unsigned depth;
  int total_link_count;
  saved_link* stack;
  saved_link internal[EMBEDDED_LEVELS];
  filename* name;
  walk_state* saved;
  struct inode* link_inode;
  unsigned root_seq;
  int dfd;
};

namespace {

void set_walk_state(walk_state* p, int dfd, filename* name) {
  p->stack = p->internal;
  p->dfd = dfd;
  p->name = name;
  p->total_link_count = current->walk ? current->walk->total_link_count : 0;
  p->saved = current->walk;
  current->walk = p;
}

void restore_walk_state(walk_state* p) {
  walk_state* old = p->saved;
  current->walk = old;
  if (old) old->total_link_count = p->total_link_count;
  if (p->stack != p->internal) kfree(p->stack);
}

int __nd_alloc_stack(walk_state* nd) {
  saved_link* p;
  if (nd->flags & LKF_RCU) {
    p = static_cast<saved_link*>(kmalloc_array(MAXSYMLINKS, sizeof(saved_link), GFP_ATOMIC));
    if (unlikely(!p)) return -ECHILD;
  } else {
    p = static_cast<saved_link*>(kmalloc_array(MAXSYMLINKS, sizeof(saved_link), GFP_KERNEL));
    if (unlikely(!p)) return -ENOMEM;
  }
  memcpy(p, nd->internal, sizeof(nd->internal));
  nd->stack = p;
  return 0;
}

// Whether the path, reached by "..", still lies below its mount's root.
bool path_connected(const path* p) {
  vfsmount* m = p->mnt;
  if (m->mnt_sb->s_root == m->mnt_root) return true;  // the whole tree: nothing to escape
  return is_subdir(p->dentry, m->mnt_root);
}

int nd_alloc_stack(walk_state* nd) {
  if (likely(nd->depth != EMBEDDED_LEVELS)) return 0;
  if (likely(nd->stack != nd->internal)) return 0;
  return __nd_alloc_stack(nd);
}

void drop_links(walk_state* nd) {
  int i = static_cast<int>(nd->depth);
  while (i--) {
    saved_link* last = nd->stack + i;
    do_deferred_call(&last->done);
    clear_deferred_call(&last->done);
  }
}

void terminate_walk(walk_state* nd) {
  drop_links(nd);
  if (!(nd->flags & LKF_RCU)) {
    path_put(&nd->pos);
    for (unsigned i = 0; i < nd->depth; i++) path_put(&nd->stack[i].link);
    if (nd->root.mnt && !(nd->flags & LKF_ROOT)) {
      path_put(&nd->root);
      nd->root.mnt = nullptr;
    }
  } else {
    nd->flags &= ~LKF_RCU;
    if (!(nd->flags & LKF_ROOT)) nd->root.mnt = nullptr;
    rcu_read_unlock();
  }
  nd->depth = 0;
}

// A reference on the path, if its pieces are still what the walk saw.
bool legitimize_path(walk_state* nd, path* p, unsigned seq) {
  int res = __legitimize_mnt(p->mnt, nd->m_seq);
  if (unlikely(res)) {
    if (res > 0) p->mnt = nullptr;
    p->dentry = nullptr;
    return false;
  }
  if (unlikely(!lockref_get_not_dead(&p->dentry->d_lockref))) {
    p->dentry = nullptr;
    return false;
  }
  return !read_seqcount_retry(&p->dentry->d_seq, seq);
}

bool legitimize_links(walk_state* nd) {
  for (unsigned i = 0; i < nd->depth; i++) {
    saved_link* last = nd->stack + i;
    if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
      drop_links(nd);
      nd->depth = i + 1;
      return false;
    }
  }
  return true;
}

// Leaves lock-free mode, turning what the walk saw into references (and the child's,
// when given): 0, or -ECHILD when something changed meanwhile.
int unlazy_walk(walk_state* nd, dentry* d, unsigned seq) {
  dentry* parent = nd->pos.dentry;
  BUG_ON(!(nd->flags & LKF_RCU));
  nd->flags &= ~LKF_RCU;
  if (unlikely(!legitimize_links(nd))) goto out2;
  if (unlikely(!legitimize_mnt(nd->pos.mnt, nd->m_seq))) goto out2;
  if (unlikely(!lockref_get_not_dead(&parent->d_lockref))) goto out1;
  if (!d) {
    if (read_seqcount_retry(&parent->d_seq, nd->seq)) goto out;
    BUG_ON(nd->inode != parent->d_inode);
  } else {
    if (!lockref_get_not_dead(&d->d_lockref)) goto out;
    if (read_seqcount_retry(&d->d_seq, seq)) goto drop_dentry;
  }
  // The root is taken last: the others must be held before its sequence is trusted.
  if (nd->root.mnt && !(nd->flags & LKF_ROOT)) {
    if (unlikely(!legitimize_path(nd, &nd->root, nd->root_seq))) {
      rcu_read_unlock();
      if (d) dput(d);
      return -ECHILD;
    }
  }
  rcu_read_unlock();
  return 0;

drop_dentry:
  rcu_read_unlock();
  dput(d);
  goto drop_root_mnt;
out2:
  nd->pos.mnt = nullptr;
out1:
  nd->pos.dentry = nullptr;
out:
  rcu_read_unlock();
drop_root_mnt:
  if (!(nd->flags & LKF_ROOT)) nd->root.mnt = nullptr;
  return -ECHILD;
}

int unlazy_link(walk_state* nd, path* link, unsigned seq) {
  if (unlikely(!legitimize_path(nd, link, seq))) {
    drop_links(nd);
    nd->depth = 0;
    nd->flags &= ~LKF_RCU;
    nd->pos.mnt = nullptr;
    nd->pos.dentry = nullptr;
    if (!(nd->flags & LKF_ROOT)) nd->root.mnt = nullptr;
    rcu_read_unlock();
  } else if (likely(unlazy_walk(nd, nullptr, 0)) == 0) {
    return 0;
  }
  path_put(link);
  return -ECHILD;
}

inline int d_revalidate(dentry* d, unsigned flags) { return d->d_op->d_revalidate(d, flags); }

int complete_walk(walk_state* nd) {
  dentry* d = nd->pos.dentry;
  if (nd->flags & LKF_RCU) {
    if (!(nd->flags & LKF_ROOT)) nd->root.mnt = nullptr;
    if (unlikely(unlazy_walk(nd, nullptr, 0))) return -ECHILD;
  }
  if (likely(!(nd->flags & LKF_JUMPED))) return 0;
  if (likely(!(d->d_flags & DCACHE_OP_WEAK_REVALIDATE))) return 0;
  int status = d->d_op->d_weak_revalidate(d, nd->flags);
  if (status > 0) return 0;
  if (!status) status = -ESTALE;
  return status;
}

void set_root(walk_state* nd) {
  fs_struct* fs = current->fs;
  if (nd->flags & LKF_RCU) {
    unsigned seq;
    do {
      seq = read_seqcount_begin(&fs->seq);
      nd->root = fs->root;
      nd->root_seq = read_seqcount_begin(&nd->root.dentry->d_seq);
    } while (read_seqcount_retry(&fs->seq, seq));
  } else {
    get_fs_root(fs, &nd->root);
  }
}

void path_put_conditional(path* p, walk_state* nd) {
  dput(p->dentry);
  if (p->mnt != nd->pos.mnt) mntput(p->mnt);
}

void path_to_nameidata(const path* p, walk_state* nd) {
  if (!(nd->flags & LKF_RCU)) {
    dput(nd->pos.dentry);
    if (nd->pos.mnt != p->mnt) mntput(nd->pos.mnt);
  }
  nd->pos.mnt = p->mnt;
  nd->pos.dentry = p->dentry;
}

int nd_jump_root(walk_state* nd) {
  if (nd->flags & LKF_RCU) {
    nd->pos = nd->root;
    dentry* d = nd->pos.dentry;
    nd->inode = d->d_inode;
    nd->seq = read_seqcount_begin(&d->d_seq);
    if (unlikely(read_seqcount_retry(&d->d_seq, nd->root_seq))) return -ECHILD;
    nd->flags |= LKF_JUMPED;
    return 0;
  }
  path_put(&nd->pos);
  nd->pos = nd->root;
  path_get(&nd->pos);
  nd->inode = nd->pos.dentry->d_inode;
  nd->flags |= LKF_JUMPED;
  return 0;
}

void put_link(walk_state* nd) {
  saved_link* last = nd->stack + --nd->depth;
  do_deferred_call(&last->done);
  if (!(nd->flags & LKF_RCU)) path_put(&last->link);
}

// "protected_symlinks": may the caller follow this link out of its directory?
int may_follow_link(walk_state* nd) {
  if (likely(!sysctl_protected_symlinks)) return 0;
  const struct inode* link = nd->link_inode;
  if (uid_eq(current_fsuid(), link->i_uid)) return 0;
  const struct inode* parent = nd->inode;
  if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 0;
  if (uid_valid(parent->i_uid) && uid_eq(parent->i_uid, link->i_uid)) return 0;
  if (nd->flags & LKF_RCU) return -ECHILD;
  return -EACCES;
}

const char* get_link(walk_state* nd) {
  saved_link* last = nd->stack + nd->depth - 1;
  dentry* d = last->link.dentry;
  struct inode* ino = nd->link_inode;
  if (!(nd->flags & LKF_RCU)) {
    touch_atime(&last->link);
    cond_resched();
  } else if (__atime_needs_update(&last->link, ino, true)) {
    if (unlikely(unlazy_walk(nd, nullptr, 0))) return ERR_PTR<const char>(-ECHILD);
    touch_atime(&last->link);
  }
  nd->last_type = LAST_BIND;
  const char* res = ino->i_link;
  if (!res) {
    const char* (*fn)(dentry*, struct inode*, deferred_call*) = ino->i_op->get_link;
    if (nd->flags & LKF_RCU) {
      res = fn(nullptr, ino, &last->done);
      if (res == ERR_PTR<const char>(-ECHILD)) {
        if (unlikely(unlazy_walk(nd, nullptr, 0))) return ERR_PTR<const char>(-ECHILD);
        res = fn(d, ino, &last->done);
      }
    } else {
      res = fn(d, ino, &last->done);
    }
    if (IS_ERR_OR_NULL(res)) return res;
  }
  if (*res == '/') {
    if (!nd->root.mnt) set_root(nd);
    if (unlikely(nd_jump_root(nd))) return ERR_PTR<const char>(-ECHILD);
    while (unlikely(*++res == '/')) {
    }
  }
  if (!*res) res = nullptr;
  return res;
}

// --- Mounts on the way ------------------------------------------------------------------

int follow_automount(path* p, walk_state* nd, bool* need_mntput) {
  if (!p->dentry->d_op || !p->dentry->d_op->d_automount) return -EREMOTE;
  // A plain look-up of the point itself (stat, say) does not mount anything.
  if (!(nd->flags & (LKF_PARENT | LKF_DIRECTORY | LKF_OPEN | LKF_CREATE | LKF_AUTOMOUNT)) && p->dentry->d_inode)
    return -EISDIR;
  nd->total_link_count++;
  if (nd->total_link_count >= MAXSYMLINKS) return -ELOOP;
  vfsmount* m = p->dentry->d_op->d_automount(p);
  if (IS_ERR(m)) {
    // Declined while components follow: the point cannot be walked through.
    if (PTR_ERR(m) == -EISDIR && (nd->flags & LKF_PARENT)) return -EREMOTE;
    return static_cast<int>(PTR_ERR(m));
  }
  if (!m) return 0;  // mounted by someone else meanwhile
  if (!*need_mntput) {
    // The mount is about to be dropped from under us.
    mntget(p->mnt);
    *need_mntput = true;
  }
  int err = finish_automount(m, p);
  switch (err) {
    case -EBUSY:
      return 0;
    case 0:
      path_put(p);
      p->mnt = m;
      p->dentry = dentry_get(m->mnt_root);
      return 0;
    default:
      return err;
  }
}

int follow_managed(path* p, walk_state* nd) {
  vfsmount* mnt = p->mnt;
  unsigned managed;
  bool need_mntput = false;
  int ret = 0;
  while (managed = READ_ONCE(p->dentry->d_flags), managed &= DCACHE_MANAGED_DENTRY, unlikely(managed != 0)) {
    if (managed & DCACHE_MANAGE_TRANSIT) {
      BUG_ON(!p->dentry->d_op->d_manage);
      ret = p->dentry->d_op->d_manage(p, false);
      if (ret < 0) break;
    }
    if (managed & DCACHE_MOUNTED) {
      vfsmount* mounted = lookup_mnt(p);
      if (mounted) {
        dput(p->dentry);
        if (need_mntput) mntput(p->mnt);
        p->mnt = mounted;
        p->dentry = dentry_get(mounted->mnt_root);
        need_mntput = true;
        continue;
      }
    }
    if (managed & DCACHE_NEED_AUTOMOUNT) {
      ret = follow_automount(p, nd, &need_mntput);
      if (ret < 0) break;
      continue;
    }
    break;
  }
  if (need_mntput && p->mnt == mnt) mntput(p->mnt);
  if (ret == -EISDIR || !ret) ret = 1;
  if (need_mntput) nd->flags |= LKF_JUMPED;
  if (unlikely(ret < 0)) path_put_conditional(p, nd);
  return ret;
}

int managed_dentry_rcu(const path* p) {
  return (p->dentry->d_flags & DCACHE_MANAGE_TRANSIT) ? p->dentry->d_op->d_manage(p, true) : 0;
}

bool __follow_mount_rcu(walk_state* nd, path* p, struct inode** inode, unsigned* seqp) {
  while (true) {
    switch (managed_dentry_rcu(p)) {
      case -ECHILD:
      default:
        return false;
      case -EISDIR:
        return true;
      case 0:
        break;
    }
    if (!d_mountpoint(p->dentry)) return !(p->dentry->d_flags & DCACHE_NEED_AUTOMOUNT);
    mount* mounted = __lookup_mnt(p->mnt, p->dentry);
    if (!mounted) break;
    p->mnt = &mounted->mnt;
    p->dentry = mounted->mnt.mnt_root;
    nd->flags |= LKF_JUMPED;
    *seqp = read_seqcount_begin(&p->dentry->d_seq);
    *inode = p->dentry->d_inode;
  }
  return !read_seqretry(&mount_lock, nd->m_seq) && !(p->dentry->d_flags & DCACHE_NEED_AUTOMOUNT);
}

}  // namespace

int follow_up(path* p) {
  mount* m = real_mount(p->mnt);
  read_seqlock_excl(&mount_lock);
  mount* parent = m->mnt_parent;
  if (parent == m) {
    read_sequnlock_excl(&mount_lock);
    return 0;
  }
  mntget(&parent->mnt);
  dentry* mountpoint = dentry_get(m->mnt_mountpoint);
  read_sequnlock_excl(&mount_lock);
  dput(p->dentry);
  p->dentry = mountpoint;
  mntput(p->mnt);
  p->mnt = &parent->mnt;
  return 1;
}

int follow_down_one(path* p) {
  vfsmount* mounted = lookup_mnt(p);
  if (!mounted) return 0;
  dput(p->dentry);
  mntput(p->mnt);
  p->mnt = mounted;
  p->dentry = dentry_get(mounted->mnt_root);
  return 1;
}

void follow_mount(path* p) {
  while (d_mountpoint(p->dentry)) {
    vfsmount* mounted = lookup_mnt(p);
    if (!mounted) break;
    dput(p->dentry);
    mntput(p->mnt);
    p->mnt = mounted;
    p->dentry = dentry_get(mounted->mnt_root);
  }
}

int follow_down(path* p) {
  unsigned managed;
  while (managed = READ_ONCE(p->dentry->d_flags), unlikely(managed & DCACHE_MANAGED_DENTRY)) {
    if (managed & DCACHE_MANAGE_TRANSIT) {
      BUG_ON(!p->dentry->d_op->d_manage);
      int ret = p->dentry->d_op->d_manage(p, false);
      if (ret < 0) return ret == -EISDIR ? 0 : ret;
    }
    if (managed & DCACHE_MOUNTED) {
      vfsmount* mounted = lookup_mnt(p);
      if (!mounted) break;
      dput(p->dentry);
      mntput(p->mnt);
      p->mnt = mounted;
      p->dentry = dentry_get(mounted->mnt_root);
      continue;
    }
    // An automount point: stop here.
    break;
  }
  return 0;
}

namespace {

int path_parent_directory(path* p) {
  dentry* old = p->dentry;
  p->dentry = dget_parent(p->dentry);
  dput(old);
  if (unlikely(!path_connected(p))) return -ENOENT;
  return 0;
}

int follow_dotdot(walk_state* nd) {
  while (true) {
    if (nd->pos.dentry == nd->root.dentry && nd->pos.mnt == nd->root.mnt) break;
    if (nd->pos.dentry != nd->pos.mnt->mnt_root) {
      int ret = path_parent_directory(&nd->pos);
      if (ret) return ret;
      break;
    }
    if (!follow_up(&nd->pos)) break;
  }
  follow_mount(&nd->pos);
  nd->inode = nd->pos.dentry->d_inode;
  return 0;
}

int follow_dotdot_rcu(walk_state* nd) {
  struct inode* ino = nd->inode;
  while (true) {
    if (nd->pos.dentry == nd->root.dentry && nd->pos.mnt == nd->root.mnt) break;
    if (nd->pos.dentry != nd->pos.mnt->mnt_root) {
      dentry* old = nd->pos.dentry;
      dentry* parent = old->d_parent;
      ino = parent->d_inode;
      unsigned seq = read_seqcount_begin(&parent->d_seq);
      if (unlikely(read_seqcount_retry(&old->d_seq, nd->seq))) return -ECHILD;
      nd->pos.dentry = parent;
      nd->seq = seq;
      if (unlikely(!path_connected(&nd->pos))) return -ENOENT;
      break;
    }
    mount* m = real_mount(nd->pos.mnt);
    mount* mparent = m->mnt_parent;
    dentry* mountpoint = m->mnt_mountpoint;
    struct inode* inode2 = mountpoint->d_inode;
    unsigned seq = read_seqcount_begin(&mountpoint->d_seq);
    if (unlikely(read_seqretry(&mount_lock, nd->m_seq))) return -ECHILD;
    if (&mparent->mnt == nd->pos.mnt) break;
    nd->pos.dentry = mountpoint;
    nd->pos.mnt = &mparent->mnt;
    ino = inode2;
    nd->seq = seq;
  }
  while (unlikely(d_mountpoint(nd->pos.dentry))) {
    mount* mounted = __lookup_mnt(nd->pos.mnt, nd->pos.dentry);
    if (unlikely(read_seqretry(&mount_lock, nd->m_seq))) return -ECHILD;
    if (!mounted) break;
    nd->pos.mnt = &mounted->mnt;
    nd->pos.dentry = mounted->mnt.mnt_root;
    ino = nd->pos.dentry->d_inode;
    nd->seq = read_seqcount_begin(&nd->pos.dentry->d_seq);
  }
  nd->inode = ino;
  return 0;
}

int handle_dots(walk_state* nd, int type) {
  if (type == LAST_DOTDOT) {
    if (!nd->root.mnt) set_root(nd);
    if (nd->flags & LKF_RCU) return follow_dotdot_rcu(nd);
    return follow_dotdot(nd);
  }
  return 0;
}

// 1 with the entry found in the cache, 0 when it is not there, or an error.
int lookup_fast(walk_state* nd, path* p, struct inode** inodep, unsigned* seqp) {
  vfsmount* mnt = nd->pos.mnt;
  dentry* parent = nd->pos.dentry;
  dentry* d;
  int status = 1;
  if (nd->flags & LKF_RCU) {
    unsigned seq;
    d = __d_lookup_rcu(parent, &nd->last, &seq);
    if (unlikely(!d)) {
      if (unlazy_walk(nd, nullptr, 0)) return -ECHILD;
      return 0;
    }
    // The inode and negativity are read before the entry's sequence is checked, so they
    // belong to the name the walk looked up.
    struct inode* ino = d->d_inode;
    bool negative = d_is_negative(d);
    if (unlikely(read_seqcount_retry(&d->d_seq, seq))) return -ECHILD;
    // The parent must not have moved while we looked into it.
    if (unlikely(__read_seqcount_retry(&parent->d_seq, nd->seq))) return -ECHILD;
    *seqp = seq;
    *inodep = ino;
    if (unlikely(d->d_flags & DCACHE_OP_REVALIDATE)) status = d_revalidate(d, nd->flags);
    if (likely(status > 0)) {
      if (negative) return -ENOENT;
      p->mnt = mnt;
      p->dentry = d;
      if (likely(__follow_mount_rcu(nd, p, inodep, seqp))) return 1;
    }
    if (unlazy_walk(nd, d, seq)) return -ECHILD;
    if (unlikely(status == -ECHILD)) status = d_revalidate(d, nd->flags);
  } else {
    d = __d_lookup(parent, &nd->last);
    if (unlikely(!d)) return 0;
    if (unlikely(d->d_flags & DCACHE_OP_REVALIDATE)) status = d_revalidate(d, nd->flags);
  }
  if (unlikely(status <= 0)) {
    if (!status) d_invalidate(d);
    dput(d);
    return status;
  }
  if (unlikely(d_is_negative(d))) {
    dput(d);
    return -ENOENT;
  }
  p->mnt = mnt;
  p->dentry = d;
  int err = follow_managed(p, nd);
  if (likely(err > 0)) *inodep = d_backing_inode(p->dentry);
  return err;
}

}  // namespace

dentry* lookup_slow(const hashed_name* name, dentry* dir, unsigned flags) {
  struct inode* ino = dir->d_inode;
  inode_lock_shared(ino);
  dentry* d;
  wait_queue_head wq;
  init_waitqueue_head(&wq);
  if (unlikely(IS_DEADDIR(ino))) {
    d = ERR_PTR<dentry>(-ENOENT);
    goto out;
  }
again:
  d = d_alloc_parallel(dir, name, &wq);
  if (IS_ERR(d)) goto out;
  if (unlikely(!d_in_lookup(d))) {
    if ((d->d_flags & DCACHE_OP_REVALIDATE) && !(flags & LKF_NO_REVAL)) {
      int error = d_revalidate(d, flags);
      if (unlikely(error <= 0)) {
        if (!error) {
          d_invalidate(d);
          dput(d);
          goto again;
        }
        dput(d);
        d = ERR_PTR<dentry>(error);
      }
    }
  } else {
    dentry* old = ino->i_op->lookup(ino, d, flags);
    d_lookup_done(d);
    if (unlikely(old)) {
      dput(d);
      d = old;
    }
  }
out:
  inode_unlock_shared(ino);
  return d;
}

namespace {

int may_lookup(walk_state* nd) {
  if (nd->flags & LKF_RCU) {
    int err = __inode_permission(nd->inode, ACC_EXEC | ACC_NOT_BLOCK);
    if (err != -ECHILD) return err;
    if (unlazy_walk(nd, nullptr, 0)) return -ECHILD;
  }
  return __inode_permission(nd->inode, ACC_EXEC);
}

int pick_link(walk_state* nd, path* link, struct inode* ino, unsigned seq) {
  if (unlikely(nd->total_link_count++ >= MAXSYMLINKS)) {
    path_to_nameidata(link, nd);
    return -ELOOP;
  }
  if (!(nd->flags & LKF_RCU)) {
    if (link->mnt == nd->pos.mnt) mntget(link->mnt);
  }
  int error = nd_alloc_stack(nd);
  if (unlikely(error)) {
    if (error == -ECHILD) {
      if (unlikely(unlazy_link(nd, link, seq))) return -ECHILD;
      error = nd_alloc_stack(nd);
    }
    if (error) {
      path_put(link);
      return error;
    }
  }
  saved_link* last = nd->stack + nd->depth++;
  last->link = *link;
  clear_deferred_call(&last->done);
  nd->link_inode = ino;
  last->seq = seq;
  return 1;
}

int step_into(walk_state* nd, path* p, int flags, struct inode* ino, unsigned seq) {
  if (!(flags & STEP_MORE) && nd->depth) put_link(nd);
  if (likely(!d_is_symlink(p->dentry)) || !(flags & STEP_FOLLOW || nd->flags & LKF_FOLLOW)) {
    path_to_nameidata(p, nd);
    nd->inode = ino;
    nd->seq = seq;
    return 0;
  }
  // A link met lock-free must still be the entry the walk found.
  if (nd->flags & LKF_RCU) {
    if (read_seqcount_retry(&p->dentry->d_seq, seq)) return -ECHILD;
  }
  return pick_link(nd, p, ino, seq);
}

int walk_component(walk_state* nd, int flags) {
  if (unlikely(nd->last_type != LAST_NORM)) {
    int err = handle_dots(nd, nd->last_type);
    if (!(flags & STEP_MORE) && nd->depth) put_link(nd);
    return err;
  }
  path p;
  struct inode* ino = nullptr;
  unsigned seq = 0;
  int err = lookup_fast(nd, &p, &ino, &seq);
  if (unlikely(err <= 0)) {
    if (err < 0) return err;
    p.dentry = lookup_slow(&nd->last, nd->pos.dentry, nd->flags);
    if (IS_ERR(p.dentry)) return static_cast<int>(PTR_ERR(p.dentry));
    p.mnt = nd->pos.mnt;
    err = follow_managed(&p, nd);
    if (unlikely(err < 0)) return err;
    if (unlikely(d_is_negative(p.dentry))) {
      path_to_nameidata(&p, nd);
      return -ENOENT;
    }
    seq = 0;
    ino = d_backing_inode(p.dentry);
  }
  return step_into(nd, &p, flags, ino, seq);
}

// The hash and length of the component at name, salted with the parent entry.
u64 hash_name(const void* salt, const char* name) {
  u32 hash = init_name_hash(salt);
  unsigned len = 0;
  unsigned char c = static_cast<unsigned char>(name[0]);
  do {
    len++;
    hash = partial_name_hash(c, hash);
    c = static_cast<unsigned char>(name[len]);
  } while (c && c != '/');
  return hashlen_create(end_name_hash(hash), len);
}

int link_path_walk(const char* name, walk_state* nd) {
  while (*name == '/') name++;
  if (!*name) return 0;
  while (true) {
    int err = may_lookup(nd);
    if (err) return err;
    u64 hash_len = hash_name(nd->pos.dentry, name);
    int type = LAST_NORM;
    if (name[0] == '.') {
      switch (hashlen_len(hash_len)) {
        case 2:
          if (name[1] == '.') {
            type = LAST_DOTDOT;
            nd->flags |= LKF_JUMPED;
          }
          break;
        case 1:
          type = LAST_DOT;
          break;
      }
    }
    if (likely(type == LAST_NORM)) {
      dentry* parent = nd->pos.dentry;
      nd->flags &= ~LKF_JUMPED;
      if (unlikely(parent->d_flags & DCACHE_OP_HASH)) {
        hashed_name this_name;
        this_name.hash_len = hash_len;
        this_name.name = reinterpret_cast<const unsigned char*>(name);
        err = parent->d_op->d_hash(parent, &this_name);
        if (err < 0) return err;
        hash_len = this_name.hash_len;
        name = reinterpret_cast<const char*>(this_name.name);
      }
    }
    nd->last.hash_len = hash_len;
    nd->last.name = reinterpret_cast<const unsigned char*>(name);
    nd->last_type = type;
    name += hashlen_len(hash_len);
    if (!*name) goto OK;
    // A trailing slash (or several) ends this name as well.
    do {
      name++;
    } while (unlikely(*name == '/'));
    if (unlikely(!*name)) {
    OK:
      if (!nd->depth) return 0;
      name = nd->stack[nd->depth - 1].name;
      if (!name) return 0;  // the last component of the caller's name: the caller steps it
      err = walk_component(nd, STEP_FOLLOW);
    } else {
      err = walk_component(nd, STEP_FOLLOW | STEP_MORE);
    }
    if (err < 0) return err;
    if (err) {
      const char* s = get_link(nd);
      if (IS_ERR(s)) return static_cast<int>(PTR_ERR(s));
      err = 0;
      if (unlikely(!s)) {
        put_link(nd);  // jumped
      } else {
        nd->stack[nd->depth - 1].name = name;
        name = s;
        continue;
      }
    }
    if (unlikely(!d_can_lookup(nd->pos.dentry))) {
      if (nd->flags & LKF_RCU) {
        if (unlazy_walk(nd, nullptr, 0)) return -ECHILD;
      }
      return -ENOTDIR;
    }
  }
}

const char* path_init(walk_state* nd, unsigned flags) {
  const char* s = nd->name->name;
  if (!*s) flags &= ~LKF_RCU;
  nd->last_type = LAST_ROOT;
  nd->flags = flags | LKF_JUMPED | LKF_PARENT;
  nd->depth = 0;
  if (flags & LKF_ROOT) {
    dentry* root = nd->root.dentry;
    struct inode* ino = root->d_inode;
    if (*s) {
      if (!d_can_lookup(root)) return ERR_PTR<const char>(-ENOTDIR);
      int retval = __inode_permission(ino, ACC_EXEC);
      if (retval) return ERR_PTR<const char>(retval);
    }
    nd->pos = nd->root;
    nd->inode = ino;
    if (flags & LKF_RCU) {
      rcu_read_lock();
      nd->seq = read_seqcount_begin(&nd->pos.dentry->d_seq);
      nd->root_seq = nd->seq;
      nd->m_seq = read_seqbegin(&mount_lock);
    } else {
      path_get(&nd->pos);
    }
    return s;
  }
  nd->root.mnt = nullptr;
  nd->pos.mnt = nullptr;
  nd->pos.dentry = nullptr;
  nd->m_seq = read_seqbegin(&mount_lock);
  if (*s == '/') {
    if (flags & LKF_RCU) rcu_read_lock();
    set_root(nd);
    if (likely(!nd_jump_root(nd))) return s;
    nd->root.mnt = nullptr;
    rcu_read_unlock();
    return ERR_PTR<const char>(-ECHILD);
  }
  if (nd->dfd == AT_FDCWD) {
    if (flags & LKF_RCU) {
      fs_struct* fs = current->fs;
      unsigned seq;
      rcu_read_lock();
      do {
        seq = read_seqcount_begin(&fs->seq);
        nd->pos = fs->pwd;
        nd->inode = nd->pos.dentry->d_inode;
        nd->seq = read_seqcount_begin(&nd->pos.dentry->d_seq);
      } while (read_seqcount_retry(&fs->seq, seq));
    } else {
      get_fs_pwd(current->fs, &nd->pos);
      nd->inode = nd->pos.dentry->d_inode;
    }
    return s;
  }
  // Relative to a descriptor (O_PATH ones included).
  fd_ref f = __fdget_raw(static_cast<unsigned>(nd->dfd));
  filp* file = f.file();
  if (!file) return ERR_PTR<const char>(-EBADF);
  dentry* d = file->path.dentry;
  if (*s && unlikely(!d_can_lookup(d))) {
    fd_ref_put(f);
    return ERR_PTR<const char>(-ENOTDIR);
  }
  nd->pos = file->path;
  if (flags & LKF_RCU) {
    rcu_read_lock();
    nd->inode = nd->pos.dentry->d_inode;
    nd->seq = read_seqcount_begin(&nd->pos.dentry->d_seq);
  } else {
    path_get(&nd->pos);
    nd->inode = nd->pos.dentry->d_inode;
  }
  fd_ref_put(f);
  return s;
}

const char* trailing_symlink(walk_state* nd) {
  int error = may_follow_link(nd);
  if (unlikely(error)) return ERR_PTR<const char>(error);
  nd->flags |= LKF_PARENT;
  nd->stack[0].name = nullptr;
  const char* s = get_link(nd);
  return s ? s : "";
}

int lookup_last(walk_state* nd) {
  if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len]) nd->flags |= LKF_FOLLOW | LKF_DIRECTORY;
  nd->flags &= ~LKF_PARENT;
  return walk_component(nd, 0);
}

// Walks the name, then its last component with last(), following trailing links until
// last() settles.
template <int (*Last)(walk_state*)>
int walk_to_last(walk_state* nd, const char* s) {
  int err;
  while (!(err = link_path_walk(s, nd)) && (err = Last(nd)) > 0) {
    s = trailing_symlink(nd);
    if (IS_ERR(s)) return static_cast<int>(PTR_ERR(s));
  }
  return err;
}

// Moves the walk's position (and its references) to p.
void hand_over(walk_state* nd, path* p) {
  *p = nd->pos;
  nd->pos.mnt = nullptr;
  nd->pos.dentry = nullptr;
}

int path_lookupat(walk_state* nd, unsigned flags, path* p) {
  const char* s = path_init(nd, flags);
  if (IS_ERR(s)) return static_cast<int>(PTR_ERR(s));
  int err = walk_to_last<lookup_last>(nd, s);
  if (!err) err = complete_walk(nd);
  if (!err && (nd->flags & LKF_DIRECTORY))
    if (!d_can_lookup(nd->pos.dentry)) err = -ENOTDIR;
  if (!err) hand_over(nd, p);
  terminate_walk(nd);
  return err;
}

int path_parentat(walk_state* nd, unsigned flags, path* parent) {
  const char* s = path_init(nd, flags);
  if (IS_ERR(s)) return static_cast<int>(PTR_ERR(s));
  int err = link_path_walk(s, nd);
  if (!err) err = complete_walk(nd);
  if (!err) hand_over(nd, parent);
  terminate_walk(nd);
  return err;
}

int mountpoint_last(walk_state* nd) {
  if (nd->flags & LKF_RCU) {
    if (unlazy_walk(nd, nullptr, 0)) return -ECHILD;
  }
  nd->flags &= ~LKF_PARENT;
  if (unlikely(nd->last_type != LAST_NORM)) {
    int error = handle_dots(nd, nd->last_type);
    if (error) return error;
    path p = {nd->pos.mnt, dentry_get(nd->pos.dentry)};
    return step_into(nd, &p, 0, d_backing_inode(p.dentry), 0);
  }
  dentry* dir = nd->pos.dentry;
  dentry* d = d_lookup(dir, &nd->last);
  if (!d) {
    d = lookup_slow(&nd->last, dir, nd->flags | LKF_NO_REVAL);
    if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  }
  if (d_is_negative(d)) {
    dput(d);
    return -ENOENT;
  }
  path p = {nd->pos.mnt, d};
  return step_into(nd, &p, 0, d_backing_inode(d), 0);
}

int path_mountpoint(walk_state* nd, unsigned flags, path* p) {
  const char* s = path_init(nd, flags);
  if (IS_ERR(s)) return static_cast<int>(PTR_ERR(s));
  int err = walk_to_last<mountpoint_last>(nd, s);
  if (!err) {
    hand_over(nd, p);
    follow_mount(p);
  }
  terminate_walk(nd);
  return err;
}

// The three passes: lock-free, with references after -ECHILD, and revalidating after
// -ESTALE.
template <typename Walk>
int three_passes(walk_state* nd, unsigned flags, Walk&& walk) {
  int retval = walk(flags | LKF_RCU);
  if (unlikely(retval == -ECHILD)) retval = walk(flags);
  if (unlikely(retval == -ESTALE)) retval = walk(flags | LKF_REVAL);
  return retval;
}

}  // namespace

int filename_lookup(int dfd, filename* name, unsigned flags, path* p, path* root) {
  if (IS_ERR(name)) return static_cast<int>(PTR_ERR(name));
  walk_state nd;
  if (unlikely(root)) {
    nd.root = *root;
    flags |= LKF_ROOT;
  }
  set_walk_state(&nd, dfd, name);
  int retval = three_passes(&nd, flags, [&](unsigned f) { return path_lookupat(&nd, f, p); });
  restore_walk_state(&nd);
  putname(name);
  return retval;
}

filename* filename_parentat(int dfd, filename* name, unsigned flags, path* parent, hashed_name* last, int* type) {
  if (IS_ERR(name)) return name;
  walk_state nd;
  set_walk_state(&nd, dfd, name);
  int retval = three_passes(&nd, flags, [&](unsigned f) { return path_parentat(&nd, f, parent); });
  if (likely(!retval)) {
    *last = nd.last;
    *type = nd.last_type;
  } else {
    putname(name);
    name = ERR_PTR<filename>(retval);
  }
  restore_walk_state(&nd);
  return name;
}

int filename_mountpoint(int dfd, filename* name, path* p, unsigned flags) {
  if (IS_ERR(name)) return static_cast<int>(PTR_ERR(name));
  walk_state nd;
  set_walk_state(&nd, dfd, name);
  int error = three_passes(&nd, flags, [&](unsigned f) { return path_mountpoint(&nd, f, p); });
  restore_walk_state(&nd);
  putname(name);
  return error;
}

void nd_jump_link(path* p) {
  walk_state* nd = current->walk;
  path_put(&nd->pos);
  nd->pos = *p;
  nd->inode = nd->pos.dentry->d_inode;
  nd->flags |= LKF_JUMPED;
}

// --- Entry points --------------------------------------------------------------------

int kern_path(const char* name, unsigned flags, path* p) {
  return filename_lookup(AT_FDCWD, getname_kernel(name), flags, p, nullptr);
}

int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, unsigned flags, path* p) {
  path root = {mnt, d};
  // The walk is confined below (mnt, d): ".." and absolute bodies stop there.
  return filename_lookup(AT_FDCWD, getname_kernel(name), flags, p, &root);
}

int user_path_at_empty(int dfd, const char __user* name, unsigned flags, path* p, int* empty) {
  return filename_lookup(dfd, getname_flags(name, flags, empty), flags, p, nullptr);
}

int kern_path_mountpoint(int dfd, const char* name, path* p, unsigned flags) {
  return filename_mountpoint(dfd, getname_kernel(name), p, flags);
}

int user_path_mountpoint_at(int dfd, const char __user* name, unsigned flags, path* p) {
  return filename_mountpoint(dfd, getname(name), p, flags);
}

dentry* lookup_dcache(const hashed_name* name, dentry* dir, unsigned flags) {
  dentry* d = d_lookup(dir, name);
  if (d && (d->d_flags & DCACHE_OP_REVALIDATE)) {
    int error = d_revalidate(d, flags);
    if (unlikely(error <= 0)) {
      if (!error) d_invalidate(d);
      dput(d);
      return error ? ERR_PTR<dentry>(error) : nullptr;
    }
  }
  return d;
}

dentry* __lookup_hash(const hashed_name* name, dentry* base, unsigned flags) {
  dentry* d = lookup_dcache(name, base, flags);
  if (d) return d;
  d = d_alloc(base, name);
  if (unlikely(!d)) return ERR_PTR<dentry>(-ENOMEM);
  struct inode* dir = base->d_inode;
  if (unlikely(IS_DEADDIR(dir))) {
    dput(d);
    return ERR_PTR<dentry>(-ENOENT);
  }
  dentry* old = dir->i_op->lookup(dir, d, flags);
  if (unlikely(old)) {
    dput(d);
    d = old;
  }
  return d;
}

namespace {

int lookup_one_len_common(const char* name, dentry* base, int len, hashed_name* this_name) {
  this_name->name = reinterpret_cast<const unsigned char*>(name);
  this_name->len = static_cast<u32>(len);
  this_name->hash = full_name_hash(base, name, static_cast<unsigned>(len));
  if (!len) return -EACCES;
  if (unlikely(name[0] == '.')) {
    if (len < 2 || (len == 2 && name[1] == '.')) return -EACCES;
  }
  for (int i = 0; i < len; i++) {
    if (name[i] == '/' || name[i] == '\0') return -EACCES;
  }
  if (base->d_flags & DCACHE_OP_HASH) {
    int err = base->d_op->d_hash(base, this_name);
    if (err < 0) return err;
  }
  return __inode_permission(base->d_inode, ACC_EXEC);
}

}  // namespace

dentry* lookup_one_len(const char* name, dentry* base, int len) {
  WARN_ON_ONCE(!rwsem_is_locked(&base->d_inode->i_rwsem));
  hashed_name this_name;
  int err = lookup_one_len_common(name, base, len, &this_name);
  if (err) return ERR_PTR<dentry>(err);
  return __lookup_hash(&this_name, base, 0);
}

dentry* lookup_one_len_unlocked(const char* name, dentry* base, int len) {
  hashed_name this_name;
  int err = lookup_one_len_common(name, base, len, &this_name);
  if (err) return ERR_PTR<dentry>(err);
  dentry* ret = lookup_dcache(&this_name, base, 0);
  if (!ret) ret = lookup_slow(&this_name, base, 0);
  return ret;
}

dentry* kern_path_locked(const char* name, path* p) {
  hashed_name last;
  int type;
  filename* fname = filename_parentat(AT_FDCWD, getname_kernel(name), 0, p, &last, &type);
  if (IS_ERR(fname)) return ERR_PTR<dentry>(PTR_ERR(fname));
  dentry* d;
  if (unlikely(type != LAST_NORM)) {
    path_put(p);
    putname(fname);
    return ERR_PTR<dentry>(-EINVAL);
  }
  inode_lock(p->dentry->d_inode);
  d = __lookup_hash(&last, p->dentry, 0);
  if (IS_ERR(d)) {
    inode_unlock(p->dentry->d_inode);
    path_put(p);
  }
  putname(fname);
  return d;
}

int path_pts(path* p) {
  // The multiplexer node's directory, then "pts" beside it, from the cache only.
  int ret = path_parent_directory(p);
  if (ret) return ret;
  dentry* parent = p->dentry;
  hashed_name this_name = QSTR_INIT("pts", 3);
  dentry* child = d_hash_and_lookup(parent, &this_name);
  if (!child) return -ENOENT;
  p->dentry = child;
  dput(parent);
  follow_mount(p);
  return 0;
}

// --- Opening by name ------------------------------------------------------------------

bool may_open_dev(const path* p) {
  return !(p->mnt->mnt_flags & MNT_NODEV) && !(p->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

int may_open(const path* p, int acc_mode, int flag) {
  dentry* d = p->dentry;
  struct inode* ino = d->d_inode;
  if (!ino) return -ENOENT;
  switch (ino->i_mode & S_IFMT) {
    case S_IFLNK:
      return -ELOOP;
    case S_IFDIR:
      if (acc_mode & ACC_WRITE) return -EISDIR;
      break;
    case S_IFBLK:
    case S_IFCHR:
      if (!may_open_dev(p)) return -EACCES;
      [[fallthrough]];
    case S_IFIFO:
    case S_IFSOCK:
      flag &= ~static_cast<int>(O_TRUNC);
      break;
  }
  int error = inode_permission(ino, acc_mode | ACC_OPEN);
  if (error) return error;
  // An append-only file is written only at its end and never truncated.
  if (IS_APPEND(ino)) {
    if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND)) return -EPERM;
    if (flag & O_TRUNC) return -EPERM;
  }
  if ((flag & O_NOATIME) && !inode_owner_or_capable(ino)) return -EPERM;
  return 0;
}

namespace {

int handle_truncate(filp* f) {
  const path* p = &f->path;
  struct inode* ino = p->dentry->d_inode;
  int error = get_write_access(ino);
  if (error) return error;
  // Mandatory locks held by others (none can be taken yet) would refuse it here.
  error = do_truncate(p->dentry, 0, CHG_MTIME | CHG_CTIME | CHG_OPEN, f);
  put_write_access(ino);
  return error;
}

int open_to_namei_flags(int flag) {
  if ((flag & O_ACCMODE) == 3) flag--;
  return flag;
}

int may_o_create(const path* dir, dentry* d, umode_t mode) {
  if (dir->dentry->d_sb->s_flags & MS_RDONLY) return -EROFS;
  (void)d;
  (void)mode;
  return __inode_permission(dir->dentry->d_inode, ACC_WRITE | ACC_EXEC);
}

// The file system looks up, creates and opens in one call.
int atomic_open(walk_state* nd, dentry* d, path* p, filp* f, const open_flags* op, int* opened) {
  struct inode* dir = nd->pos.dentry->d_inode;
  unsigned open_flag = static_cast<unsigned>(open_to_namei_flags(op->open_flag));
  umode_t mode = op->mode;
  int error;
  int acc_mode;
  dentry* const DENTRY_NOT_SET = reinterpret_cast<dentry*>(-1l);
  bool excl;
  if (unlikely(IS_DEADDIR(dir))) {
    error = -ENOENT;
    goto out;
  }
  excl = (open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT);
  if (excl) open_flag &= ~O_TRUNC;
  if (nd->flags & LKF_DIRECTORY) open_flag |= O_DIRECTORY;
  f->path.dentry = DENTRY_NOT_SET;
  f->path.mnt = nd->pos.mnt;
  error = dir->i_op->atomic_open(dir, d, f, open_flag, mode, opened);
  d_lookup_done(d);
  if (!error) {
    if (WARN_ON(f->path.dentry == DENTRY_NOT_SET)) {
      error = -EIO;
      goto out;
    }
    acc_mode = op->acc_mode;
    if (*opened & FILE_CREATED) {
      WARN_ON(!(open_flag & O_CREAT));
      fsnotify_create(dir, d);
      acc_mode = 0;
    }
    error = may_open(&f->path, acc_mode, static_cast<int>(open_flag));
    if (WARN_ON(error > 0)) error = -EINVAL;
    goto out;
  }
  if (error == 1) {
    // Not opened: here is the entry to go on with.
    if (WARN_ON(f->path.dentry == DENTRY_NOT_SET)) {
      error = -EIO;
      goto out;
    }
    if (f->path.dentry) {
      dput(d);
      d = f->path.dentry;
    }
    if (*opened & FILE_CREATED) fsnotify_create(dir, d);
    if (unlikely(d_is_negative(d))) {
      error = -ENOENT;
      goto out;
    }
    p->dentry = d;
    p->mnt = nd->pos.mnt;
    return 1;
  }
out:
  dput(d);
  return error;
}

// Finds the last component under the locked parent, creating it when asked: an error,
// 0 when the file system opened the file, or 1 with the entry in *p.
int lookup_open(walk_state* nd, path* p, filp* f, const open_flags* op, bool got_write, int* opened) {
  dentry* dir = nd->pos.dentry;
  struct inode* dir_inode = dir->d_inode;
  int open_flag = op->open_flag;
  dentry* d;
  int error, create_error = 0;
  umode_t mode = op->mode;
  wait_queue_head wq;
  init_waitqueue_head(&wq);
  if (unlikely(IS_DEADDIR(dir_inode))) return -ENOENT;
  *opened &= ~FILE_CREATED;
  d = d_lookup(dir, &nd->last);
  while (true) {
    if (!d) {
      d = d_alloc_parallel(dir, &nd->last, &wq);
      if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
    }
    if (d_in_lookup(d)) break;
    if (!(d->d_flags & DCACHE_OP_REVALIDATE)) break;
    error = d_revalidate(d, nd->flags);
    if (likely(error > 0)) break;
    if (error) goto out_dput;
    d_invalidate(d);
    dput(d);
    d = nullptr;
  }
  if (d->d_inode) goto out_no_open;  // cached positive: opened later
  {
    bool ask_fs = true;  // whether an atomic open may be asked
    if (open_flag & O_CREAT) {
      if (!(dir->d_sb->s_flags & MS_POSIXACL)) mode &= static_cast<umode_t>(~current_umask());
      if (likely(got_write)) {
        create_error = may_o_create(&nd->pos, d, mode);
        if (create_error && (open_flag & O_EXCL)) ask_fs = false;
      } else {
        create_error = -EROFS;
        if (open_flag & (O_EXCL | O_TRUNC)) ask_fs = false;
      }
      if (create_error) open_flag &= ~static_cast<int>(O_CREAT);
    } else if ((open_flag & (O_TRUNC | O_WRONLY | O_RDWR)) && !got_write) {
      ask_fs = false;
    }
    if (dir_inode->i_op->atomic_open && ask_fs) {
      open_flags local = *op;
      local.open_flag = open_flag;
      local.mode = mode;
      error = atomic_open(nd, d, p, f, &local, opened);
      if (unlikely(error == -ENOENT) && create_error) error = create_error;
      return error;
    }
  }
  if (d_in_lookup(d)) {
    dentry* res = dir_inode->i_op->lookup(dir_inode, d, static_cast<unsigned>(nd->flags));
    d_lookup_done(d);
    if (unlikely(res)) {
      if (IS_ERR(res)) {
        error = static_cast<int>(PTR_ERR(res));
        goto out_dput;
      }
      dput(d);
      d = res;
    }
  }
  if (!d->d_inode && (open_flag & O_CREAT)) {
    *opened |= FILE_CREATED;
    if (!dir_inode->i_op->create) {
      error = -EACCES;
      goto out_dput;
    }
    error = dir_inode->i_op->create(dir_inode, d, mode, open_flag & O_EXCL);
    if (error) goto out_dput;
    fsnotify_create(dir_inode, d);
  }
  if (unlikely(create_error) && !d->d_inode) {
    error = create_error;
    goto out_dput;
  }
out_no_open:
  p->dentry = d;
  p->mnt = nd->pos.mnt;
  return 1;
out_dput:
  dput(d);
  return error;
}

int do_last(walk_state* nd, filp* f, const open_flags* op, int* opened) {
  dentry* dir = nd->pos.dentry;
  int open_flag = op->open_flag;
  bool will_truncate = (open_flag & O_TRUNC) != 0;
  bool got_write = false;
  int acc_mode = op->acc_mode;
  unsigned seq = 0;
  struct inode* ino = nullptr;
  path p;
  int error;
  nd->flags &= ~LKF_PARENT;
  nd->flags |= static_cast<unsigned>(op->intent);
  if (nd->last_type != LAST_NORM) {
    error = handle_dots(nd, nd->last_type);
    if (unlikely(error)) return error;
    goto finish_open;
  }
  if (!(open_flag & O_CREAT)) {
    if (nd->last.name[nd->last.len]) nd->flags |= LKF_FOLLOW | LKF_DIRECTORY;
    error = lookup_fast(nd, &p, &ino, &seq);
    if (likely(error > 0)) goto finish_lookup;
    if (error < 0) return error;
    BUG_ON(nd->inode != dir->d_inode);
    BUG_ON(nd->flags & LKF_RCU);
  } else {
    error = complete_walk(nd);
    if (error) return error;
    // A trailing slash: only a directory could be meant, and one is never created so.
    if (unlikely(nd->last.name[nd->last.len])) return -EISDIR;
  }
  if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
    error = mnt_want_write(nd->pos.mnt);
    if (!error) got_write = true;
  }
  if (open_flag & O_CREAT) inode_lock(dir->d_inode);
  else inode_lock_shared(dir->d_inode);
  error = lookup_open(nd, &p, f, op, got_write, opened);
  if (open_flag & O_CREAT) inode_unlock(dir->d_inode);
  else inode_unlock_shared(dir->d_inode);
  if (error <= 0) {
    if (error) goto out;
    if ((*opened & FILE_CREATED) || !S_ISREG(file_inode(f)->i_mode)) will_truncate = false;
    goto opened;
  }
  if (*opened & FILE_CREATED) {
    // Made by this open: nothing to truncate and no check against its creation mode.
    open_flag &= ~static_cast<int>(O_TRUNC);
    will_truncate = false;
    acc_mode = 0;
    path_to_nameidata(&p, nd);
    goto finish_open_created;
  }
  if (got_write) {
    mnt_drop_write(nd->pos.mnt);
    got_write = false;
  }
  error = follow_managed(&p, nd);
  if (unlikely(error < 0)) return error;
  if (unlikely(d_is_negative(p.dentry))) {
    path_to_nameidata(&p, nd);
    return -ENOENT;
  }
  seq = 0;
  ino = d_backing_inode(p.dentry);
  if (unlikely((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT))) {
    path_to_nameidata(&p, nd);
    return -EEXIST;
  }
finish_lookup:
  error = step_into(nd, &p, 0, ino, seq);
  if (unlikely(error)) return error;
finish_open:
  error = complete_walk(nd);
  if (error) return error;
  error = -EISDIR;
  if ((open_flag & O_CREAT) && d_is_dir(nd->pos.dentry)) goto out;
  error = -ENOTDIR;
  if ((nd->flags & LKF_DIRECTORY) && !d_can_lookup(nd->pos.dentry)) goto out;
  if (!d_is_reg(nd->pos.dentry)) will_truncate = false;
  if (will_truncate) {
    error = mnt_want_write(nd->pos.mnt);
    if (error) goto out;
    got_write = true;
  }
finish_open_created:
  error = may_open(&nd->pos, acc_mode, open_flag);
  if (error) goto out;
  BUG_ON(*opened & FILE_OPENED);
  error = vfs_open(&nd->pos, f, f->opener_cred);
  if (error) goto out;
  *opened |= FILE_OPENED;
opened:
  error = open_check_o_direct(f);
  if (!error && will_truncate) error = handle_truncate(f);
out:
  if (unlikely(error > 0)) {
    WARN_ON(1);
    error = -EINVAL;
  }
  if (got_write) mnt_drop_write(nd->pos.mnt);
  return error;
}

int do_tmpfile(walk_state* nd, unsigned flags, const open_flags* op, filp* f, int* opened) {
  path p;
  int error = path_lookupat(nd, flags | LKF_DIRECTORY, &p);
  if (unlikely(error)) return error;
  error = mnt_want_write(p.mnt);
  if (unlikely(error)) goto out;
  {
    dentry* dir = p.dentry;
    error = may_o_create(&p, nullptr, op->mode);
    if (error) goto out2;
    struct inode* dir_inode = dir->d_inode;
    if (!dir_inode->i_op->tmpfile) {
      error = -EOPNOTSUPP;
      goto out2;
    }
    hashed_name name = QSTR_INIT("/", 1);
    dentry* child = d_alloc(dir, &name);
    if (unlikely(!child)) {
      error = -ENOMEM;
      goto out2;
    }
    dput(p.dentry);
    p.dentry = child;
    error = dir_inode->i_op->tmpfile(dir_inode, child, op->mode);
    if (error) goto out2;
    error = may_open(&p, 0, op->open_flag);
    if (error) goto out2;
    f->path.mnt = p.mnt;
    error = finish_open(f, child, nullptr, opened);
    if (error) goto out2;
    error = open_check_o_direct(f);
    if (error) {
      fput(f);
    } else if (!(op->open_flag & O_EXCL)) {
      struct inode* ino = file_inode(f);
      spin_lock(&ino->i_lock);
      ino->i_state |= I_LINKABLE;
      spin_unlock(&ino->i_lock);
    }
  }
out2:
  mnt_drop_write(p.mnt);
out:
  path_put(&p);
  return error;
}

int do_o_path(walk_state* nd, unsigned flags, filp* f) {
  path p;
  int error = path_lookupat(nd, flags, &p);
  if (!error) {
    error = vfs_open(&p, f, f->opener_cred);
    path_put(&p);
  }
  return error;
}

filp* path_openat(walk_state* nd, const open_flags* op, unsigned flags) {
  int opened = 0;
  int error;
  filp* f = get_empty_filp();
  if (IS_ERR(f)) return f;
  f->open_flags = static_cast<unsigned>(op->open_flag);
  if (unlikely(f->open_flags & __O_TMPFILE)) {
    error = do_tmpfile(nd, flags, op, f, &opened);
    goto out2;
  }
  if (unlikely(f->open_flags & O_PATH)) {
    error = do_o_path(nd, flags, f);
    if (!error) opened |= FILE_OPENED;
    goto out2;
  }
  {
    const char* s = path_init(nd, flags);
    if (IS_ERR(s)) {
      put_filp(f);
      return ERR_PTR<filp>(PTR_ERR(s));
    }
    while (!(error = link_path_walk(s, nd)) && (error = do_last(nd, f, op, &opened)) > 0) {
      nd->flags &= ~(LKF_OPEN | LKF_CREATE | LKF_EXCL);
      s = trailing_symlink(nd);
      if (IS_ERR(s)) {
        error = static_cast<int>(PTR_ERR(s));
        break;
      }
    }
    terminate_walk(nd);
  }
out2:
  if (!(opened & FILE_OPENED)) {
    BUG_ON(!error);
    put_filp(f);
  }
  if (unlikely(error)) {
    if (error == -EOPENSTALE) error = (flags & LKF_RCU) ? -ECHILD : -ESTALE;
    return ERR_PTR<filp>(error);
  }
  return f;
}

}  // namespace

filp* do_filp_open(int dfd, filename* pathname, const open_flags* op) {
  walk_state nd;
  unsigned flags = static_cast<unsigned>(op->lookup_flags);
  set_walk_state(&nd, dfd, pathname);
  filp* f = path_openat(&nd, op, flags | LKF_RCU);
  if (unlikely(f == ERR_PTR<filp>(-ECHILD))) f = path_openat(&nd, op, flags);
  if (unlikely(f == ERR_PTR<filp>(-ESTALE))) f = path_openat(&nd, op, flags | LKF_REVAL);
  restore_walk_state(&nd);
  return f;
}

filp* do_file_open_root(dentry* d, vfsmount* mnt, const char* name, const open_flags* op) {
  unsigned flags = static_cast<unsigned>(op->lookup_flags) | LKF_ROOT;
  if (d_is_symlink(d) && (op->intent & LKF_OPEN)) return ERR_PTR<filp>(-ELOOP);
  filename* fname = getname_kernel(name);
  if (IS_ERR(fname)) return ERR_PTR<filp>(PTR_ERR(fname));
  walk_state nd;
  set_walk_state(&nd, -1, fname);
  nd.root.mnt = mnt;
  nd.root.dentry = d;
  filp* f = path_openat(&nd, op, flags | LKF_RCU);
  if (unlikely(f == ERR_PTR<filp>(-ECHILD))) f = path_openat(&nd, op, flags);
  if (unlikely(f == ERR_PTR<filp>(-ESTALE))) f = path_openat(&nd, op, flags | LKF_REVAL);
  restore_walk_state(&nd);
  putname(fname);
  return f;
}

dentry* filename_create(int dfd, filename* name, path* p, unsigned lookup_flags) {
  hashed_name last;
  int type;
  bool is_dir = (lookup_flags & LKF_DIRECTORY);
  unsigned reval = lookup_flags & LKF_REVAL;
  name = filename_parentat(dfd, name, reval, p, &last, &type);
  if (IS_ERR(name)) return ERR_PTR<dentry>(PTR_ERR(name));
  dentry* d = ERR_PTR<dentry>(-EEXIST);
  int err2, error;
  if (unlikely(type != LAST_NORM)) goto out;
  err2 = mnt_want_write(p->mnt);
  lookup_flags = LKF_CREATE | LKF_EXCL | reval;
  inode_lock(p->dentry->d_inode);
  d = __lookup_hash(&last, p->dentry, lookup_flags);
  if (IS_ERR(d)) goto unlock;
  error = -EEXIST;
  if (d_is_positive(d)) goto fail;
  // A trailing slash names a directory: only mkdir may make one so.
  if (unlikely(!is_dir && last.name[last.len])) {
    error = -ENOENT;
    goto fail;
  }
  if (unlikely(err2)) {
    error = err2;
    goto fail;
  }
  putname(name);
  return d;
fail:
  dput(d);
  d = ERR_PTR<dentry>(error);
unlock:
  inode_unlock(p->dentry->d_inode);
  if (!err2) mnt_drop_write(p->mnt);
out:
  path_put(p);
  putname(name);
  return d;
}

dentry* kern_path_create(int dfd, const char* name, path* p, unsigned lookup_flags) {
  return filename_create(dfd, getname_kernel(name), p, lookup_flags);
}

dentry* user_path_create(int dfd, const char __user* name, path* p, unsigned lookup_flags) {
  return filename_create(dfd, getname(name), p, lookup_flags);
}

void done_path_create(path* p, dentry* d) {
  dput(d);
  inode_unlock(p->dentry->d_inode);
  mnt_drop_write(p->mnt);
  path_put(p);
}

}  // namespace krevo

// --- Adding and removing names -------------------------------------------------------------

namespace krevo {

int sysctl_protected_hardlinks = 0;

namespace {

bool is_local_mountpoint(struct dentry* d) { return d_mountpoint(d) && __is_local_mountpoint(d); }

// What every routine that adds a name checks first.
int may_create(struct inode* dir, struct dentry* child) {
  if (d_really_is_positive(child)) return -EEXIST;
  if (IS_DEADDIR(dir)) return -ENOENT;
  if (!uid_valid(current_fsuid()) || !gid_valid(current_fsgid())) return -EOVERFLOW;
  return inode_permission(dir, ACC_WRITE | ACC_EXEC);
}

// Whether the victim may be removed from (or renamed out of) dir.
int may_delete(struct inode* dir, struct dentry* victim, bool isdir) {
  struct inode* ino = d_backing_inode(victim);
  if (d_is_negative(victim)) return -ENOENT;
  BUG_ON(!ino);
  BUG_ON(victim->d_parent->d_inode != dir);
  int error = inode_permission(dir, ACC_WRITE | ACC_EXEC);
  if (error) return error;
  if (IS_APPEND(dir)) return -EPERM;
  if (check_sticky(dir, ino) || IS_APPEND(ino) || IS_IMMUTABLE(ino) || IS_SWAPFILE(ino) ||
      !uid_valid(ino->i_uid) || !gid_valid(ino->i_gid))
    return -EPERM;
  if (isdir) {
    if (!d_is_dir(victim)) return -ENOTDIR;
    if (IS_ROOT(victim)) return -EBUSY;
  } else if (d_is_dir(victim)) {
    return -EISDIR;
  }
  if (IS_DEADDIR(dir)) return -ENOENT;
  if (victim->d_flags & DCACHE_NFSFS_RENAMED) return -EBUSY;
  return 0;
}

// The inode of a name at its limit of links (0: no limit).
bool at_link_limit(const struct inode* ino) {
  unsigned max = ino->i_sb->s_max_links;
  return max && ino->i_nlink >= max;
}

}  // namespace

int vfs_create(struct inode* dir, struct dentry* d, umode_t mode, bool excl) {
  int error = may_create(dir, d);
  if (error) return error;
  if (!dir->i_op->create) return -EACCES;  // should not happen: no place to put it
  mode = static_cast<umode_t>((mode & S_IALLUGO) | S_IFREG);
  error = dir->i_op->create(dir, d, mode, excl);
  if (!error) fsnotify_create(dir, d);
  return error;
}

int vfs_mkdir(struct inode* dir, struct dentry* d, umode_t mode) {
  int error = may_create(dir, d);
  if (error) return error;
  if (!dir->i_op->mkdir) return -EPERM;
  if (at_link_limit(dir)) return -EMLINK;
  mode = static_cast<umode_t>(mode & (S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX));
  error = dir->i_op->mkdir(dir, d, mode);
  if (!error) fsnotify_create(dir, d);
  return error;
}

int vfs_mknod(struct inode* dir, struct dentry* d, umode_t mode, dev_t dev) {
  int error = may_create(dir, d);
  if (error) return error;
  if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD)) return -EPERM;
  if (!dir->i_op->mknod) return -EPERM;
  error = dir->i_op->mknod(dir, d, mode, dev);
  if (!error) fsnotify_create(dir, d);
  return error;
}

int vfs_symlink(struct inode* dir, struct dentry* d, const char* body) {
  int error = may_create(dir, d);
  if (error) return error;
  if (!dir->i_op->symlink) return -EPERM;
  error = dir->i_op->symlink(dir, d, body);
  if (!error) fsnotify_create(dir, d);
  return error;
}

int vfs_whiteout(struct inode* dir, struct dentry* d) {
  int error = may_create(dir, d);
  if (error) return error;
  if (!dir->i_op->mknod) return -EPERM;
  return dir->i_op->mknod(dir, d, S_IFCHR, 0);
}

int vfs_link(struct dentry* old, struct inode* dir, struct dentry* d, struct inode** delegated) {
  struct inode* ino = old->d_inode;
  if (!ino) return -ENOENT;
  int error = may_create(dir, d);
  if (error) return error;
  if (dir->i_sb != ino->i_sb) return -EXDEV;
  if (IS_APPEND(ino) || IS_IMMUTABLE(ino)) return -EPERM;
  if (!uid_valid(ino->i_uid) || !gid_valid(ino->i_gid)) return -EPERM;
  if (!dir->i_op->link) return -EPERM;
  if (S_ISDIR(ino->i_mode)) return -EPERM;
  (void)delegated;  // no delegations are handed out, so none is broken
  inode_lock(ino);
  if (ino->i_nlink == 0 && !(ino->i_state & I_LINKABLE)) error = -ENOENT;
  else if (at_link_limit(ino)) error = -EMLINK;
  else error = dir->i_op->link(old, dir, d);
  if (!error && (ino->i_state & I_LINKABLE)) {
    SpinLockGuard g(ino->i_lock);
    ino->i_state &= ~I_LINKABLE;
  }
  inode_unlock(ino);
  if (!error) fsnotify_create(dir, d);
  return error;
}

int vfs_unlink(struct inode* dir, struct dentry* d, struct inode** delegated) {
  struct inode* target = d->d_inode;
  int error = may_delete(dir, d, false);
  if (error) return error;
  if (!dir->i_op->unlink) return -EPERM;
  (void)delegated;
  inode_lock(target);
  if (is_local_mountpoint(d)) {
    error = -EBUSY;
  } else {
    error = dir->i_op->unlink(dir, d);
    if (!error) {
      dont_mount(d);
      detach_mounts(d);
    }
  }
  inode_unlock(target);
  // The removal event goes out with the entry's deletion from the cache.
  if (!error && !(d->d_flags & DCACHE_NFSFS_RENAMED)) d_delete(d);
  return error;
}

int vfs_rmdir(struct inode* dir, struct dentry* d) {
  int error = may_delete(dir, d, true);
  if (error) return error;
  if (!dir->i_op->rmdir) return -EPERM;
  dentry_get(d);
  inode_lock(d->d_inode);
  if (is_local_mountpoint(d)) {
    error = -EBUSY;
  } else {
    shrink_dcache_parent(d);
    error = dir->i_op->rmdir(dir, d);
    if (!error) {
      d->d_inode->i_flags |= S_DEAD;
      dont_mount(d);
      detach_mounts(d);
    }
  }
  inode_unlock(d->d_inode);
  dput(d);
  if (!error) d_delete(d);
  return error;
}

int vfs_rename(struct inode* old_dir, struct dentry* old, struct inode* new_dir, struct dentry* d,
               struct inode** delegated, unsigned flags) {
  struct inode* source = old->d_inode;
  struct inode* target = d->d_inode;
  bool is_dir = d_is_dir(old);
  bool new_is_dir = false;
  unsigned max_links = new_dir->i_sb->s_max_links;
  if (source == target) return 0;
  int error = may_delete(old_dir, old, is_dir);
  if (error) return error;
  if (!target) {
    error = may_create(new_dir, d);
  } else {
    new_is_dir = d_is_dir(d);
    error = may_delete(new_dir, d, (flags & RENAME_EXCHANGE) ? new_is_dir : is_dir);
  }
  if (error) return error;
  if (!old_dir->i_op->rename) return -EPERM;
  // Moving a directory to another parent rewrites its "..".
  if (new_dir != old_dir) {
    if (is_dir) {
      error = inode_permission(source, ACC_WRITE);
      if (error) return error;
    }
    if ((flags & RENAME_EXCHANGE) && new_is_dir) {
      error = inode_permission(target, ACC_WRITE);
      if (error) return error;
    }
  }
  (void)delegated;  // no delegations are handed out, so none is broken
  dentry_get(d);
  if (!is_dir || (flags & RENAME_EXCHANGE)) lock_two_nondirectories(source, target);
  else if (target) inode_lock(target);

  error = -EBUSY;
  if (is_local_mountpoint(old) || is_local_mountpoint(d)) goto out;
  if (max_links && new_dir != old_dir) {
    error = -EMLINK;
    if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links) goto out;
    if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links) goto out;
  }
  if (is_dir && !(flags & RENAME_EXCHANGE) && target) shrink_dcache_parent(d);
  error = old_dir->i_op->rename(old_dir, old, new_dir, d, flags);
  if (error) goto out;
  if (!(flags & RENAME_EXCHANGE) && target) {
    if (is_dir) target->i_flags |= S_DEAD;
    dont_mount(d);
    detach_mounts(d);
  }
  if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
    if (!(flags & RENAME_EXCHANGE)) d_move(old, d);
    else d_exchange(old, d);
  }
out:
  if (!is_dir || (flags & RENAME_EXCHANGE)) unlock_two_nondirectories(source, target);
  else if (target) inode_unlock(target);
  dput(d);
  return error;
}

struct dentry* lock_rename(struct dentry* p1, struct dentry* p2) {
  if (p1 == p2) {
    inode_lock(p1->d_inode);
    return nullptr;
  }
  mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
  if (struct dentry* p = d_ancestor(p2, p1)) {
    inode_lock(p2->d_inode);
    inode_lock(p1->d_inode);
    return p;
  }
  if (struct dentry* p = d_ancestor(p1, p2)) {
    inode_lock(p1->d_inode);
    inode_lock(p2->d_inode);
    return p;
  }
  inode_lock(p1->d_inode);
  inode_lock(p2->d_inode);
  return nullptr;
}

void unlock_rename(struct dentry* p1, struct dentry* p2) {
  inode_unlock(p1->d_inode);
  if (p1 != p2) {
    inode_unlock(p2->d_inode);
    mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
  }
}

// --- The calls ------------------------------------------------------------------------------

namespace {

// The kernel number of a device given in the 32-bit user encoding.
constexpr dev_t decode_user_dev(unsigned dev) { return new_decode_dev(dev); }

// Makes a locked negative entry for the new name and runs fn (long (const path* parent,
// dentry*)) on it, walking once more with revalidation after -ESTALE.
template <typename Fn>
long on_new_name(int dfd, const char __user* name, unsigned lookup_flags, Fn&& fn) {
  for (;;) {
    path p;
    struct dentry* d = user_path_create(dfd, name, &p, lookup_flags);
    if (IS_ERR(d)) return PTR_ERR(d);
    long error = fn(static_cast<const path*>(&p), d);
    done_path_create(&p, d);
    if (!retry_estale(error, lookup_flags)) return error;
    lookup_flags |= LKF_REVAL;
  }
}

umode_t apply_umask(const path* p, umode_t mode) {
  if (!(p->dentry->d_sb->s_flags & MS_POSIXACL)) mode = static_cast<umode_t>(mode & ~current_umask());
  return mode;
}

}  // namespace

long sys_mknodat(int dfd, const char __user* name, umode_t mode, unsigned dev) {
  switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
      break;
    case S_IFDIR:
      return -EPERM;
    default:
      return -EINVAL;
  }
  return on_new_name(dfd, name, 0, [mode, dev](const path* p, struct dentry* d) -> long {
    umode_t m = apply_umask(p, mode);
    struct inode* dir = p->dentry->d_inode;
    switch (mode & S_IFMT) {
      case 0:
      case S_IFREG:
        return vfs_create(dir, d, m, true);
      case S_IFCHR:
      case S_IFBLK:
        return vfs_mknod(dir, d, m, decode_user_dev(dev));
      default:
        return vfs_mknod(dir, d, m, 0);
    }
  });
}

long sys_mknod(const char __user* name, umode_t mode, unsigned dev) {
  return sys_mknodat(AT_FDCWD, name, mode, dev);
}

long sys_mkdirat(int dfd, const char __user* name, umode_t mode) {
  return on_new_name(dfd, name, LKF_DIRECTORY, [mode](const path* p, struct dentry* d) -> long {
    return vfs_mkdir(p->dentry->d_inode, d, apply_umask(p, mode));
  });
}

long sys_mkdir(const char __user* name, umode_t mode) { return sys_mkdirat(AT_FDCWD, name, mode); }

namespace {

// Looks up the parent of the name's last component and runs fn (long (const path*
// parent, const hashed_name* last, int type, unsigned lookup_flags)) on it, walking once
// more with revalidation after -ESTALE.
template <typename Fn>
long on_user_parent(int dfd, const char __user* pathname, Fn&& fn) {
  unsigned lookup_flags = 0;
  for (;;) {
    path p;
    hashed_name last;
    int type;
    filename* name = filename_parentat(dfd, getname(pathname), lookup_flags, &p, &last, &type);
    if (IS_ERR(name)) return PTR_ERR(name);
    long error = fn(static_cast<const path*>(&p), static_cast<const hashed_name*>(&last), type, lookup_flags);
    path_put(&p);
    putname(name);
    if (!retry_estale(error, lookup_flags)) return error;
    lookup_flags |= LKF_REVAL;
  }
}

long do_rmdir(int dfd, const char __user* pathname) {
  return on_user_parent(dfd, pathname, [](const path* p, const hashed_name* last, int type, unsigned lookup_flags) -> long {
    switch (type) {
      case LAST_DOTDOT:
        return -ENOTEMPTY;
      case LAST_DOT:
        return -EINVAL;
      case LAST_ROOT:
        return -EBUSY;
    }
    long error = mnt_want_write(p->mnt);
    if (error) return error;
    struct inode* dir = p->dentry->d_inode;
    inode_lock(dir);
    struct dentry* d = __lookup_hash(last, p->dentry, lookup_flags);
    if (IS_ERR(d)) {
      error = PTR_ERR(d);
    } else {
      error = d->d_inode ? vfs_rmdir(dir, d) : -ENOENT;
      dput(d);
    }
    inode_unlock(dir);
    mnt_drop_write(p->mnt);
    return error;
  });
}

long do_unlinkat(int dfd, const char __user* pathname) {
  return on_user_parent(dfd, pathname, [](const path* p, const hashed_name* last, int type, unsigned lookup_flags) -> long {
    if (type != LAST_NORM) return -EISDIR;
    long error = mnt_want_write(p->mnt);
    if (error) return error;
    struct inode* dir = p->dentry->d_inode;
    for (;;) {
      struct inode* delegated = nullptr;
      struct inode* held = nullptr;
      inode_lock(dir);
      struct dentry* d = __lookup_hash(last, p->dentry, lookup_flags);
      if (IS_ERR(d)) {
        error = PTR_ERR(d);
      } else {
        if (last->name[last->len] || d_is_negative(d)) {
          // A trailing slash, or nothing there.
          error = d_is_negative(d) ? -ENOENT : d_is_dir(d) ? -EISDIR : -ENOTDIR;
        } else {
          held = d->d_inode;
          ihold(held);
          error = vfs_unlink(dir, d, &delegated);
        }
        dput(d);
      }
      inode_unlock(dir);
      // The last reference of a removed file goes only now, without the directory locked.
      if (held) iput(held);
      if (!delegated) break;
      iput(delegated);  // no delegations are handed out: nothing to wait for
    }
    mnt_drop_write(p->mnt);
    return error;
  });
}

}  // namespace

long sys_unlinkat(int dfd, const char __user* pathname, int flag) {
  if (flag & ~AT_REMOVEDIR) return -EINVAL;
  if (flag & AT_REMOVEDIR) return do_rmdir(dfd, pathname);
  return do_unlinkat(dfd, pathname);
}

long sys_rmdir(const char __user* pathname) { return do_rmdir(AT_FDCWD, pathname); }
long sys_unlink(const char __user* pathname) { return do_unlinkat(AT_FDCWD, pathname); }

long sys_symlinkat(const char __user* oldname, int newdfd, const char __user* newname) {
  filename* from = getname(oldname);
  if (IS_ERR(from)) return PTR_ERR(from);
  long error = on_new_name(newdfd, newname, 0, [from](const path* p, struct dentry* d) -> long {
    return vfs_symlink(p->dentry->d_inode, d, from->name);
  });
  putname(from);
  return error;
}

long sys_symlink(const char __user* oldname, const char __user* newname) {
  return sys_symlinkat(oldname, AT_FDCWD, newname);
}

namespace {

// With "protected_hardlinks": whether the caller may link a file it neither owns nor has
// privilege over (only a plain regular file it may read and write).
bool safe_hardlink_source(struct inode* ino) {
  umode_t mode = ino->i_mode;
  if (!S_ISREG(mode)) return false;
  if (mode & S_ISUID) return false;
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) return false;
  if (IS_RDONLY(ino)) return false;
  return inode_permission(ino, ACC_READ | ACC_WRITE) == 0;
}

int may_linkat(const path* link) {
  if (!sysctl_protected_hardlinks) return 0;
  struct inode* ino = link->dentry->d_inode;
  if (inode_owner_or_capable(ino) || safe_hardlink_source(ino)) return 0;
  return -EPERM;
}

}  // namespace

long sys_linkat(int olddfd, const char __user* oldname, int newdfd, const char __user* newname, int flags) {
  if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  unsigned how = 0;
  if (flags & AT_EMPTY_PATH) {
    if (!capable(CAP_DAC_READ_SEARCH)) return -ENOENT;
    how = LKF_EMPTY;
  }
  if (flags & AT_SYMLINK_FOLLOW) how |= LKF_FOLLOW;
  long error;
  for (;;) {
    path old_path;
    error = filename_lookup(olddfd, getname_flags(oldname, how, nullptr), how, &old_path, nullptr);
    if (error) return error;
    path new_path;
    struct inode* delegated = nullptr;
    struct dentry* d = user_path_create(newdfd, newname, &new_path, how & LKF_REVAL);
    if (IS_ERR(d)) {
      error = PTR_ERR(d);
    } else {
      error = -EXDEV;
      if (old_path.mnt == new_path.mnt) error = may_linkat(&old_path);
      if (!error) error = vfs_link(old_path.dentry, new_path.dentry->d_inode, d, &delegated);
      done_path_create(&new_path, d);
    }
    path_put(&old_path);
    if (delegated) {
      iput(delegated);  // no delegations are handed out: start again at once
      continue;
    }
    if (!retry_estale(error, how)) break;
    how |= LKF_REVAL;
  }
  return error;
}

long sys_link(const char __user* oldname, const char __user* newname) {
  return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

long sys_renameat2(int olddfd, const char __user* oldname, int newdfd, const char __user* newname,
                   unsigned flags) {
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE)) return -EINVAL;
  if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD)) return -EPERM;
  unsigned target_flags = (flags & RENAME_EXCHANGE) ? 0 : LKF_RENAME_TARGET;
  unsigned lookup_flags = 0;
  long error;
  for (;;) {
    path old_path, new_path;
    hashed_name old_last, new_last;
    int old_type, new_type;
    filename* from = filename_parentat(olddfd, getname(oldname), lookup_flags, &old_path, &old_last, &old_type);
    if (IS_ERR(from)) return PTR_ERR(from);
    filename* to = filename_parentat(newdfd, getname(newname), lookup_flags, &new_path, &new_last, &new_type);
    if (IS_ERR(to)) {
      error = PTR_ERR(to);
      path_put(&old_path);
      putname(from);
      return error;
    }
    error = -EXDEV;
    if (old_path.mnt != new_path.mnt) goto exit2;
    error = -EBUSY;
    if (old_type != LAST_NORM) goto exit2;
    if (new_type != LAST_NORM) {
      if (flags & RENAME_NOREPLACE) error = -EEXIST;
      goto exit2;
    }
    error = mnt_want_write(old_path.mnt);
    if (error) goto exit2;
    for (;;) {
      struct inode* delegated = nullptr;
      struct dentry* trap = lock_rename(new_path.dentry, old_path.dentry);
      struct dentry* old_dentry = __lookup_hash(&old_last, old_path.dentry, lookup_flags);
      struct dentry* new_dentry = nullptr;
      error = PTR_ERR(old_dentry);
      if (IS_ERR(old_dentry)) goto exit3;
      error = -ENOENT;
      if (d_is_negative(old_dentry)) goto exit4;
      new_dentry = __lookup_hash(&new_last, new_path.dentry, lookup_flags | target_flags);
      error = PTR_ERR(new_dentry);
      if (IS_ERR(new_dentry)) {
        new_dentry = nullptr;
        goto exit4;
      }
      error = -EEXIST;
      if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry)) goto exit5;
      if (flags & RENAME_EXCHANGE) {
        error = -ENOENT;
        if (d_is_negative(new_dentry)) goto exit5;
        error = -ENOTDIR;
        if (!d_is_dir(new_dentry) && new_last.name[new_last.len]) goto exit5;
      }
      // A trailing slash names a directory.
      error = -ENOTDIR;
      if (!d_is_dir(old_dentry)) {
        if (old_last.name[old_last.len]) goto exit5;
        if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len]) goto exit5;
      }
      // A directory into its own subtree.
      error = -EINVAL;
      if (old_dentry == trap) goto exit5;
      // Onto an ancestor of the source.
      error = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
      if (new_dentry == trap) goto exit5;
      error = vfs_rename(old_path.dentry->d_inode, old_dentry, new_path.dentry->d_inode, new_dentry, &delegated,
                         flags);
    exit5:
      dput(new_dentry);
    exit4:
      dput(old_dentry);
    exit3:
      unlock_rename(new_path.dentry, old_path.dentry);
      if (!delegated) break;
      iput(delegated);
    }
    mnt_drop_write(old_path.mnt);
  exit2:
    path_put(&new_path);
    putname(to);
    path_put(&old_path);
    putname(from);
    if (!retry_estale(error, lookup_flags)) break;
    lookup_flags |= LKF_REVAL;
  }
  return error;
}

long sys_renameat(int olddfd, const char __user* oldname, int newdfd, const char __user* newname) {
  return sys_renameat2(olddfd, oldname, newdfd, newname, 0);
}

long sys_rename(const char __user* oldname, const char __user* newname) {
  return sys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

}  // namespace krevo
