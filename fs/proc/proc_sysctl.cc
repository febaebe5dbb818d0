// The sysctl tree: tables of entries registered into directories of a set (the /proc/sys
// set, or a name space's own with links from the /proc/sys set), kept while anything is
// linked into them or walks through them, and unregistered only after the operations in
// progress on their entries have finished.
#include "proc_sysctl.h"

#include <krevo/completion.h>
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/libfs.h>
#include <krevo/namei.h>
#include <krevo/poll.h>
#include <krevo/printk.h>
#include <krevo/proc_fs.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/stat.h>
#include <krevo/string.h>
#include <krevo/wait.h>

#include "internal.h"

namespace krevo {


DEFINE_SPINLOCK(sysctl_lock);

ctl_table sysctl_mount_point[] = {{}};

namespace {

constexpr unsigned short DIR_MODE = S_IFDIR | 0555;   // 0x416d
constexpr unsigned short LINK_MODE = S_IFLNK | 0777;  // 0xa1ff
static_assert(DIR_MODE == 0x416d && LINK_MODE == 0xa1ff);
// Room for a registration's path text, the NUL included.
constexpr size_t SYSCTL_PATH_MAX = 4096;

ctl_table root_table[] = {{"", nullptr, 0, DIR_MODE, nullptr, nullptr, nullptr, nullptr, nullptr}, {}};

// Woken whenever a header has been taken out of its directory, for a registration that
// found a directory on its way out.
DECLARE_WAIT_QUEUE_HEAD(sysctl_gone_wait);

}  // namespace

ctl_table_root sysctl_table_root = {
    .default_set = {.is_seen = nullptr,
                    .dir = {.header = {.table = root_table,
                                       .used = 0,
                                       .count = 1,
                                       .nreg = 1,
                                       .unregistering = nullptr,
                                       .ctl_table_arg = root_table,
                                       .root = &sysctl_table_root,
                                       .set = &sysctl_table_root.default_set,
                                       .parent = nullptr,
                                       .node = nullptr,
                                       .rcu = {}},
                            .entries = RB_ROOT}},
    .lookup = nullptr,
    .set_ownership = nullptr,
    .permissions = nullptr,
};

namespace {

ctl_table_set* root_set() { return &sysctl_table_root.default_set; }

struct SysctlLock {
  SysctlLock() { spin_lock(&sysctl_lock); }
  ~SysctlLock() { spin_unlock(&sysctl_lock); }
  SysctlLock(const SysctlLock&) = delete;
  SysctlLock& operator=(const SysctlLock&) = delete;
};

int count_entries(const ctl_table* table) {
  int n = 0;
  for (const ctl_table* e = table; e->procname; e++) n++;
  return n;
}

bool is_empty_dir(const ctl_table_header* head) { return head->table[0].child == sysctl_mount_point; }
void set_empty_dir(ctl_dir* dir) { dir->header.table[0].child = sysctl_mount_point; }
void clear_empty_dir(ctl_dir* dir) { dir->header.table[0].child = nullptr; }

ctl_table* node_entry(const ctl_node* node) {
  ctl_table_header* head = node->header;
  return &head->table[node - head->node];
}

int namecmp(const char* name1, int len1, const char* name2, int len2) {
  int cmp = memcmp(name1, name2, static_cast<size_t>(len1 < len2 ? len1 : len2));
  return cmp ? cmp : len1 - len2;
}

int insert_entry(ctl_table_header* head, ctl_table* entry) {
  rb_node* node = &head->node[entry - head->table].node;
  rb_node** p = &head->parent->entries.node;
  rb_node* parent = nullptr;
  const char* name = entry->procname;
  int namelen = static_cast<int>(strlen(name));
  while (*p) {
    parent = *p;
    ctl_table* parent_entry = node_entry(container_of(parent, ctl_node, node));
    const char* parent_name = parent_entry->procname;
    int cmp = namecmp(name, namelen, parent_name, static_cast<int>(strlen(parent_name)));
    if (cmp < 0) {
      p = &(*p)->left;
    } else if (cmp > 0) {
      p = &(*p)->right;
    } else {
      pr_err("sysctl duplicate entry: ");
      sysctl_print_dir(head->parent);
      pr_cont("/%s\n", entry->procname);
      return -EEXIST;
    }
  }
  rb_link_node(node, parent, p);
  rb_insert_color(node, &head->parent->entries);
  return 0;
}

void erase_entry(ctl_table_header* head, ctl_table* entry) {
  rb_node* node = &head->node[entry - head->table].node;
  rb_erase(node, &head->parent->entries);
}

void init_header(ctl_table_header* head, ctl_table_root* root, ctl_table_set* set, ctl_node* node,
                 ctl_table* table) {
  head->table = table;
  head->ctl_table_arg = table;
  head->used = 0;
  head->count = 1;
  head->nreg = 1;
  head->unregistering = nullptr;
  head->root = root;
  head->set = set;
  head->parent = nullptr;
  head->node = node;
  if (node)
    for (ctl_table* e = table; e->procname; e++, node++) node->header = head;
}

void erase_header(ctl_table_header* head) {
  for (ctl_table* e = head->table; e->procname; e++) erase_entry(head, e);
}

bool use_table(ctl_table_header* p) {
  if (unlikely(p->unregistering)) return false;
  p->used++;
  return true;
}

void unuse_table(ctl_table_header* p) {
  if (!--p->used && unlikely(p->unregistering)) complete(p->unregistering);
}

// Marks p as going: no new users; waits for those in progress, then takes its entries
// out of the directory. Drops and retakes sysctl_lock while it waits.
void start_unregistering(ctl_table_header* p) {
  if (unlikely(p->used)) {
    completion wait;
    init_completion(&wait);
    p->unregistering = &wait;
    spin_unlock(&sysctl_lock);
    wait_for_completion(&wait);
    spin_lock(&sysctl_lock);
  }
  // A non-null marker that nobody completes: no user can come after this point.
  p->unregistering = ERR_PTR<completion>(-EINVAL);
  if (p->parent) {
    erase_header(p);
    wake_up_all(&sysctl_gone_wait);
  }
}

void put_links(ctl_table_header* header);

// Drops one of header's registrations or walks; the last one unlinks it, waits for its
// users, releases its memory reference and drops its own directory's in turn. Caller
// holds sysctl_lock.
void drop_sysctl_table(ctl_table_header* header) {
  ctl_dir* parent = header->parent;
  if (--header->nreg) return;
  if (parent) put_links(header);
  start_unregistering(header);
  if (!--header->count) kfree_rcu(header, rcu);
  if (parent) drop_sysctl_table(&parent->header);
}

// A directory of the name in dir: it, or ERR_PTR(-ENOENT) / ERR_PTR(-ENOTDIR).
ctl_dir* find_subdir(ctl_dir* dir, const char* name, int namelen) {
  ctl_table_header* head;
  ctl_table* entry = find_entry(&head, dir, name, namelen);
  if (!entry) return ERR_PTR<ctl_dir>(-ENOENT);
  if (!S_ISDIR(entry->mode)) return ERR_PTR<ctl_dir>(-ENOTDIR);
  return container_of(head, ctl_dir, header);
}

// True when the entry of the name in dir (if any) is not on its way out.
bool name_settled(ctl_dir* dir, const char* name, int namelen) {
  SysctlLock g;
  ctl_table_header* head;
  return !find_entry(&head, dir, name, namelen) || !head->unregistering;
}

// find_subdir, after waiting out a directory of the name that is on its way out (its
// last table gone while a reader is still inside): such a record must not be taken
// again, so a new one is made once it has left the tree. Drops and retakes sysctl_lock
// while it waits.
ctl_dir* find_live_subdir(ctl_dir* dir, const char* name, int namelen) {
  for (;;) {
    ctl_dir* subdir = find_subdir(dir, name, namelen);
    if (IS_ERR(subdir) || !subdir->header.unregistering) return subdir;
    spin_unlock(&sysctl_lock);
    wait_event(sysctl_gone_wait, [&] { return name_settled(dir, name, namelen); });
    spin_lock(&sysctl_lock);
  }
}

bool links_present(ctl_dir* dir, ctl_table* table, ctl_table_root* link_root) {
  for (ctl_table* entry = table; entry->procname; entry++) {
    ctl_table_header* head;
    ctl_table* link = find_entry(&head, dir, entry->procname, static_cast<int>(strlen(entry->procname)));
    if (!link) return false;
    if (S_ISDIR(link->mode) && S_ISDIR(entry->mode)) continue;
    if (S_ISLNK(link->mode) && link->data == link_root) continue;
    return false;
  }
  return true;
}

// When every entry of table has its counterpart in dir (a directory for a directory, a
// link to link_root otherwise), takes a registration on each counterpart.
bool get_links(ctl_dir* dir, ctl_table* table, ctl_table_root* link_root) {
  if (!links_present(dir, table, link_root)) return false;
  for (ctl_table* entry = table; entry->procname; entry++) {
    ctl_table_header* head;
    find_entry(&head, dir, entry->procname, static_cast<int>(strlen(entry->procname)));
    head->nreg++;
  }
  return true;
}

// A header of link entries, one per entry of table, each leading to link_root, for dir.
ctl_table_header* new_links(ctl_dir* dir, ctl_table* table, ctl_table_root* link_root) {
  int nr_entries = 0;
  size_t name_bytes = 0;
  for (ctl_table* entry = table; entry->procname; entry++) {
    nr_entries++;
    name_bytes += strlen(entry->procname) + 1;
  }
  size_t size = sizeof(ctl_table_header) + sizeof(ctl_node) * nr_entries + sizeof(ctl_table) * (nr_entries + 1) +
                name_bytes;
  auto* links = static_cast<ctl_table_header*>(kzalloc(size, GFP_KERNEL));
  if (!links) return nullptr;
  auto* node = reinterpret_cast<ctl_node*>(links + 1);
  auto* link_table = reinterpret_cast<ctl_table*>(node + nr_entries);
  char* link_name = reinterpret_cast<char*>(link_table + nr_entries + 1);
  ctl_table* link = link_table;
  for (ctl_table* entry = table; entry->procname; entry++, link++) {
    size_t len = strlen(entry->procname) + 1;
    memcpy(link_name, entry->procname, len);
    *link = *entry;
    link->procname = link_name;
    link->mode = LINK_MODE;
    link->data = link_root;
    link_name += len;
  }
  init_header(links, dir->header.root, dir->header.set, node, link_table);
  links->nreg = nr_entries;
  return links;
}

int insert_header(ctl_dir* dir, ctl_table_header* header);

// For a header of another set: links in the /proc/sys set's directory at the same path.
int insert_links(ctl_table_header* head) {
  if (head->set == root_set()) return 0;
  ctl_dir* core_parent = xlate_dir(root_set(), head->parent);
  // No such directory in the /proc/sys set (or one on its way out, which must not be
  // taken again): nothing leads there.
  if (IS_ERR(core_parent) || core_parent->header.unregistering) return 0;
  if (get_links(core_parent, head->table, head->root)) return 0;

  core_parent->header.nreg++;
  spin_unlock(&sysctl_lock);
  ctl_table_header* links = new_links(core_parent, head->table, head->root);
  spin_lock(&sysctl_lock);

  int err = -ENOMEM;
  if (links) {
    err = 0;
    if (get_links(core_parent, head->table, head->root)) {
      kfree(links);
    } else {
      err = insert_header(core_parent, links);
      if (err) kfree(links);
    }
  }
  drop_sysctl_table(&core_parent->header);
  return err;
}

void put_links(ctl_table_header* header) {
  if (header->set == root_set()) return;
  ctl_dir* parent = header->parent;
  ctl_dir* core_parent = xlate_dir(root_set(), parent);
  if (IS_ERR(core_parent)) return;
  for (ctl_table* entry = header->table; entry->procname; entry++) {
    ctl_table_header* link_head;
    ctl_table* link = find_entry(&link_head, core_parent, entry->procname, static_cast<int>(strlen(entry->procname)));
    if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
                 (S_ISLNK(link->mode) && link->data == header->root))) {
      drop_sysctl_table(link_head);
    } else {
      pr_err("sysctl link missing during unregister: ");
      sysctl_print_dir(parent);
      pr_cont("/%s\n", entry->procname);
    }
  }
}

