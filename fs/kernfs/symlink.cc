// kernfs symbolic links: link nodes and their relative text.
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kernfs.h>
#include <krevo/libfs.h>
#include <krevo/lock_guard.h>
#include <krevo/namei.h>
#include <krevo/slab.h>
#include <krevo/string.h>

#include "kernfs-internal.h"

namespace krevo {

kernfs_node* kernfs_create_link(kernfs_node* parent, const char* name, kernfs_node* target) {
  kernfs_node* kn = kernfs_new_node(parent, name, S_IFLNK | 0777, KN_LINK);
  if (!kn) return ERR_PTR<kernfs_node>(-ENOMEM);
  if (kernfs_ns_enabled(parent)) kn->ns = target->ns;
  kn->symlink.target_kn = target;
  kernfs_get(target);
  int error = kernfs_add_one(kn);
  if (!error) return kn;
  kernfs_put(kn);  // drops the target reference too
  return ERR_PTR<kernfs_node>(error);
}

namespace {

// The text of a link from parent to target: "../" for each level from parent up to the
// lowest common ancestor, then the target's path below it. kernfs_mutex held.
int kernfs_get_target_path(kernfs_node* parent, kernfs_node* target, char* path) {
  char* s = path;
  kernfs_node* base = parent;
  while (base->parent) {
    // A link to the root climbs from nothing: every level of the link is "../".
    kernfs_node* kn = target->parent;
    while (kn && kn->parent && base != kn) kn = kn->parent;
    if (base == kn) break;
    if (s - path + 3 >= static_cast<ptrdiff_t>(PATH_MAX)) return -ENAMETOOLONG;
    strcpy(s, "../");
    s += 3;
    base = base->parent;
  }
  // The target's names below base, each plus its separator.
  size_t len = 0;
  for (kernfs_node* kn = target; kn->parent && kn != base; kn = kn->parent) len += strlen(kn->name) + 1;
  if (len < 2) return -EINVAL;
  len--;
  if (static_cast<size_t>(s - path) + len >= PATH_MAX) return -ENAMETOOLONG;
  // Right to left, from the target upwards.
  for (kernfs_node* kn = target; kn->parent && kn != base; kn = kn->parent) {
    size_t slen = strlen(kn->name);
    len -= slen;
    memcpy(s + len, kn->name, slen);
    if (len) s[--len] = '/';
  }
  return 0;
}

void free_link_text(void* p) { kfree(p); }

const char* kernfs_iop_get_link(struct dentry* d, struct inode*, deferred_call* done) {
  if (!d) return ERR_PTR<const char>(-ECHILD);
  auto* body = static_cast<char*>(kzalloc(PATH_MAX, GFP_KERNEL));
  if (!body) return ERR_PTR<const char>(-ENOMEM);
  kernfs_node* kn = kernfs_dentry_node(d);
  int error;
  {
    MutexGuard g(kernfs_mutex);
    error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
  }
  if (error < 0) {
    kfree(body);
    return ERR_PTR<const char>(error);
  }
  set_deferred_call(done, free_link_text, body);
  return body;
}

}  // namespace

const inode_operations kernfs_symlink_iops = {
    .get_link = kernfs_iop_get_link,
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

}  // namespace krevo
