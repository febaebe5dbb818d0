// Reading executables for the program loader (interim: a file's contents are a buffer of
// kernel memory it names; no page cache behind it).
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/string.h>

namespace krevo {

int kernel_read(file* f, loff_t offset, char* addr, unsigned long count) {
  if (!f || !f->f_contents) return -EBADF;
  if (offset < 0) return -EINVAL;
  if (offset >= f->f_size) return 0;
  loff_t left = f->f_size - offset;
  unsigned long n = static_cast<loff_t>(count) < left ? count : static_cast<unsigned long>(left);
  memcpy(addr, static_cast<const char*>(f->f_contents) + offset, n);
  return static_cast<int>(n);
}

}  // namespace krevo
