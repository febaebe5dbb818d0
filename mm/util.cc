// Allocating copies of strings and buffers, from kernel memory or from user space.
#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/sections.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/uaccess.h>

namespace krevo {

char* kstrdup(const char* s, gfp_t gfp) {
  if (!s) return nullptr;
  return static_cast<char*>(kmemdup(s, strlen(s) + 1, gfp));
}

char* kstrndup(const char* s, size_t max, gfp_t gfp) {
  if (!s) return nullptr;
  return kmemdup_nul(s, strnlen(s, max), gfp);
}

const char* kstrdup_const(const char* s, gfp_t gfp) {
  if (!s || is_kernel_rodata(s)) return s;
  return kstrdup(s, gfp);
}

void kfree_const(const void* p) {
  if (!is_kernel_rodata(p)) kfree(p);
}

void* kmemdup(const void* src, size_t len, gfp_t gfp) {
  void* p = __kmalloc(len, gfp);
  if (p) memcpy(p, src, len);
  return p;
}

char* kmemdup_nul(const char* s, size_t len, gfp_t gfp) {
  if (!s) return nullptr;
  auto* buf = static_cast<char*>(__kmalloc(len + 1, gfp));
  if (buf) {
    memcpy(buf, s, len);
    buf[len] = '\0';
  }
  return buf;
}

namespace {

// The user copy into a new block of len + extra bytes.
void* dup_user(const void __user* src, size_t len, size_t extra) {
  if (len > static_cast<size_t>(-1) - extra) return ERR_PTR<void>(-ENOMEM);
  void* p = __kmalloc(len + extra, GFP_KERNEL);
  if (!p) return ERR_PTR<void>(-ENOMEM);
  if (!access_ok(VERIFY_READ, src, len)) {
    memset(p, 0, len + extra);
    kfree(p);
    return ERR_PTR<void>(-EFAULT);
  }
  if (__copy_from_user(p, src, len)) {
    kfree(p);
    return ERR_PTR<void>(-EFAULT);
  }
  return p;
}

}  // namespace

void* memdup_user(const void __user* src, size_t len) { return dup_user(src, len, 0); }

void* memdup_user_nul(const void __user* src, size_t len) {
  void* p = dup_user(src, len, 1);
  if (!IS_ERR(p)) static_cast<char*>(p)[len] = '\0';
  return p;
}

char* strndup_user(const char __user* s, long n) {
  long length = strnlen_user(s, n);
  if (!length) return ERR_PTR<char>(-EFAULT);
  if (length > n) return ERR_PTR<char>(-EINVAL);
  auto* p = static_cast<char*>(memdup_user(s, static_cast<size_t>(length)));
  if (IS_ERR(p)) return p;
  // The string may have changed between the two reads.
  p[length - 1] = '\0';
  return p;
}

}  // namespace krevo

namespace krevo {

// Interim: no task has an address space yet, so every command line is empty.
int get_cmdline(task_struct*, char*, int) { return 0; }

}  // namespace krevo