// Links header's entries into dir. Caller holds sysctl_lock (dropped and retaken while
// links are allocated).
int insert_header(ctl_dir* dir, ctl_table_header* header) {
  if (is_empty_dir(&dir->header)) return -EROFS;
  bool made_empty = false;
  if (header->table == sysctl_mount_point) {
    if (!RB_EMPTY_ROOT(&dir->entries)) return -EINVAL;
    set_empty_dir(dir);
    made_empty = true;
  }
  dir->header.nreg++;
  header->parent = dir;
  int err = insert_links(header);
  if (!err) {
    ctl_table* entry = header->table;
    for (; entry->procname; entry++) {
      err = insert_entry(header, entry);
      if (err) break;
    }
    if (!err) return 0;
    for (ctl_table* e = header->table; e != entry; e++) erase_entry(header, e);
    put_links(header);
  }
  if (made_empty) clear_empty_dir(dir);
  header->parent = nullptr;
  drop_sysctl_table(&dir->header);
  return err;
}

// A new directory record: the ctl_dir, its node, its entry and terminator, and the name.
ctl_dir* new_dir(ctl_table_set* set, const char* name, int namelen) {
  size_t size = sizeof(ctl_dir) + sizeof(ctl_node) + 2 * sizeof(ctl_table) + static_cast<size_t>(namelen) + 1;
  auto* dir = static_cast<ctl_dir*>(kzalloc(size, GFP_KERNEL));
  if (!dir) return nullptr;
  auto* node = reinterpret_cast<ctl_node*>(dir + 1);
  auto* table = reinterpret_cast<ctl_table*>(node + 1);
  char* new_name = reinterpret_cast<char*>(table + 2);
  memcpy(new_name, name, static_cast<size_t>(namelen));
  new_name[namelen] = '\0';
  table[0].procname = new_name;
  table[0].mode = DIR_MODE;
  init_header(&dir->header, set->dir.header.root, set, node, table);
  return dir;
}

