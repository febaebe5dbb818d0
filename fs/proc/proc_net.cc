// /proc/net: one tree per network name space, reached through the per-process "net"
// directory, so that /proc/net (a link to "self/net") shows the reader's own name space.
#include <krevo/errno.h>
#include <krevo/libfs.h>
#include <krevo/net_namespace.h>
#include <krevo/nsproxy.h>
#include <krevo/rcupdate.h>
#include <krevo/seq_file.h>
#include <krevo/seq_file_net.h>
#include <krevo/slab.h>
#include <krevo/string.h>

#include "base.h"

namespace krevo {

namespace {

net* net_of_file(inode* ino) { return static_cast<net*>(proc_get_parent_data(ino)); }

dentry* proc_tgid_net_lookup(inode* dir, dentry* d, unsigned) {
  net* n = get_proc_task_net(dir);
  if (!n) return ERR_PTR<dentry>(-ENOENT);
  return proc_lookup_de(n->proc_net, dir, d);
}

int proc_tgid_net_getattr(vfsmount*, dentry* d, inode_stat* stat) {
  inode* ino = d_inode(d);
  generic_fillattr(ino, stat);
  if (net* n = get_proc_task_net(ino)) stat->nlink = n->proc_net->nlink;
  return 0;
}

int proc_tgid_net_readdir(filp* file, readdir_context* ctx) {
  net* n = get_proc_task_net(file_inode(file));
  if (!n) return -EINVAL;
  return proc_readdir_de(n->proc_net, file, ctx);
}

// The tree's root is made here rather than registered: it is no child of the /proc root.
int proc_net_ns_init(net* n) {
  constexpr char kName[] = "net";
  auto* root = static_cast<proc_dir_entry*>(kzalloc(sizeof(proc_dir_entry) + sizeof(kName), GFP_KERNEL));
  if (!root) return -ENOMEM;
  char* name = reinterpret_cast<char*>(root + 1);
  memcpy(name, kName, sizeof(kName));
  root->name = name;
  root->namelen = sizeof(kName) - 1;
  root->mode = S_IFDIR | 0555;
  root->nlink = 2;
  root->iops = &proc_dir_inode_operations;  // an ordinary directory to those who add to it
  root->fops = &proc_dir_operations;
  root->parent = &proc_root;
  root->children = RB_ROOT;
  root->uid = GLOBAL_ROOT_UID;
  root->gid = GLOBAL_ROOT_GID;
  root->data = n;
  atomic_set(&root->refcount, 1);
  INIT_LIST_HEAD(&root->openers);
  spin_lock_init(&root->unload_lock);
  proc_dir_entry* stat = proc_mkdir_data("stat", 0, root, n);
  if (!stat) {
    kfree(root);
    return -EEXIST;
  }
  n->proc_net = root;
  n->proc_net_stat = stat;
  return 0;
}

void proc_net_ns_exit(net* n) {
  remove_proc_entry("stat", n->proc_net);
  kfree(n->proc_net);
  n->proc_net = n->proc_net_stat = nullptr;
}

pernet_ops proc_net_ns_ops = {.init = proc_net_ns_init, .exit = proc_net_ns_exit};

}  // namespace

const inode_operations proc_net_inode_operations = {.lookup = proc_tgid_net_lookup,
                                                    .getattr = proc_tgid_net_getattr};
const file_operations proc_net_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate = proc_tgid_net_readdir};

net* get_proc_task_net(inode* dir) {
  net* n = nullptr;
  RcuReadGuard g;
  if (task_struct* task = pid_task(proc_pid(dir), PIDTYPE_PID)) {
    task_lock(task);
    if (task->nsproxy) n = task->nsproxy->net_ns;
    task_unlock(task);
  }
  return n;
}

int proc_net_init() {
  (void)proc_symlink("net", nullptr, "self/net");
  return register_pernet_subsys(&proc_net_ns_ops);
}

int seq_open_net(inode* ino, filp* file, const seq_operations* ops, int size) {
  if (!net_of_file(ino)) return -ENXIO;
  return __seq_open_private(file, ops, size) ? 0 : -ENOMEM;
}

int single_open_net(inode* ino, filp* file, int (*show)(seq_file*, void*)) {
  net* n = net_of_file(ino);
  if (!n) return -ENXIO;
  int err = single_open(file, show, n);
  return err < 0 ? err : 0;
}

int seq_release_net(inode* ino, filp* file) {
  (void)seq_release_private(ino, file);
  return 0;
}

int single_release_net(inode* ino, filp* file) { return single_release(ino, file); }

}  // namespace krevo
