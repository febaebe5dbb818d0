// Path names of entries and places: the text is built from the end of the caller's
// buffer towards its start, from the entry up through its parents and the mounts they
// hang from, as /proc, getcwd and every printer of file names show it.
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/kernel.h>
#include <krevo/mount.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include "asm/uaccess.h"

namespace krevo {

namespace {

int prepend(char** buffer, int* buflen, const char* str, int namelen) {
  *buflen -= namelen;
  if (*buflen < 0) return -ENAMETOOLONG;
  *buffer -= namelen;
  memcpy(*buffer, str, static_cast<size_t>(namelen));
  return 0;
}

// "/" and the name, read once: a rename running meanwhile may have shortened it, so the
// copy stops at a NUL (the sequence counts tell the caller to try again).
int prepend_name(char** buffer, int* buflen, const hashed_name* name) {
  const unsigned char* dname = READ_ONCE(name->name);
  u32 dlen = READ_ONCE(name->len);
  *buflen -= static_cast<int>(dlen) + 1;
  if (*buflen < 0) return -ENAMETOOLONG;
  char* p = *buffer -= dlen + 1;
  *p++ = '/';
  while (dlen--) {
    char c = static_cast<char>(*dname++);
    if (!c) break;
    *p++ = c;
  }
  return 0;
}


// The path from root to p, prepended: 0 reached root; 1 the top of a tree mounted in a
// name space; 2 the top of a detached tree; 3 the walk escaped its mount (the text is
// then dropped); -ENAMETOOLONG.
int prepend_path(const path* p, const path* root, char** buffer, int* buflen) {
  int error = 0;
  unsigned m_seq = 0, seq;
  char* bptr;
  int blen;
  rcu_read_lock();
restart_mnt:
  read_seqbegin_or_lock(&mount_lock, &m_seq);
  seq = 0;
restart : {
  bptr = *buffer;
  blen = *buflen;
  error = 0;
  dentry* d = p->dentry;
  vfsmount* vfsmnt = p->mnt;
  mount* mnt = real_mount(vfsmnt);
  read_seqbegin_or_lock(&rename_lock, &seq);
  while (d != root->dentry || vfsmnt != root->mnt) {
    if (d == vfsmnt->mnt_root || IS_ROOT(d)) {
      mount* parent = READ_ONCE(mnt->mnt_parent);
      if (d != vfsmnt->mnt_root) {
        // Out of the mount's tree without passing its root.
        bptr = *buffer;
        blen = *buflen;
        error = 3;
        break;
      }
      if (mnt != parent) {
        d = READ_ONCE(mnt->mnt_mountpoint);
        mnt = parent;
        vfsmnt = &mnt->mnt;
        continue;
      }
      if (!error) error = is_mounted(vfsmnt) ? 1 : 2;
      break;
    }
    dentry* parent = d->d_parent;
    error = prepend_name(&bptr, &blen, &d->d_name);
    if (error) break;
    d = parent;
  }
}
  if (need_seqretry(&rename_lock, seq)) {
    seq = 1;
    goto restart;
  }
  done_seqretry(&rename_lock, seq);
  if (need_seqretry(&mount_lock, m_seq)) {
    m_seq = 1;
    goto restart_mnt;
  }
  done_seqretry(&mount_lock, m_seq);
  rcu_read_unlock();

  if (error >= 0 && bptr == *buffer) {
    if (--blen < 0)
      error = -ENAMETOOLONG;
    else
      *--bptr = '/';
  }
  *buffer = bptr;
  *buflen = blen;
  return error;
}

int path_with_deleted(const path* p, const path* root, char** buf, int* buflen) {
  int error = prepend(buf, buflen, "\0", 1);
  if (error) return error;
  if (d_unlinked(p->dentry)) {
    error = prepend(buf, buflen, " (deleted)", 10);
    if (error) return error;
  }
  return prepend_path(p, root, buf, buflen);
}

// The task's root, consistent with a concurrent change (no reference; under
// rcu_read_lock). A task without a file-system context builds to the top of the tree.
void get_fs_root_rcu(fs_struct* fs, path* root) {
  if (!fs) {
    *root = {nullptr, nullptr};
    return;
  }
  unsigned seq;
  do {
    seq = read_seqcount_begin(&fs->seq);
    *root = fs->root;
  } while (read_seqcount_retry(&fs->seq, seq));
}

char* __dentry_path(dentry* start, char* buf, int buflen) {
  if (buflen < 2) return ERR_PTR<char>(-ENAMETOOLONG);
  char* end;
  char* retval;
  int len;
  unsigned seq = 0;
  int error = 0;
  rcu_read_lock();
restart:
  end = buf + buflen;
  len = buflen;
  (void)prepend(&end, &len, "\0", 1);
  // A root is "/"; any other entry's text starts at its last prepended "/".
  retval = end - 1;
  *retval = '/';
  read_seqbegin_or_lock(&rename_lock, &seq);
  for (dentry* d = start; !IS_ROOT(d);) {
    dentry* parent = d->d_parent;
    error = prepend_name(&end, &len, &d->d_name);
    if (error) break;
    retval = end;
    d = parent;
  }
  if (need_seqretry(&rename_lock, seq)) {
    seq = 1;
    goto restart;
  }
  done_seqretry(&rename_lock, seq);
  rcu_read_unlock();
  if (error) return ERR_PTR<char>(-ENAMETOOLONG);
  return retval;
}

}  // namespace

char* d_path(const path* p, char* buf, int buflen) {
  dentry* d = p->dentry;
  // Pseudo files name themselves, unless mounted somewhere (then they print as a path).
  if (d->d_op && d->d_op->d_dname && (!IS_ROOT(d) || d != p->mnt->mnt_root)) return d->d_op->d_dname(d, buf, buflen);
  char* res = buf + buflen;
  path root;
  rcu_read_lock();
  get_fs_root_rcu(current->fs, &root);
  int error = path_with_deleted(p, &root, &res, &buflen);
  rcu_read_unlock();
  if (error < 0) return ERR_PTR<char>(-ENAMETOOLONG);
  return res;
}

char* __d_path(const path* p, const path* root, char* buf, int buflen) {
  char* res = buf + buflen;
  (void)prepend(&res, &buflen, "\0", 1);
  int error = prepend_path(p, root, &res, &buflen);
  if (error < 0) return ERR_PTR<char>(error);
  if (error > 0) return nullptr;
  return res;
}

char* d_absolute_path(const path* p, char* buf, int buflen) {
  path root = {nullptr, nullptr};
  char* res = buf + buflen;
  (void)prepend(&res, &buflen, "\0", 1);
  int error = prepend_path(p, &root, &res, &buflen);
  if (error > 1) error = -EINVAL;
  if (error < 0) return ERR_PTR<char>(error);
  return res;
}

char* dentry_path_raw(dentry* d, char* buf, int buflen) { return __dentry_path(d, buf, buflen); }

char* dentry_path(dentry* d, char* buf, int buflen) {
  char* p = nullptr;
  if (d_unlinked(d)) {
    p = buf + buflen;
    if (prepend(&p, &buflen, "//deleted", 10) != 0) return ERR_PTR<char>(-ENAMETOOLONG);
    // The path's NUL lands on the first "/" of the mark, which is put back after.
    buflen++;
  }
  char* retval = __dentry_path(d, buf, buflen);
  if (!IS_ERR(retval) && p) *p = '/';
  return retval;
}

char* simple_dname(dentry* d, char* buffer, int buflen) {
  char* end = buffer + buflen;
  if (prepend(&end, &buflen, " (deleted)", 11) ||
      prepend(&end, &buflen, reinterpret_cast<const char*>(d->d_name.name), static_cast<int>(d->d_name.len)) ||
      prepend(&end, &buflen, "/", 1))
    end = ERR_PTR<char>(-ENAMETOOLONG);
  return end;
}

char* dynamic_dname(dentry*, char* buffer, int buflen, const char* fmt, ...) {
  char temp[64];
  va_list args;
  va_start(args, fmt);
  int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
  va_end(args);
  if (sz > static_cast<int>(sizeof(temp)) || sz > buflen) return ERR_PTR<char>(-ENAMETOOLONG);
  buffer += buflen - sz;
  return static_cast<char*>(memcpy(buffer, temp, static_cast<size_t>(sz)));
}

char* file_path(filp* f, char* buf, int buflen) { return d_path(&f->path, buf, buflen); }

long sys_getcwd(char __user* buf, unsigned long size) {
  char* page = static_cast<char*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
  if (!page) return -ENOMEM;
  long error = -ENOENT;
  path pwd, root;
  rcu_read_lock();
  get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);
  if (!d_unlinked(pwd.dentry)) {
    char* cwd = page + PATH_MAX;
    int buflen = PATH_MAX;
    (void)prepend(&cwd, &buflen, "\0", 1);
    int err = prepend_path(&pwd, &root, &cwd, &buflen);
    rcu_read_unlock();
    if (err < 0) {
      error = err;
      goto out;
    }
    // Not below the task's root: said so, with the path from the top of the tree.
    if (err > 0) {
      err = prepend(&cwd, &buflen, "(unreachable)", 13);
      if (err) {
        error = err;
        goto out;
      }
    }
    unsigned long len = static_cast<unsigned long>(page + PATH_MAX - cwd);
    error = -ERANGE;
    if (len <= size) {
      error = static_cast<long>(len);
      if (copy_to_user(buf, cwd, len)) error = -EFAULT;
    }
  } else {
    rcu_read_unlock();
  }
out:
  kmem_cache_free(names_cachep, page);
  return error;
}

}  // namespace krevo