// The subdirectory of the name in dir, made if missing; the walk reference on dir moves
// to it. On failure the reference is dropped and an error pointer returned.
ctl_dir* get_subdir(ctl_dir* dir, const char* name, int namelen) {
  ctl_table_set* set = dir->header.set;
  ctl_dir* new_ = nullptr;
  ctl_dir* subdir;

  spin_lock(&sysctl_lock);
  subdir = find_live_subdir(dir, name, namelen);
  if (PTR_ERR(subdir) == -ENOENT) {
    spin_unlock(&sysctl_lock);
    new_ = new_dir(set, name, namelen);
    spin_lock(&sysctl_lock);
    subdir = ERR_PTR<ctl_dir>(-ENOMEM);
    if (new_) {
      subdir = find_live_subdir(dir, name, namelen);
      if (PTR_ERR(subdir) == -ENOENT) {
        int err = insert_header(dir, &new_->header);
        subdir = err ? ERR_PTR<ctl_dir>(err) : new_;
      }
    }
  }
  if (!IS_ERR(subdir)) {
    subdir->header.nreg++;
  } else {
    pr_err("sysctl could not get directory: ");
    sysctl_print_dir(dir);
    pr_cont("/%*.*s %ld\n", namelen, namelen, name, PTR_ERR(subdir));
  }
  drop_sysctl_table(&dir->header);
  if (new_) drop_sysctl_table(&new_->header);
  spin_unlock(&sysctl_lock);
  return subdir;
}

