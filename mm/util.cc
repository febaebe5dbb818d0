// Kernel-memory string copies and the command line of a task (interim: no task has an
// address space yet, so every command line is empty).
#include <krevo/mm.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace krevo {

int get_cmdline(task_struct*, char*, int) { return 0; }

char* kstrdup(const char* s, gfp_t gfp) {
  if (!s) return nullptr;
  return static_cast<char*>(kmemdup(s, strlen(s) + 1, gfp));
}

char* kstrndup(const char* s, size_t max, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strnlen(s, max);
  char* p = static_cast<char*>(kmalloc(len + 1, gfp));
  if (p) {
    memcpy(p, s, len);
    p[len] = 0;
  }
  return p;
}

void* kmemdup(const void* src, size_t len, gfp_t gfp) {
  void* p = kmalloc(len, gfp);
  if (p) memcpy(p, src, len);
  return p;
}

}  // namespace krevo
