// The debug file system (interim: directories are recorded, named below their parent;
// nothing is mounted and no file shows them).
#include <krevo/dcache.h>
#include <krevo/debugfs.h>
#include <krevo/string.h>

namespace krevo {

namespace {
constexpr int MAX_DIRS = 16;
dentry debugfs_root = {&debugfs_root, {0, 0, reinterpret_cast<const unsigned char*>("")}};
dentry dirs[MAX_DIRS];
int nr_dirs;
}  // namespace

dentry* debugfs_create_dir(const char* name, dentry* parent) {
  if (nr_dirs == MAX_DIRS) return nullptr;
  dentry* d = &dirs[nr_dirs++];
  d->d_parent = parent ? parent : &debugfs_root;
  d->d_name = {0, static_cast<u32>(strlen(name)), reinterpret_cast<const unsigned char*>(name)};
  return d;
}

}  // namespace krevo