__attribute__((format(printf, 3, 4))) int sysctl_err(const char* path, const ctl_table* table, const char* fmt,
                                                     ...) {
  va_list args;
  va_start(args, fmt);
  va_format vaf{fmt, &args};
  pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
  va_end(args);
  return -EINVAL;
}

bool is_vector_handler(proc_handler_t* h) {
  return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax || h == proc_dointvec_jiffies ||
         h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
         h == proc_doulongvec_ms_jiffies_minmax;
}

// Reports every problem of a flat table; -EINVAL if there was any.
int sysctl_check_table(const char* path, const ctl_table* table) {
  int err = 0;
  for (const ctl_table* e = table; e->procname; e++) {
    if (e->child) err = sysctl_err(path, e, "Not a file");
    if (is_vector_handler(e->proc_handler)) {
      if (!e->data) err = sysctl_err(path, e, "No data");
      if (!e->maxlen) err = sysctl_err(path, e, "No maxlen");
    }
    if (!e->proc_handler) err = sysctl_err(path, e, "No proc_handler");
    if ((e->mode & 0666) != e->mode) err = sysctl_err(path, e, "bogus .mode 0%o", e->mode);
  }
  return err;
}

int count_subheaders(const ctl_table* table) {
  if (!table || !table->procname) return 1;
  int has_files = 0, nr_subheaders = 0;
  for (const ctl_table* e = table; e->procname; e++) {
    if (e->child)
      nr_subheaders += count_subheaders(e->child);
    else
      has_files = 1;
  }
  return nr_subheaders + has_files;
}

// Appends name and "/" at pos: the new end, or null when the text (its slash included)
// would reach SYSCTL_PATH_MAX - 1 bytes.
char* append_path(const char* path, char* pos, const char* name) {
  size_t namelen = strlen(name);
  if (static_cast<size_t>(pos - path) + namelen + 2 >= SYSCTL_PATH_MAX) return nullptr;
  memcpy(pos, name, namelen);
  pos[namelen] = '/';
  pos[namelen + 1] = '\0';
  return pos + namelen + 1;
}

// One flat table for the files of this level (a copy when directories sit beside them),
// then the directories' levels; each header goes into the next slot of *subheader.
int register_leaf_sysctl_tables(char* path, char* pos, ctl_table_header*** subheader, ctl_table_set* set,
                                ctl_table* table) {
  int nr_files = 0, nr_dirs = 0;
  for (ctl_table* e = table; e->procname; e++) {
    if (e->child)
      nr_dirs++;
    else
      nr_files++;
  }
  ctl_table* files = table;
  ctl_table* ctl_table_arg = nullptr;
  if (nr_dirs && nr_files) {
    auto* copy = static_cast<ctl_table*>(kzalloc(sizeof(ctl_table) * (nr_files + 1), GFP_KERNEL));
    if (!copy) return -ENOMEM;
    ctl_table_arg = files = copy;
    for (ctl_table* e = table; e->procname; e++)
      if (!e->child) *copy++ = *e;
  }
  if (nr_files || !nr_dirs) {
    ctl_table_header* header = __register_sysctl_table(set, path, files);
    if (!header) {
      kfree(ctl_table_arg);
      return -ENOMEM;
    }
    header->ctl_table_arg = ctl_table_arg;
    *(*subheader)++ = header;
  }
  for (ctl_table* e = table; e->procname; e++) {
    if (!e->child) continue;
    char* child_pos = append_path(path, pos, e->procname);
    if (!child_pos) return -ENAMETOOLONG;
    int err = register_leaf_sysctl_tables(path, child_pos, subheader, set, e->child);
    *pos = '\0';
    if (err) return err;
  }
  return 0;
}

ctl_table empty_table[] = {{}};

}  // namespace

