// I/O vectors from user memory (interim: the copy-and-check that the vectored system
// calls use).
#include <krevo/kernel.h>
#include <krevo/slab.h>
#include <krevo/uio.h>

namespace krevo {

ssize_t rw_copy_check_uvector(int type, const iovec __user* uvector, unsigned long nr_segs,
                              unsigned long fast_segs, iovec* fast_pointer, iovec** ret_pointer) {
  iovec* iov = fast_pointer;
  ssize_t ret = 0;
  if (nr_segs == 0) goto out;
  if (nr_segs > UIO_MAXIOV) {
    ret = -EINVAL;
    goto out;
  }
  if (nr_segs > fast_segs) {
    iov = static_cast<iovec*>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
    if (!iov) {
      ret = -ENOMEM;
      goto out;
    }
  }
  if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
    ret = -EFAULT;
    goto out;
  }
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    void __user* buf = iov[seg].iov_base;
    ssize_t len = static_cast<ssize_t>(iov[seg].iov_len);
    if (len < 0) {
      ret = -EINVAL;
      goto out;
    }
    if (type >= 0 && unlikely(!access_ok(buf, static_cast<size_t>(len)))) {
      ret = -EFAULT;
      goto out;
    }
    // The total stops at the largest transfer: this piece is cut, the rest emptied.
    if (static_cast<size_t>(len) > MAX_RW_COUNT - static_cast<size_t>(ret)) {
      len = static_cast<ssize_t>(MAX_RW_COUNT) - ret;
      iov[seg].iov_len = static_cast<size_t>(len);
    }
    ret += len;
  }
out:
  *ret_pointer = iov;
  return ret;
}

}  // namespace krevo
