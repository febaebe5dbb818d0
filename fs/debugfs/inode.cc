// The debug file system (interim: directories and files are recorded, named below their
// parent, and simple attribute files can be read; nothing is mounted).
#include <krevo/dcache.h>
#include <krevo/debugfs.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/string.h>

namespace krevo {

namespace {
constexpr int MAX_DIRS = 32;
dentry debugfs_root_entry;
dentry dirs[MAX_DIRS];
// What a simple attribute file shows (null ops for other entries).
struct attr_file {
  void* data;
  const simple_attr_ops* ops;
};
attr_file attrs[MAX_DIRS];
int nr_dirs;

// The root: its own parent, named "".
dentry* debugfs_root() {
  debugfs_root_entry.d_parent = &debugfs_root_entry;
  debugfs_root_entry.d_name = QSTR_INIT("", 0);
  return &debugfs_root_entry;
}

// A new entry named below parent (the root when null), or null when the table is full.
dentry* new_entry(const char* name, dentry* parent) {
  if (nr_dirs == MAX_DIRS) return nullptr;
  attrs[nr_dirs] = {nullptr, nullptr};
  dentry* d = &dirs[nr_dirs++];
  d->d_parent = parent ? parent : debugfs_root();
  d->d_name = QSTR_INIT(name, static_cast<u32>(strlen(name)));
  return d;
}

}  // namespace

dentry* debugfs_create_dir(const char* name, dentry* parent) { return new_entry(name, parent); }

dentry* debugfs_create_u32(const char* name, u16, dentry* parent, u32*) {
  return new_entry(name, parent);
}

dentry* debugfs_create_file(const char* name, u16, dentry* parent, void* data,
                            const simple_attr_ops* ops) {
  dentry* d = new_entry(name, parent);
  if (d) attrs[d - dirs] = {data, ops};
  return d;
}

dentry* debugfs_lookup(const char* name, dentry* parent) {
  if (!parent) parent = debugfs_root();
  for (int i = nr_dirs - 1; i >= 0; i--)
    if (dirs[i].d_parent == parent && strcmp(reinterpret_cast<const char*>(dirs[i].d_name.name), name) == 0)
      return &dirs[i];
  return nullptr;
}

int debugfs_attr_read(dentry* file, char* buf, size_t size) {
  const attr_file& a = attrs[file - dirs];
  if (!a.ops || !a.ops->get) return -EPERM;
  u64 val;
  int ret = a.ops->get(a.data, &val);
  if (ret) return ret;
  return scnprintf(buf, size, a.ops->fmt, static_cast<unsigned long long>(val));
}

}  // namespace krevo