ctl_table* find_entry(ctl_table_header** phead, ctl_dir* dir, const char* name, int namelen) {
  rb_node* node = dir->entries.node;
  while (node) {
    auto* ctl_node_ = container_of(node, ctl_node, node);
    ctl_table* entry = node_entry(ctl_node_);
    const char* procname = entry->procname;
    int cmp = namecmp(name, namelen, procname, static_cast<int>(strlen(procname)));
    if (cmp < 0) {
      node = node->left;
    } else if (cmp > 0) {
      node = node->right;
    } else {
      *phead = ctl_node_->header;
      return entry;
    }
  }
  return nullptr;
}

ctl_dir* xlate_dir(ctl_table_set* set, ctl_dir* dir) {
  if (!dir->header.parent) return &set->dir;
  ctl_dir* parent = xlate_dir(set, dir->header.parent);
  if (IS_ERR(parent)) return parent;
  const char* procname = dir->header.table[0].procname;
  return find_subdir(parent, procname, static_cast<int>(strlen(procname)));
}

void sysctl_print_dir(ctl_dir* dir) {
  if (dir->header.parent) sysctl_print_dir(dir->header.parent);
  pr_cont("%s/", dir->header.table[0].procname);
}

ctl_table_header* sysctl_head_grab(ctl_table_header* head) {
  BUG_ON(!head);
  SysctlLock g;
  return use_table(head) ? head : ERR_PTR<ctl_table_header>(-ENOENT);
}

void sysctl_head_finish(ctl_table_header* head) {
  if (!head) return;
  SysctlLock g;
  unuse_table(head);
}

void sysctl_head_put(ctl_table_header* head) {
  SysctlLock g;
  if (!--head->count) kfree_rcu(head, rcu);
}

ctl_table_header* __register_sysctl_table(ctl_table_set* set, const char* path, ctl_table* table) {
  ctl_table_root* root = set->dir.header.root;
  int nr_entries = count_entries(table);
  auto* header =
      static_cast<ctl_table_header*>(kzalloc(sizeof(ctl_table_header) + sizeof(ctl_node) * nr_entries, GFP_KERNEL));
  if (!header) return nullptr;
  init_header(header, root, set, reinterpret_cast<ctl_node*>(header + 1), table);

  if (sysctl_check_table(path, table) == 0) {
    spin_lock(&sysctl_lock);
    ctl_dir* dir = &set->dir;
    dir->header.nreg++;  // the walk reference, moved down the path
    spin_unlock(&sysctl_lock);

    const char* name = path;
    for (;;) {
      while (*name == '/') name++;
      if (!*name) break;
      const char* nextname = strchrnul(name, '/');
      dir = get_subdir(dir, name, static_cast<int>(nextname - name));
      if (IS_ERR(dir)) break;
      name = nextname;
    }
    if (!IS_ERR(dir)) {
      spin_lock(&sysctl_lock);
      int err = insert_header(dir, header);
      drop_sysctl_table(&dir->header);
      spin_unlock(&sysctl_lock);
      if (!err) return header;
    }
  }
  kfree(header);
  dump_stack();
  return nullptr;
}

ctl_table_header* register_sysctl(const char* path, ctl_table* table) {
  return __register_sysctl_table(root_set(), path, table);
}

ctl_table_header* __register_sysctl_paths(ctl_table_set* set, const ctl_path* path, ctl_table* table) {
  if (!table) table = empty_table;
  ctl_table* ctl_table_arg = table;
  int nr_subheaders = count_subheaders(table);
  ctl_table_header* header = nullptr;

  auto* new_path = static_cast<char*>(kmalloc(SYSCTL_PATH_MAX, GFP_KERNEL));
  if (!new_path) return nullptr;
  char* pos = new_path;
  *pos = '\0';
  for (const ctl_path* component = path; component->procname; component++) {
    pos = append_path(new_path, pos, component->procname);
    if (!pos) goto out;
  }
  while (table->procname && table->child && !table[1].procname) {
    pos = append_path(new_path, pos, table->procname);
    if (!pos) goto out;
    table = table->child;
  }
  if (nr_subheaders == 1) {
    header = __register_sysctl_table(set, new_path, table);
    if (header) header->ctl_table_arg = ctl_table_arg;
  } else {
    header = static_cast<ctl_table_header*>(
        kzalloc(sizeof(ctl_table_header) + sizeof(ctl_table_header*) * nr_subheaders, GFP_KERNEL));
    if (!header) goto out;
    auto** subheaders = reinterpret_cast<ctl_table_header**>(header + 1);
    ctl_table_header** subh = subheaders;
    header->ctl_table_arg = ctl_table_arg;
    if (register_leaf_sysctl_tables(new_path, pos, &subh, set, table)) {
      while (subh > subheaders) {
        ctl_table_header* h = *--subh;
        ctl_table* arg = h->ctl_table_arg;
        unregister_sysctl_table(h);
        kfree(arg);
      }
      kfree(header);
      header = nullptr;
    }
  }
out:
  kfree(new_path);
  return header;
}

ctl_table_header* register_sysctl_paths(const ctl_path* path, ctl_table* table) {
  return __register_sysctl_paths(root_set(), path, table);
}

