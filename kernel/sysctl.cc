// The generic sysctl value handlers (interim: signed integer vectors only, the text taken
// and given whole at position 0, no /proc/sys tree to reach them).
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/sysctl.h>

#include "asm/uaccess.h"

namespace krevo {

namespace {

constexpr size_t kTextMax = 256;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

int proc_dointvec(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  int* vals = static_cast<int*>(table->data);
  unsigned n = table->maxlen > 0 ? static_cast<unsigned>(table->maxlen) / 4 : 0;
  if (!vals || !n || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  char text[kTextMax + 1];
  if (write) {
    size_t len = *lenp < kTextMax ? *lenp : kTextMax;
    if (copy_from_user(text, buffer, len)) return -EFAULT;
    text[len] = '\0';
    int parsed[8];
    unsigned count = 0;
    char* p = text;
    for (;;) {
      while (is_space(*p)) p++;
      if (!*p || count == n || count == 8) break;
      char* end;
      long long v = simple_strtoll(p, &end, 10);
      if (end == p || (*end && !is_space(*end)) || v < -2147483648LL || v > 2147483647LL) return -EINVAL;
      parsed[count++] = static_cast<int>(v);
      p = end;
    }
    if (!count) return -EINVAL;
    for (unsigned i = 0; i < count; i++) vals[i] = parsed[i];
    *ppos += static_cast<loff_t>(*lenp);
    return 0;
  }
  size_t len = 0;
  for (unsigned i = 0; i < n && len < kTextMax; i++)
    len += static_cast<size_t>(scnprintf(text + len, kTextMax + 1 - len, "%s%d", i ? "\t" : "", vals[i]));
  len += static_cast<size_t>(scnprintf(text + len, kTextMax + 1 - len, "\n"));
  if (len > *lenp) len = *lenp;
  if (copy_to_user(buffer, text, len)) return -EFAULT;
  *lenp = len;
  *ppos += static_cast<loff_t>(len);
  return 0;
}

}  // namespace krevo
