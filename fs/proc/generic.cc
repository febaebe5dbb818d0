// The tree of registered /proc entries: creation with its refusals, name translation,
// lookup and listing in (name length, bytes) order, inode numbers, and removal, which
// runs each entry down before dropping the tree's reference.
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/idr.h>
#include <krevo/kernel.h>
#include <krevo/libfs.h>
#include <krevo/lock_guard.h>
#include <krevo/proc_fs.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/stat.h>
#include <krevo/string.h>

#include "internal.h"

namespace krevo {

proc_dir_entry proc_root = {
    .ino = 1,
    .mode = S_IFDIR | 0555,
    .nlink = 2,
    .uid = 0,
    .gid = 0,
    .size = 0,
    .iops = &proc_root_inode_operations,
    .fops = &proc_root_operations,
    .parent = &proc_root,
    .children = {nullptr},
    .child_node = {},
    .data = nullptr,
    .refcount = {1},
    .users = {0},
    .unload_done = nullptr,
    .openers = {&proc_root.openers, &proc_root.openers},
    .unload_lock = {},
    .namelen = 5,
    .name = "/proc",
};

namespace {

// Guards every entry's children tree: shared for walks, exclusive for links.
DEFINE_RWLOCK(proc_subdir_lock);

constexpr unsigned PROC_NAME_MAX = 255;

// Children order: shorter names first, equal lengths by unsigned bytes.
int name_cmp(const char* name, unsigned len, const proc_dir_entry* de) {
  if (len != de->namelen) return len < de->namelen ? -1 : 1;
  return memcmp(name, de->name, len);
}

proc_dir_entry* pde_of(rb_node* n) { return n ? container_of(n, proc_dir_entry, child_node) : nullptr; }

proc_dir_entry* subdir_find(proc_dir_entry* dir, const char* name, unsigned len) {
  rb_node* n = dir->children.node;
  while (n) {
    proc_dir_entry* de = pde_of(n);
    int r = name_cmp(name, len, de);
    if (r == 0) return de;
    n = r < 0 ? n->left : n->right;
  }
  return nullptr;
}

// The first child that sorts after (name, len): where a walk resumes when the child it
// stood on has been unlinked meanwhile.
proc_dir_entry* subdir_after(proc_dir_entry* dir, const char* name, unsigned len) {
  rb_node* n = dir->children.node;
  proc_dir_entry* best = nullptr;
  while (n) {
    proc_dir_entry* de = pde_of(n);
    if (name_cmp(name, len, de) < 0) {
      best = de;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return best;
}

bool subdir_insert(proc_dir_entry* dir, proc_dir_entry* de) {
  rb_node** link = &dir->children.node;
  rb_node* parent = nullptr;
  while (*link) {
    int r = name_cmp(de->name, de->namelen, pde_of(*link));
    parent = *link;
    if (r == 0) return false;
    link = r < 0 ? &(*link)->left : &(*link)->right;
  }
  rb_link_node(&de->child_node, parent, link);
  rb_insert_color(&de->child_node, &dir->children);
  return true;
}

void subdir_unlink(proc_dir_entry* dir, proc_dir_entry* de) {
  rb_erase(&de->child_node, &dir->children);
  RB_CLEAR_NODE(&de->child_node);
}

// Walks all but the last component of name below *dir (null: the root), with the
// subtree lock held: 0 with *dir the directory and *last the last component, or
// -ENOENT when a component is missing (the caller warns, after unlocking).
int xlate_proc_name(const char* name, proc_dir_entry** dir, const char** last) {
  proc_dir_entry* de = *dir ? *dir : &proc_root;
  const char* cp = name;
  while (const char* slash = strchr(cp, '/')) {
    de = subdir_find(de, cp, static_cast<unsigned>(slash - cp));
    if (!de) return -ENOENT;
    cp = slash + 1;
  }
  *dir = de;
  *last = cp;
  return 0;
}

// Whether a name in the root is one the process directories own: decimal digits, no
// leading zero (but "0" itself), and a value read so far below 429496728 before each
// further digit.
bool is_process_name(const char* name, unsigned len) {
  if (len > 1 && name[0] == '0') return false;
  unsigned n = 0;
  for (unsigned i = 0; i < len; i++) {
    unsigned c = static_cast<unsigned char>(name[i]) - '0';
    if (c > 9 || n >= 429496728u) return false;
    n = n * 10 + c;
  }
  return true;
}

// The common part of creation: translates the name, checks it, and makes the record,
// unregistered, in *parent.
proc_dir_entry* proc_new_entry(proc_dir_entry** parent, const char* name, umode_t mode, unsigned nlink) {
  const char* fn;
  int err;
  {
    ReadLockGuard g(proc_subdir_lock);
    err = xlate_proc_name(name, parent, &fn);
  }
  if (err) {
    WARN(1, "name '%s'\n", name);
    return nullptr;
  }
  size_t len = strlen(fn);
  if (len == 0 || len > PROC_NAME_MAX) {
    WARN(1, "name len %u\n", static_cast<unsigned>(len));
    return nullptr;
  }
  if (*parent == &proc_root && is_process_name(fn, static_cast<unsigned>(len))) {
    WARN(1, "create '/proc/%s' by hand\n", fn);
    return nullptr;
  }
  if (is_empty_pde(*parent)) {
    WARN(1, "attempt to add to permanently empty directory");
    return nullptr;
  }
  auto* ent = static_cast<proc_dir_entry*>(kzalloc(sizeof(proc_dir_entry) + len + 1, GFP_KERNEL));
  if (!ent) return nullptr;
  char* stored = reinterpret_cast<char*>(ent + 1);
  memcpy(stored, fn, len + 1);
  ent->name = stored;
  ent->namelen = static_cast<u8>(len);
  ent->mode = mode;
  ent->nlink = nlink;
  ent->children = RB_ROOT;
  RB_CLEAR_NODE(&ent->child_node);
  atomic_set(&ent->refcount, 1);
  spin_lock_init(&ent->unload_lock);
  INIT_LIST_HEAD(&ent->openers);
  ent->uid = (*parent)->uid;
  ent->gid = (*parent)->gid;
  return ent;
}

// Gives the entry its number and links it below dir: 0, or -EEXIST (warned) or the
// number allocator's error.
int proc_register(proc_dir_entry* dir, proc_dir_entry* de) {
  int err = proc_alloc_inum(&de->ino);
  if (err) return err;
  bool inserted;
  {
    WriteLockGuard g(proc_subdir_lock);
    de->parent = dir;
    inserted = subdir_insert(dir, de);
  }
  if (!inserted) {
    WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, de->name);
    proc_free_inum(de->ino);
    return -EEXIST;
  }
  return 0;
}

// Registers a new directory-like entry, counting it in the parent's links.
proc_dir_entry* register_dir(proc_dir_entry* parent, proc_dir_entry* ent) {
  parent->nlink++;
  if (proc_register(parent, ent)) {
    parent->nlink--;
    kfree(ent);
    return nullptr;
  }
  return ent;
}

// What removal does to an unlinked entry with no calls left to wait for.
void retire(proc_dir_entry* de) {
  proc_entry_rundown(de);
  if (S_ISDIR(de->mode)) de->parent->nlink--;
  de->nlink = 0;
}

}  // namespace

proc_dir_entry* proc_create_data(const char* name, umode_t mode, proc_dir_entry* parent,
                                 const file_operations* fops, void* data) {
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  if (WARN_ON(!S_ISREG(mode))) return nullptr;
  BUG_ON(!fops);
  if ((mode & 07777) == 0) mode |= 0444;
  proc_dir_entry* ent = proc_new_entry(&parent, name, mode, 1);
  if (!ent) return nullptr;
  ent->fops = fops;
  ent->data = data;
  ent->iops = &proc_file_inode_operations;
  if (proc_register(parent, ent)) {
    kfree(ent);
    return nullptr;
  }
  return ent;
}

proc_dir_entry* proc_mkdir_data(const char* name, umode_t mode, proc_dir_entry* parent, void* data) {
  if (mode == 0) mode = 0555;
  proc_dir_entry* ent = proc_new_entry(&parent, name, S_IFDIR | mode, 2);
  if (!ent) return nullptr;
  ent->data = data;
  ent->fops = &proc_dir_operations;
  ent->iops = &proc_dir_inode_operations;
  return register_dir(parent, ent);
}

proc_dir_entry* proc_create_mount_point(const char* name) {
  proc_dir_entry* parent = nullptr;
  proc_dir_entry* ent = proc_new_entry(&parent, name, S_IFDIR | 0555, 2);
  if (!ent) return nullptr;
  return register_dir(parent, ent);
}

proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest) {
  proc_dir_entry* ent = proc_new_entry(&parent, name, S_IFLNK | 0777, 1);
  if (!ent) return nullptr;
  size_t len = strlen(dest);
  auto* target = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  if (target) {
    memcpy(target, dest, len + 1);
    ent->data = target;
    ent->size = static_cast<loff_t>(len);
    ent->iops = &proc_link_inode_operations;
    if (proc_register(parent, ent) == 0) return ent;
    kfree(target);
  }
  kfree(ent);
  return nullptr;
}

void pde_put(proc_dir_entry* de) {
  if (!atomic_dec_and_test(&de->refcount)) return;
  proc_free_inum(de->ino);
  if (S_ISLNK(de->mode)) kfree(de->data);
  kfree(de);
}

void remove_proc_entry(const char* name, proc_dir_entry* parent) {
  proc_dir_entry* de = nullptr;
  const char* fn;
  {
    WriteLockGuard g(proc_subdir_lock);
    if (xlate_proc_name(name, &parent, &fn) == 0) {
      de = subdir_find(parent, fn, static_cast<unsigned>(strlen(fn)));
      if (de) subdir_unlink(parent, de);
    }
  }
  if (!de) {
    WARN(1, "name '%s'\n", name);
    return;
  }
  retire(de);
  proc_dir_entry* leaked;
  {
    ReadLockGuard g(proc_subdir_lock);
    leaked = pde_of(rb_first(&de->children));
  }
  WARN(leaked, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
       de->parent->name, de->name, leaked ? leaked->name : "");
  pde_put(de);
}

int remove_proc_subtree(const char* name, proc_dir_entry* parent) {
  const char* fn;
  int err;
  proc_dir_entry* root = nullptr;
  write_lock(&proc_subdir_lock);
  err = xlate_proc_name(name, &parent, &fn);
  if (err == 0) root = subdir_find(parent, fn, static_cast<unsigned>(strlen(fn)));
  if (!root) {
    write_unlock(&proc_subdir_lock);
    if (err) WARN(1, "name '%s'\n", name);
    return -ENOENT;
  }
  subdir_unlink(parent, root);
  // Depth first: each entry goes after its own children, the top one last.
  proc_dir_entry* de = root;
  for (;;) {
    if (proc_dir_entry* child = pde_of(rb_first(&de->children))) {
      subdir_unlink(de, child);
      de = child;
      continue;
    }
    write_unlock(&proc_subdir_lock);
    retire(de);
    if (de == root) break;
    proc_dir_entry* up = de->parent;
    pde_put(de);
    write_lock(&proc_subdir_lock);
    de = up;
  }
  pde_put(root);
  return 0;
}

void proc_remove(proc_dir_entry* de) {
  if (de) (void)remove_proc_subtree(de->name, de->parent);
}

void proc_set_size(proc_dir_entry* de, loff_t size) { de->size = size; }

void proc_set_user(proc_dir_entry* de, kuid_t uid, kgid_t gid) {
  de->uid = uid;
  de->gid = gid;
}

void* PDE_DATA(const inode* ino) { return PDE(ino)->data; }

void* proc_get_parent_data(const inode* ino) { return PDE(ino)->parent->data; }

proc_dir_entry* proc_lookup_entry(const char* name, proc_dir_entry* parent) {
  ReadLockGuard g(proc_subdir_lock);
  return subdir_find(parent ? parent : &proc_root, name, static_cast<unsigned>(strlen(name)));
}

// --- The directory operations ------------------------------------------------------------

dentry* proc_lookup_de(proc_dir_entry* de, inode* dir, dentry* d) {
  proc_dir_entry* found;
  {
    ReadLockGuard g(proc_subdir_lock);
    found = subdir_find(de, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
    if (found) pde_get(found);
  }
  if (!found) return ERR_PTR<dentry>(-ENOENT);
  inode* ino = proc_get_inode(dir->i_sb, found);
  if (!ino) return ERR_PTR<dentry>(-ENOMEM);
  d_set_d_op(d, &simple_dentry_operations);
  d_add(d, ino);
  return nullptr;
}

dentry* proc_lookup(inode* dir, dentry* d, unsigned) { return proc_lookup_de(PDE(dir), dir, d); }

int proc_readdir_de(proc_dir_entry* de, filp* f, readdir_context* ctx) {
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, file_inode(f)->i_ino, DT_DIR)) return 0;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    dentry* d = file_dentry(f);
    unsigned long parent_ino;
    spin_lock(&d->d_lockref.lock);
    parent_ino = d->d_parent->d_inode->i_ino;
    spin_unlock(&d->d_lockref.lock);
    if (!dir_emit(ctx, "..", 2, parent_ino, DT_DIR)) return 0;
    ctx->pos = 2;
  }
  read_lock(&proc_subdir_lock);
  proc_dir_entry* p = pde_of(rb_first(&de->children));
  for (loff_t i = ctx->pos - 2; p && i > 0; i--) p = pde_of(rb_next(&p->child_node));
  if (!p) {
    read_unlock(&proc_subdir_lock);
    return 0;
  }
  do {
    // The reference keeps p's record (and name) while the lock is dropped.
    pde_get(p);
    read_unlock(&proc_subdir_lock);
    if (!dir_emit(ctx, p->name, p->namelen, p->ino, dt_type(p->mode))) {
      pde_put(p);
      return 0;
    }
    ctx->pos++;
    read_lock(&proc_subdir_lock);
    // An unlinked p no longer leads to its neighbours: resume after its name.
    proc_dir_entry* next = RB_EMPTY_NODE(&p->child_node) ? subdir_after(de, p->name, p->namelen)
                                                          : pde_of(rb_next(&p->child_node));
    pde_put(p);
    p = next;
  } while (p);
  read_unlock(&proc_subdir_lock);
  return 1;
}