ctl_table_header* register_sysctl_table(ctl_table* table) {
  static const ctl_path null_path[] = {{}};
  return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(ctl_table_header* header) {
  if (!header) return;
  int nr_subheaders = count_subheaders(header->ctl_table_arg);
  if (unlikely(nr_subheaders > 1)) {
    auto** subheaders = reinterpret_cast<ctl_table_header**>(header + 1);
    for (int i = nr_subheaders - 1; i >= 0; i--) {
      ctl_table_header* subh = subheaders[i];
      ctl_table* table = subh->ctl_table_arg;
      unregister_sysctl_table(subh);
      kfree(table);
    }
    kfree(header);
    return;
  }
  SysctlLock g;
  drop_sysctl_table(header);
}

void setup_sysctl_set(ctl_table_set* set, ctl_table_root* root, int (*is_seen)(ctl_table_set*)) {
  memset(set, 0, sizeof(*set));
  set->is_seen = is_seen;
  init_header(&set->dir.header, root, set, nullptr, root_table);
}

void retire_sysctl_set(ctl_table_set* set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.entries)); }

void register_sysctl_root(ctl_table_root*) {}

// --- The /proc/sys files ------------------------------------------------------------

namespace {

extern const file_operations proc_sys_file_operations;
extern const file_operations proc_sys_dir_file_operations;
extern const inode_operations proc_sys_inode_operations;
extern const inode_operations proc_sys_dir_operations;
extern const dentry_operations proc_sys_dentry_operations;

// The header an inode shows (the /proc/sys directory's own inode has none: the top of the
// /proc/sys set), taken in use.
ctl_table_header* grab_header(inode* ino) {
  ctl_table_header* head = PROC_I(ino)->sysctl_head;
  if (!head) head = &sysctl_table_root.default_set.dir.header;
  return sysctl_head_grab(head);
}

inode* proc_sys_make_inode(super_block* sb, ctl_table_header* head, ctl_table* table) {
  inode* ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  {
    SysctlLock g;
    head->count++;
  }
  proc_inode* ei = PROC_I(ino);
  ei->sysctl_head = head;
  ei->sysctl_entry = table;
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
  ino->i_mode = table->mode;
  if (!S_ISDIR(table->mode)) {
    ino->i_mode |= S_IFREG;
    ino->i_op = &proc_sys_inode_operations;
    ino->i_fop = &proc_sys_file_operations;
  } else {
    ino->i_op = &proc_sys_dir_operations;
    ino->i_fop = &proc_sys_dir_file_operations;
    if (is_empty_dir(head)) make_empty_dir_inode(ino);
  }
  if (head->root->set_ownership) head->root->set_ownership(head, table, &ino->i_uid, &ino->i_gid);
  return ino;
}

// Replaces a link entry and its header (in use) by the entry of the same name in the
// current process's set (taken in use; the link's use ends): 0, or an error with both
// left alone.
int sysctl_follow_link(ctl_table_header** phead, ctl_table** pentry) {
  ctl_table_header* head = *phead;
  ctl_table* entry = *pentry;
  auto* root = static_cast<ctl_table_root*>(entry->data);
  SysctlLock g;
  ctl_table_set* set = root->lookup ? root->lookup(root) : &root->default_set;
  ctl_dir* dir = xlate_dir(set, head->parent);
  if (IS_ERR(dir)) return static_cast<int>(PTR_ERR(dir));
  const char* procname = entry->procname;
  ctl_table_header* target_head;
  ctl_table* target = find_entry(&target_head, dir, procname, static_cast<int>(strlen(procname)));
  if (!target || !use_table(target_head)) return -ENOENT;
  unuse_table(head);
  *phead = target_head;
  *pentry = target;
  return 0;
}

dentry* proc_sys_lookup(inode* dir, dentry* d, unsigned) {
  ctl_table_header* head = grab_header(dir);
  if (IS_ERR(head)) return ERR_PTR<dentry>(PTR_ERR(head));
  ctl_dir* ctl_dir_ = container_of(head, ctl_dir, header);
  ctl_table_header* h = nullptr;
  ctl_table* p;
  {
    SysctlLock g;
    p = find_entry(&h, ctl_dir_, reinterpret_cast<const char*>(d->d_name.name), static_cast<int>(d->d_name.len));
    if (p && !use_table(h)) p = nullptr;
    if (!p) h = nullptr;
  }
  // No negative entry is left behind: a missing name is looked up anew every time.
  dentry* err = ERR_PTR<dentry>(-ENOENT);
  if (p) {
    int ret = S_ISLNK(p->mode) ? sysctl_follow_link(&h, &p) : 0;
    if (ret) {
      err = ERR_PTR<dentry>(ret);
    } else if (inode* ino = proc_sys_make_inode(dir->i_sb, h, p)) {
      d_set_d_op(d, &proc_sys_dentry_operations);
      d_add(d, ino);
      err = nullptr;
    } else {
      err = ERR_PTR<dentry>(-ENOMEM);
    }
  }
  if (h) sysctl_head_finish(h);
  sysctl_head_finish(head);
  return err;
}

int sysctl_perm(ctl_table_header* head, ctl_table* table, int op) {
  int mode = head->root->permissions ? head->root->permissions(head, table) : table->mode;
  // No override for privileged callers: user 0 gets the owner's bits, group 0 the
  // group's, everybody else the others'.
  if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
    mode >>= 6;
  else if (in_egroup_p(GLOBAL_ROOT_GID))
    mode >>= 3;
  if ((op & ~mode & (ACC_READ | ACC_WRITE | ACC_EXEC)) == 0) return 0;
  return -EACCES;
}

int proc_sys_permission(inode* ino, int mask) {
  // Files under /proc/sys are never executed.
  if ((mask & ACC_EXEC) && S_ISREG(ino->i_mode)) return -EACCES;
  ctl_table_header* head = grab_header(ino);
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  ctl_table* table = PROC_I(ino)->sysctl_entry;
  int error;
  if (!table)  // the /proc/sys directory itself
    error = (mask & ACC_WRITE) ? -EACCES : 0;
  else
    error = sysctl_perm(head, table, mask & ~ACC_NOT_BLOCK);
  sysctl_head_finish(head);
  return error;
}

int proc_sys_setattr(dentry* d, attr_change* attr) {
  inode* ino = d_inode(d);
  if (attr->valid & (CHG_MODE | CHG_UID | CHG_GID)) return -EPERM;
  int error = setattr_prepare(d, attr);
  if (error) return error;
  setattr_copy(ino, attr);
  mark_inode_dirty(ino);
  return 0;
}

int proc_sys_getattr(vfsmount*, dentry* d, inode_stat* stat) {
  inode* ino = d_inode(d);
  ctl_table_header* head = grab_header(ino);
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  ctl_table* table = PROC_I(ino)->sysctl_entry;
  generic_fillattr(ino, stat);
  if (table) stat->mode = static_cast<umode_t>((stat->mode & S_IFMT) | table->mode);
  sysctl_head_finish(head);
  return 0;
}

ssize_t proc_sys_call_handler(filp* f, void __user* buf, size_t count, loff_t* ppos, int write) {
  inode* ino = file_inode(f);
  ctl_table_header* head = grab_header(ino);
  if (IS_ERR(head)) return PTR_ERR(head);
  ctl_table* table = PROC_I(ino)->sysctl_entry;
  ssize_t error;
  // The permission is tested again at every call: the effective mode may have changed
  // since the open.
  if (!table || sysctl_perm(head, table, write ? ACC_WRITE : ACC_READ)) {
    error = -EPERM;
  } else if (!table->proc_handler) {
    error = -EINVAL;
  } else {
    size_t res = count;
    error = table->proc_handler(table, write, buf, &res, ppos);
    if (!error) error = static_cast<ssize_t>(res);
  }
  sysctl_head_finish(head);
  return error;
}

ssize_t proc_sys_read(filp* f, char __user* buf, size_t count, loff_t* ppos) {
  return proc_sys_call_handler(f, buf, count, ppos, 0);
}

ssize_t proc_sys_write(filp* f, const char __user* buf, size_t count, loff_t* ppos) {
  return proc_sys_call_handler(f, const_cast<char __user*>(buf), count, ppos, 1);
}

void* poll_event(ctl_table_poll* poll) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<unsigned>(atomic_read(&poll->event))));
}

