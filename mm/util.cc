// Allocating string and memory copies (interim: on the general allocator).
#include <krevo/mm.h>
#include <krevo/slab.h>
#include <krevo/string.h>

// Bounds of the image's read-only data as the host linker lays it out: after the
// text, before the writable data.
extern "C" const char etext[];
extern "C" const char __data_start[];

namespace krevo {

namespace {
bool is_kernel_rodata(const void* p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a >= reinterpret_cast<uintptr_t>(etext) && a < reinterpret_cast<uintptr_t>(__data_start);
}
}  // namespace

char* kstrdup(const char* s, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strlen(s) + 1;
  auto* buf = static_cast<char*>(kmalloc(len, gfp));
  if (buf) memcpy(buf, s, len);
  return buf;
}

char* kstrndup(const char* s, size_t max, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strnlen(s, max);
  auto* buf = static_cast<char*>(kmalloc(len + 1, gfp));
  if (buf) {
    memcpy(buf, s, len);
    buf[len] = '\0';
  }
  return buf;
}

const char* kstrdup_const(const char* s, gfp_t gfp) {
  if (is_kernel_rodata(s)) return s;
  return kstrdup(s, gfp);
}

void kfree_const(const void* p) {
  if (!is_kernel_rodata(p)) kfree(p);
}

void* kmemdup(const void* src, size_t len, gfp_t gfp) {
  void* p = kmalloc(len, gfp);
  if (p) memcpy(p, src, len);
  return p;
}

char* kmemdup_nul(const char* s, size_t len, gfp_t gfp) {
  if (!s) return nullptr;
  auto* buf = static_cast<char*>(kmalloc(len + 1, gfp));
  if (buf) {
    memcpy(buf, s, len);
    buf[len] = '\0';
  }
  return buf;
}

}  // namespace krevo

namespace krevo {

// Interim: no task has an address space yet, so every command line is empty.
int get_cmdline(task_struct*, char*, int) { return 0; }

}  // namespace krevo
