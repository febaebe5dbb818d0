// Directory entries (interim: the fields that name formatting reads).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct qstr {
  u32 hash;
  u32 len;
  const unsigned char* name;
};

// An entry that is its own parent is the root.
struct dentry {
  dentry* d_parent;
  qstr d_name;
};

inline bool IS_ROOT(const dentry* d) { return d == d->d_parent; }

}  // namespace krevo