int proc_sys_open(inode* ino, filp* f) {
  ctl_table_header* head = grab_header(ino);
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  ctl_table* table = PROC_I(ino)->sysctl_entry;
  if (table && table->poll) f->private_data = poll_event(table->poll);
  sysctl_head_finish(head);
  return 0;
}

unsigned proc_sys_poll(filp* f, poll_table* wait) {
  inode* ino = file_inode(f);
  ctl_table_header* head = grab_header(ino);
  if (IS_ERR(head)) return POLLERR | POLLHUP;
  ctl_table* table = PROC_I(ino)->sysctl_entry;
  unsigned ret = DEFAULT_POLLMASK;
  if (table && table->proc_handler && table->poll) {
    poll_wait(f, &table->poll->wait, wait);
    if (f->private_data != poll_event(table->poll)) {
      f->private_data = poll_event(table->poll);
      ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
    }
  }
  sysctl_head_finish(head);
  return ret;
}

// The cached entry of the name below the open directory, made (with its inode) when
// missing; then emitted. False ends the listing.
bool proc_sys_fill_cache(filp* f, readdir_context* ctx, ctl_table_header* head, ctl_table* table) {
  dentry* dir = f->path.dentry;
  unsigned len = static_cast<unsigned>(strlen(table->procname));
  hashed_name qname = QSTR_INIT(table->procname, len);
  qname.hash = full_name_hash(dir, table->procname, len);
  dentry* child = d_lookup(dir, &qname);
  if (!child) {
    wait_queue_head wq;
    init_waitqueue_head(&wq);
    child = d_alloc_parallel(dir, &qname, &wq);
    if (IS_ERR(child)) return false;
    if (d_in_lookup(child)) {
      inode* ino = proc_sys_make_inode(dir->d_sb, head, table);
      if (!ino) {
        d_lookup_done(child);
        dput(child);
        return false;
      }
      d_set_d_op(child, &proc_sys_dentry_operations);
      d_add(child, ino);
    }
  }
  inode* ino = d_inode(child);
  if (!ino) {  // a parallel lookup found nothing: nothing to show
    dput(child);
    return true;
  }
  unsigned long ino_nr = ino->i_ino;
  unsigned type = dt_type(ino->i_mode);
  dput(child);
  return dir_emit(ctx, table->procname, static_cast<int>(len), ino_nr, type);
}