int proc_readdir(filp* f, readdir_context* ctx) { return proc_readdir_de(PDE(file_inode(f)), f, ctx); }

int proc_getattr(vfsmount*, dentry* d, inode_stat* stat) {
  inode* ino = d_inode(d);
  proc_dir_entry* de = PDE(ino);
  if (de && de->nlink) set_nlink(ino, de->nlink);
  generic_fillattr(ino, stat);
  return 0;
}

int proc_notify_change(dentry* d, attr_change* attr) {
  inode* ino = d_inode(d);
  int err = setattr_prepare(d, attr);
  if (err) return err;
  setattr_copy(ino, attr);
  mark_inode_dirty(ino);
  proc_dir_entry* de = PDE(ino);
  proc_set_user(de, ino->i_uid, ino->i_gid);
  de->mode = ino->i_mode;
  return 0;
}

const file_operations proc_dir_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = proc_readdir};

const inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup, .setattr = proc_notify_change, .getattr = proc_getattr};

const inode_operations proc_file_inode_operations = {.setattr = proc_notify_change};

// --- Inode numbers of entries and name spaces --------------------------------------------

namespace {

DEFINE_IDA(proc_inum_ida);
constexpr unsigned PROC_DYNAMIC_FIRST = 0xF0000000u;
constexpr unsigned PROC_DYNAMIC_MAX = 0x0FFFFFFFu;

}  // namespace

int proc_alloc_inum(unsigned* inum) {
  int i = ida_simple_get(&proc_inum_ida, 0, PROC_DYNAMIC_MAX + 1, GFP_KERNEL);
  if (i < 0) return i;
  *inum = PROC_DYNAMIC_FIRST + static_cast<unsigned>(i);
  return 0;
}

void proc_free_inum(unsigned inum) { ida_simple_remove(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

void proc_entries_reset() {
  proc_root.children = RB_ROOT;
  proc_root.nlink = 2;
  ida_init(&proc_inum_ida);
}

}  // namespace krevo
