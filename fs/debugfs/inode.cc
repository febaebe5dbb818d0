// The debug file system (interim: directories and value files are recorded, named below
// their parent; nothing is mounted and nothing shows them).
#include <krevo/dcache.h>
#include <krevo/debugfs.h>
#include <krevo/string.h>

namespace krevo {

namespace {
constexpr int MAX_DIRS = 32;
dentry debugfs_root = {&debugfs_root, {0, 0, reinterpret_cast<const unsigned char*>("")}};
dentry dirs[MAX_DIRS];
int nr_dirs;

// A new entry named below parent (the root when null), or null when the table is full.
dentry* new_entry(const char* name, dentry* parent) {
  if (nr_dirs == MAX_DIRS) return nullptr;
  dentry* d = &dirs[nr_dirs++];
  d->d_parent = parent ? parent : &debugfs_root;
  d->d_name = {0, static_cast<u32>(strlen(name)), reinterpret_cast<const unsigned char*>(name)};
  return d;
}

}  // namespace

dentry* debugfs_create_dir(const char* name, dentry* parent) { return new_entry(name, parent); }

dentry* debugfs_create_u32(const char* name, u16, dentry* parent, u32*) {
  return new_entry(name, parent);
}

}  // namespace krevo