// A link is shown as its target in the current process's set, under the same name; one
// that leads nowhere is left out.
bool proc_sys_link_fill_cache(filp* f, readdir_context* ctx, ctl_table_header* head, ctl_table* table) {
  head = sysctl_head_grab(head);
  if (IS_ERR(head)) return true;
  bool ret = true;
  if (sysctl_follow_link(&head, &table) == 0) ret = proc_sys_fill_cache(f, ctx, head, table);
  sysctl_head_finish(head);
  return ret;
}

// The first entry of dir from node on whose header can be taken in use (into *phead and
// *pentry; *phead null at the end). Caller holds sysctl_lock.
void entry_from(rb_node* node, ctl_table_header** phead, ctl_table** pentry) {
  for (; node; node = rb_next(node)) {
    auto* n = container_of(node, ctl_node, node);
    if (use_table(n->header)) {
      *phead = n->header;
      *pentry = node_entry(n);
      return;
    }
  }
  *phead = nullptr;
  *pentry = nullptr;
}

int proc_sys_readdir(filp* f, readdir_context* ctx) {
  ctl_table_header* head = grab_header(file_inode(f));
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  ctl_dir* dir = container_of(head, ctl_dir, header);
  if (dir_emit_dots(f, ctx)) {
    ctl_table_header* h;
    ctl_table* entry;
    {
      SysctlLock g;
      entry_from(rb_first(&dir->entries), &h, &entry);
    }
    // Entries whose table is going away take no position.
    for (loff_t pos = 2; h; pos++) {
      if (pos >= ctx->pos) {
        bool go_on = S_ISLNK(entry->mode) ? proc_sys_link_fill_cache(f, ctx, h, entry)
                                          : proc_sys_fill_cache(f, ctx, h, entry);
        if (!go_on) {
          sysctl_head_finish(h);
          break;
        }
        ctx->pos = pos + 1;
      }
      // The entry in use stays in the tree, so its successor can be found from it.
      SysctlLock g;
      rb_node* next = rb_next(&h->node[entry - h->table].node);
      unuse_table(h);
      entry_from(next, &h, &entry);
    }
  }
  sysctl_head_finish(head);
  return 0;
}

int proc_sys_revalidate(dentry* d, unsigned flags) {
  if (flags & LKF_RCU) return -ECHILD;
  return !READ_ONCE(PROC_I(d_inode(d))->sysctl_head->unregistering);
}

int proc_sys_delete(const dentry* d) { return !!READ_ONCE(PROC_I(d_inode(d))->sysctl_head->unregistering); }

int sysctl_is_seen(ctl_table_header* p) {
  ctl_table_set* set = p->set;
  SysctlLock g;
  if (p->unregistering) return 0;
  if (!set->is_seen) return 1;
  return set->is_seen(set);
}

// Cached entries of a set the current process does not see never match, so the name is
// looked up anew for it.
int proc_sys_compare(const dentry* d, unsigned len, const char* str, const hashed_name* name) {
  inode* ino = READ_ONCE(d->d_inode);
  if (!ino) return 1;
  if (name->len != len) return 1;
  if (memcmp(name->name, str, len)) return 1;
  ctl_table_header* head = READ_ONCE(PROC_I(ino)->sysctl_head);
  return !head || !sysctl_is_seen(head);
}

const file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
};

const file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_sys_readdir,
};

const inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

const inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

const dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_compare = proc_sys_compare,
    .d_delete = proc_sys_delete,
};

}  // namespace

void proc_sys_poll_notify(ctl_table_poll* poll) {
  if (!poll) return;
  atomic_inc(&poll->event);
  wake_up_interruptible(&poll->wait);
}

int proc_sys_init() {
  proc_dir_entry* proc_sys_root = proc_mkdir("sys", nullptr);
  if (!proc_sys_root) return -ENOMEM;
  proc_sys_root->iops = &proc_sys_dir_operations;
  proc_sys_root->fops = &proc_sys_dir_file_operations;
  proc_sys_root->nlink = 0;
  return sysctl_init();
}

}  // namespace krevo
