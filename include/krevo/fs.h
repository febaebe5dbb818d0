// Open files and paths (interim: the fields and calls the library needs).
#pragma once
#include <krevo/dcache.h>
#include <krevo/genhd.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned PATH_MAX = 4096;

struct vfsmount;

struct path {
  vfsmount* mnt;
  struct dentry* dentry;
};

struct file {
  path f_path;
};

// The NUL-terminated path of the file, built from the end of buf; an error pointer
// (-ENAMETOOLONG) when it does not fit.
char* file_path(file* f, char* buf, int buflen);

}  // namespace krevo
