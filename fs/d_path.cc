// Path names of files (interim: the names of the entry and its parents up to the root;
// there are no mounts yet).
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/string.h>

namespace krevo {

char* file_path(file* f, char* buf, int buflen) {
  if (buflen < 1) return ERR_PTR<char>(-ENAMETOOLONG);
  char* p = buf + buflen;
  *--p = 0;
  const struct dentry* d = f->f_path.dentry;
  bool named = false;
  for (; d && !IS_ROOT(d); d = d->d_parent) {
    if (p - buf < static_cast<ptrdiff_t>(d->d_name.len) + 1) return ERR_PTR<char>(-ENAMETOOLONG);
    p -= d->d_name.len;
    memcpy(p, d->d_name.name, d->d_name.len);
    *--p = '/';
    named = true;
  }
  if (!named) {
    if (p == buf) return ERR_PTR<char>(-ENAMETOOLONG);
    *--p = '/';
  }
  return p;
}

}  // namespace krevo
