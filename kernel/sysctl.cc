// The generic sysctl value handlers: text to and from integer vectors (plain, bounded,
// in jiffies), unsigned long vectors, strings and large bitmaps, and the taint and
// core-dump handlers built on them; and the base tables registered at start-up.
#include <krevo/sysctl.h>
#include <krevo/writeback.h>
#include <krevo/bitmap.h>
#include <krevo/capability.h>
#include <krevo/bitops.h>
#include <krevo/cred.h>
#include <krevo/ctype.h>
#include <krevo/errno.h>
#include <krevo/jiffies.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/mm_fault.h>
#include <krevo/namei.h>
#include <krevo/pid.h>
#include <krevo/printk.h>
#include <krevo/rcupdate.h>
#include <krevo/rtmutex.h>
#include <krevo/sched.h>
#include <krevo/sched_param.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/swap.h>
#include <krevo/task.h>
#include <krevo/uidgid.h>
#include <krevo/vmstat.h>

#include "sched/sched.h"

#include "asm/uaccess.h"

namespace krevo {

int sysctl_writes_strict = SYSCTL_WRITES_STRICT;
int suid_dumpable;
char core_pattern[CORENAME_MAX_SIZE] = "core";

namespace {

// Input beyond this is cut off; a number is read from at most kNumberMax characters.
constexpr size_t kInputMax = 4095;
constexpr size_t kNumberMax = 21;
constexpr int USER_HZ = 100;
constexpr int INT_MAX = 0x7FFFFFFF;

constexpr char kSpaceSep[] = " \t\n";

bool is_sep(char c, const char* seps) { return c && strchr(seps, c); }

// The text of a write: at most kInputMax bytes of the user's, terminated.
struct Input {
  char* text = nullptr;
  size_t left = 0;
  ~Input() { kfree(text); }
  [[nodiscard]] int take(const void __user* buffer, size_t len) {
    if (len > kInputMax) len = kInputMax;
    text = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!text) return -ENOMEM;
    if (copy_from_user(text, buffer, len)) return -EFAULT;
    text[len] = '\0';
    left = len;
    return 0;
  }
};

// Skips the characters of set; returns how many.
size_t skip_chars(char** p, size_t* left, const char* set) {
  size_t n = 0;
  while (*left && is_sep(**p, set)) {
    (*p)++;
    (*left)--;
    n++;
  }
  return n;
}

// A number from the text: an optional "-" (only when more than the sign is left), then a
// digit, then the rest in base-0 notation. A number filling all kNumberMax characters
// might run on, so it is refused. When more text follows, the next character must be one
// of accept (none: anything goes); *next gets it. A value beyond 32 bits sets *overflow
// (the handlers treat it as out of range rather than letting it wrap).
int get_number(char** p, size_t* left, u64* val, bool* neg, bool* overflow, const char* accept,
               char* next) {
  if (!*left) return -EINVAL;
  size_t len = *left < kNumberMax ? *left : kNumberMax;
  const char* s = *p;
  size_t i = 0;
  *neg = false;
  if (s[0] == '-' && *left > 1) {
    *neg = true;
    i = 1;
  }
  if (i >= len || s[i] < '0' || s[i] > '9') return -EINVAL;
  unsigned base = 10;
  if (s[i] == '0') {
    base = 8;
    if (i + 1 < len && (s[i + 1] == 'x' || s[i + 1] == 'X') && i + 2 < len && isxdigit(s[i + 2])) {
      base = 16;
      i += 2;
    }
  }
  u64 v = 0;
  *overflow = false;
  for (; i < len; i++) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else break;
    if (d >= base) break;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) {
      *overflow = true;
      v = 0x100000000ull;  // keeps growing bounded; the value is refused anyway
    }
  }
  if (i == kNumberMax) return -EINVAL;
  if (i < *left && accept && !is_sep(s[i], accept)) return -EINVAL;
  if (next && i < *left) *next = s[i];
  *val = v;
  *p += i;
  *left -= i;
  return 0;
}

// The output of a read: at most the caller's length, copied straight to user memory.
struct Output {
  char __user* buf;
  size_t left;
  int err = 0;
  void put(const char* s, size_t n) {
    if (err) return;
    if (n > left) n = left;
    if (n && copy_to_user(buf, s, n)) {
      err = -EFAULT;
      return;
    }
    buf += n;
    left -= n;
  }
  void put_char(char c) { put(&c, 1); }
  void put_number(unsigned long v, bool neg) {
    char tmp[24];
    int n = scnprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", v);
    put(tmp, static_cast<size_t>(n));
  }
};

bool warned_sysctl_write;

void warn_sysctl_write(const ctl_table* table) {
  if (warned_sysctl_write) return;
  warned_sysctl_write = true;
  pr_warn("%s wrote to %s when file position was not 0!\n"
          "This will not be supported in the future. To silence this\n"
          "warning, set kernel.sysctl_writes_strict = -1\n",
          current->comm, table->procname);
}

// The write policy for a write at a non-zero position: true when the write is done with
// (strict: nothing changes and the whole length counts as written).
bool write_at_position(const ctl_table* table, size_t* lenp, loff_t* ppos) {
  switch (sysctl_writes_strict) {
    case SYSCTL_WRITES_STRICT:
      *ppos += static_cast<loff_t>(*lenp);
      return true;
    case SYSCTL_WRITES_WARN:
      warn_sysctl_write(table);
      return false;
    default:
      return false;
  }
}

// Conversion between one element and (sign, magnitude); non-zero when refused.
using int_conv = int(bool* neg, u64* lval, int* valp, int write, void* data);

// An element read out as sign and magnitude.
u64 magnitude(int v, bool* neg) {
  *neg = v < 0;
  return v < 0 ? static_cast<u64>(-static_cast<s64>(v)) : static_cast<u64>(v);
}

int conv_plain(bool* neg, u64* lval, int* valp, int write, void*) {
  if (write) {
    if (*neg) {
      if (*lval > 0x80000000ull) return -EINVAL;
      *valp = static_cast<int>(-static_cast<s64>(*lval));
    } else {
      if (*lval > 0x7FFFFFFFull) return -EINVAL;
      *valp = static_cast<int>(*lval);
    }
    return 0;
  }
  *lval = magnitude(*valp, neg);
  return 0;
}

struct minmax {
  const int* min;
  const int* max;
};

int conv_minmax(bool* neg, u64* lval, int* valp, int write, void* data) {
  if (!write) return conv_plain(neg, lval, valp, write, data);
  int v;
  if (conv_plain(neg, lval, &v, write, nullptr)) return -EINVAL;
  auto* m = static_cast<minmax*>(data);
  if ((m->min && v < *m->min) || (m->max && v > *m->max)) return -EINVAL;
  *valp = v;
  return 0;
}

// Jiffies shown in seconds.
int conv_jiffies(bool* neg, u64* lval, int* valp, int write, void*) {
  if (write) {
    if (*lval > static_cast<u64>(INT_MAX / HZ)) return -EINVAL;
    int v = static_cast<int>(*lval) * HZ;
    *valp = *neg ? -v : v;
    return 0;
  }
  *lval = magnitude(*valp, neg) / HZ;
  return 0;
}

// Jiffies shown in clock ticks of USER_HZ.
int conv_userhz_jiffies(bool* neg, u64* lval, int* valp, int write, void*) {
  if (write) {
    if (*lval > static_cast<u64>(INT_MAX / HZ) * USER_HZ) return -EINVAL;
    int v = static_cast<int>(*lval * (HZ / USER_HZ));
    *valp = *neg ? -v : v;
    return 0;
  }
  *lval = magnitude(*valp, neg) / (HZ / USER_HZ);
  return 0;
}

// Jiffies shown in milliseconds; a written value must give a non-negative 32-bit count.
int conv_ms_jiffies(bool* neg, u64* lval, int* valp, int write, void*) {
  if (write) {
    u64 jif = *lval * HZ / MSEC_PER_SEC;
    if (*neg || jif > 0x7FFFFFFFull) return -EINVAL;
    *valp = static_cast<int>(jif);
    return 0;
  }
  *lval = magnitude(*valp, neg) * MSEC_PER_SEC / HZ;
  return 0;
}

// The vector engine both integer kinds share. elem.store(i, neg, magnitude, overflow)
// takes or skips a written element (0) or refuses it (an error); elem.show(i, &neg,
// &magnitude) gives a read one (non-zero: refused). A write that stores no element fails;
// a full vector takes the rest of the input without looking at it.
template <typename Elem>
int do_proc_vector(void* tbl_data, size_t count, ctl_table* table, int write, void __user* buffer,
                   size_t* lenp, loff_t* ppos, Elem& elem) {
  if (!tbl_data || !count || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  if (write && *ppos && write_at_position(table, lenp, ppos)) return 0;
  int err = 0;
  size_t i = 0;
  if (write) {
    Input in;
    if (int e = in.take(buffer, *lenp)) return e;
    char* p = in.text;
    size_t left = in.left;
    for (; left && i < count; i++) {
      skip_chars(&p, &left, kSpaceSep);
      if (!left) break;
      u64 val;
      bool neg, overflow;
      err = get_number(&p, &left, &val, &neg, &overflow, kSpaceSep, nullptr);
      if (!err) err = elem.store(i, neg, val, overflow);
      if (err) break;
    }
    if (!err && left) skip_chars(&p, &left, kSpaceSep);
    if (!i) return err ? err : -EINVAL;
    if (!err && i == count) left = 0;
    *lenp -= left;
    *ppos += static_cast<loff_t>(*lenp);
    return err;
  }
  Output out{static_cast<char __user*>(buffer), *lenp};
  for (; i < count && out.left; i++) {
    u64 val;
    bool neg;
    if (elem.show(i, &neg, &val)) {
      err = -EINVAL;
      break;
    }
    if (i) out.put_char('\t');
    out.put_number(static_cast<unsigned long>(val), neg);
  }
  if (!err && i && out.left) out.put_char('\n');
  if (out.err) return out.err;
  *lenp -= out.left;
  *ppos += static_cast<loff_t>(*lenp);
  return err;
}

int do_proc_dointvec(void* tbl_data, ctl_table* table, int write, void __user* buffer, size_t* lenp,
                     loff_t* ppos, int_conv* conv, void* data) {
  struct {
    int* vals;
    int_conv* conv;
    void* data;
    int store(size_t i, bool neg, u64 val, bool overflow) {
      return overflow || conv(&neg, &val, &vals[i], 1, data) ? -EINVAL : 0;
    }
    int show(size_t i, bool* neg, u64* val) { return conv(neg, val, &vals[i], 0, data); }
  } elem{static_cast<int*>(tbl_data), conv, data};
  size_t count = table->maxlen > 0 ? static_cast<size_t>(table->maxlen) / sizeof(int) : 0;
  return do_proc_vector(tbl_data, count, table, write, buffer, lenp, ppos, elem);
}

// Values are scaled by convmul / convdiv when written and back when read; negative ones and
// ones outside the bounds leave their element alone, without an error.
int do_proc_doulongvec_minmax(void* tbl_data, ctl_table* table, int write, void __user* buffer,
                              size_t* lenp, loff_t* ppos, unsigned long convmul,
                              unsigned long convdiv) {
  struct {
    unsigned long* vals;
    const unsigned long* min;
    const unsigned long* max;
    unsigned long convmul, convdiv;
    int store(size_t i, bool neg, u64 val, bool overflow) {
      if (neg || overflow) return 0;
      val = val * convmul / convdiv;
      if (val > 0xFFFFFFFFull || (min && val < *min) || (max && val > *max)) return 0;
      vals[i] = static_cast<unsigned long>(val);
      return 0;
    }
    int show(size_t i, bool* neg, u64* val) {
      *neg = false;
      *val = static_cast<u64>(vals[i]) * convdiv / convmul;
      return 0;
    }
  } elem{static_cast<unsigned long*>(tbl_data), static_cast<const unsigned long*>(table->extra1),
         static_cast<const unsigned long*>(table->extra2), convmul, convdiv};
  size_t count = table->maxlen > 0 ? static_cast<size_t>(table->maxlen) / sizeof(unsigned long) : 0;
  return do_proc_vector(tbl_data, count, table, write, buffer, lenp, ppos, elem);
}

int do_proc_dostring(char* data, int maxlen, const ctl_table* table, int write,
                     void __user* buffer, size_t* lenp, loff_t* ppos) {
  if (!data || maxlen <= 0 || !*lenp) {
    *lenp = 0;
    return 0;
  }
  size_t cap = static_cast<size_t>(maxlen);
  if (write) {
    size_t len = 0;
    if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
      len = strnlen(data, cap - 1);
      if (*ppos > static_cast<loff_t>(len)) return 0;
      len = static_cast<size_t>(*ppos);
    } else if (*ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN) {
      warn_sysctl_write(table);
    }
    *ppos += static_cast<loff_t>(*lenp);
    size_t take = *lenp;
    if (take > cap - 1 - len) take = cap - 1 - len;
    char chunk[64];
    const char __user* src = static_cast<const char __user*>(buffer);
    for (size_t done = 0; done < take;) {
      size_t n = take - done < sizeof(chunk) ? take - done : sizeof(chunk);
      if (copy_from_user(chunk, src + done, n)) return -EFAULT;
      for (size_t i = 0; i < n; i++) {
        if (chunk[i] == '\0' || chunk[i] == '\n') {
          data[len] = '\0';
          return 0;
        }
        data[len++] = chunk[i];
      }
      done += n;
    }
    data[len] = '\0';
    return 0;
  }
  size_t len = strnlen(data, cap);
  if (*ppos > static_cast<loff_t>(len)) {
    *lenp = 0;
    return 0;
  }
  data += *ppos;
  len -= static_cast<size_t>(*ppos);
  if (len > *lenp) len = *lenp;
  if (len && copy_to_user(buffer, data, len)) return -EFAULT;
  if (len < *lenp) {
    const char nl = '\n';
    if (copy_to_user(static_cast<char __user*>(buffer) + len, &nl, 1)) return -EFAULT;
    len++;
  }
  *lenp = len;
  *ppos += static_cast<loff_t>(len);
  return 0;
}

// The core-dump safety check after a core-dump setting was read or written.
void validate_coredump_safety() {
  if (suid_dumpable == SUID_DUMP_ROOT && core_pattern[0] != '/' && core_pattern[0] != '|')
    pr_warn("Unsafe core_pattern used with fs.suid_dumpable=2.\n"
            "Pipe handler or fully qualified core dump path required.\n"
            "Set kernel.core_pattern before fs.suid_dumpable.\n");
}

}  // namespace

int proc_dointvec(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  return do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv_plain, nullptr);
}

int proc_douintvec(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  auto conv = [](bool* neg, u64* lval, int* valp, int write, void*) -> int {
    if (write) {
      if (*neg || *lval > 0xFFFFFFFFull) return -EINVAL;
      *reinterpret_cast<unsigned*>(valp) = static_cast<unsigned>(*lval);
      return 0;
    }
    *neg = false;
    *lval = *reinterpret_cast<unsigned*>(valp);
    return 0;
  };
  return do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, nullptr);
}

int proc_dointvec_minmax(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  minmax m{static_cast<const int*>(table->extra1), static_cast<const int*>(table->extra2)};
  return do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv_minmax, &m);
}

int proc_dointvec_jiffies(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  return do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv_jiffies, nullptr);
}

int proc_dointvec_userhz_jiffies(ctl_table* table, int write, void __user* buffer, size_t* lenp,
                                 loff_t* ppos) {
  return do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv_userhz_jiffies, nullptr);
}

int proc_dointvec_ms_jiffies(ctl_table* table, int write, void __user* buffer, size_t* lenp,
                             loff_t* ppos) {
  return do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv_ms_jiffies, nullptr);
}

int proc_doulongvec_minmax(ctl_table* table, int write, void __user* buffer, size_t* lenp,
                           loff_t* ppos) {
  return do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(ctl_table* table, int write, void __user* buffer,
                                      size_t* lenp, loff_t* ppos) {
  return do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000);
}

int proc_dostring(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  return do_proc_dostring(static_cast<char*>(table->data), table->maxlen, table, write, buffer, lenp,
                          ppos);
}

int proc_dointvec_minmax_sysadmin(ctl_table* table, int write, void __user* buffer, size_t* lenp,
                                  loff_t* ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_dointvec_minmax_coredump(ctl_table* table, int write, void __user* buffer, size_t* lenp,
                                  loff_t* ppos) {
  int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (!err) validate_coredump_safety();
  return err;
}

int proc_dostring_coredump(ctl_table* table, int write, void __user* buffer, size_t* lenp,
                           loff_t* ppos) {
  int err = proc_dostring(table, write, buffer, lenp, ppos);
  if (!err) validate_coredump_safety();
  return err;
}

int proc_taint(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  unsigned long tmptaint = get_taint();
  ctl_table t = *table;
  t.data = &tmptaint;
  t.maxlen = sizeof(tmptaint);
  t.extra1 = t.extra2 = nullptr;
  int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
  if (err < 0) return err;
  // Taints are only ever added.
  if (write)
    for (unsigned i = 0; i < BITS_PER_LONG && (tmptaint >> i); i++)
      if ((tmptaint >> i) & 1) add_taint(i, LOCKDEP_STILL_OK);
  return err;
}

int proc_do_large_bitmap(ctl_table* table, int write, void __user* buffer, size_t* lenp,
                         loff_t* ppos) {
  auto* bitmap = *static_cast<unsigned long**>(table->data);
  unsigned long bitmap_len = static_cast<unsigned long>(table->maxlen);
  if (!bitmap || !bitmap_len || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  if (write) {
    Input in;
    if (int e = in.take(buffer, *lenp)) return e;
    char* p = in.text;
    size_t left = in.left;
    size_t words = BITS_TO_LONGS(bitmap_len);
    auto* tmp = static_cast<unsigned long*>(kcalloc(words, sizeof(unsigned long), GFP_KERNEL));
    if (!tmp) return -ENOMEM;
    int err = 0;
    skip_chars(&p, &left, "\n");
    while (!err && left) {
      u64 a, b;
      bool neg, overflow;
      char c = 0;
      err = get_number(&p, &left, &a, &neg, &overflow, "-,\n", &c);
      if (err) break;
      if (neg || overflow || a >= bitmap_len) {
        err = -EINVAL;
        break;
      }
      b = a;
      if (left) {
        p++;
        left--;
      }
      if (c == '-') {
        c = 0;
        err = get_number(&p, &left, &b, &neg, &overflow, ",\n", &c);
        if (err) break;
        if (neg || overflow || b >= bitmap_len || a > b) {
          err = -EINVAL;
          break;
        }
        if (left) {
          p++;
          left--;
        }
      }
      bitmap_set(tmp, static_cast<unsigned>(a), static_cast<int>(b - a + 1));
      skip_chars(&p, &left, "\n");
    }
    if (!err) {
      if (*ppos) bitmap_or(bitmap, bitmap, tmp, static_cast<unsigned>(bitmap_len));
      else memcpy(bitmap, tmp, words * sizeof(unsigned long));
      *lenp -= left;
      *ppos += static_cast<loff_t>(*lenp);
    }
    kfree(tmp);
    return err;
  }

  Output out{static_cast<char __user*>(buffer), *lenp};
  bool first = true;
  for (unsigned long bit_b = 0; out.left;) {
    unsigned long bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
    if (bit_a >= bitmap_len) break;
    bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
    if (!first) out.put_char(',');
    out.put_number(bit_a, false);
    if (bit_a != bit_b) {
      out.put_char('-');
      out.put_number(bit_b, false);
    }
    first = false;
    bit_b++;
  }
  out.put_char('\n');
  if (out.err) return out.err;
  *lenp -= out.left;
  *ppos += static_cast<loff_t>(*lenp);
  return 0;
}

// --- The base tables --------------------------------------------------------------------
//
// Entries appear here as their variables' owners are built; the "fs" directory's
// file-system core entries are that core's own table (fs_sysctl_table).

namespace {

int zero = 0, one = 1, two = 2, neg_one = -1;
int sixty_five_k = 65535, ten_thousand = 10000;
int ngroups_max = 65536;
int cap_last_cap = CAP_LAST_CAP;

constexpr ctl_table entry(const char* name, void* data, int maxlen, unsigned short mode, proc_handler_t* h,
                          void* min = nullptr, void* max = nullptr) {
  return ctl_table{name, data, maxlen, mode, nullptr, h, nullptr, min, max};
}
constexpr ctl_table dir(const char* name, ctl_table* child) {
  return ctl_table{name, nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr};
}
constexpr int I = sizeof(int);

ctl_table kern_table[] = {
    entry("sched_child_runs_first", &sysctl_sched_child_runs_first, I, 0644, proc_dointvec),
    entry("sched_rt_period_us", &sysctl_sched_rt_period, I, 0644, sched_rt_handler),
    entry("sched_rt_runtime_us", &sysctl_sched_rt_runtime, I, 0644, sched_rt_handler),
    entry("sched_rr_timeslice_ms", &sched_rr_timeslice, I, 0644, sched_rr_handler),
    entry("panic", &panic_timeout, I, 0644, proc_dointvec),
    entry("core_pattern", core_pattern, CORENAME_MAX_SIZE, 0644, proc_dostring_coredump),
    entry("tainted", nullptr, sizeof(long), 0644, proc_taint),
    entry("sysctl_writes_strict", &sysctl_writes_strict, I, 0644, proc_dointvec_minmax, &neg_one, &one),
    entry("print-fatal-signals", &print_fatal_signals, I, 0644, proc_dointvec),
    entry("threads-max", nullptr, I, 0644, sysctl_max_threads),
    entry("overflowuid", &overflowuid, I, 0644, proc_dointvec_minmax, &zero, &sixty_five_k),
    entry("overflowgid", &overflowgid, I, 0644, proc_dointvec_minmax, &zero, &sixty_five_k),
    entry("pid_max", &pid_max, I, 0644, proc_dointvec_minmax, &pid_max_min, &pid_max_max),
    entry("panic_on_oops", &panic_on_oops, I, 0644, proc_dointvec),
    entry("printk", &console_printk, 4 * I, 0644, proc_dointvec),
    entry("printk_delay", &printk_delay_msec, I, 0644, proc_dointvec_minmax, &zero, &ten_thousand),
    entry("kptr_restrict", &kptr_restrict, I, 0644, proc_dointvec_minmax_sysadmin, &zero, &two),
    entry("ngroups_max", &ngroups_max, I, 0444, proc_dointvec),
    entry("cap_last_cap", &cap_last_cap, I, 0444, proc_dointvec),
    entry("randomize_va_space", &randomize_va_space, I, 0644, proc_dointvec),
    entry("max_lock_depth", &max_lock_depth, I, 0644, proc_dointvec),
    entry("panic_on_warn", &panic_on_warn, I, 0644, proc_dointvec_minmax, &zero, &one),
    entry("panic_on_rcu_stall", &sysctl_panic_on_rcu_stall, I, 0644, proc_dointvec_minmax, &zero, &one),
    {},
};

ctl_table vm_table[] = {
    entry("overcommit_memory", &sysctl_overcommit_memory, I, 0644, proc_dointvec_minmax, &zero, &two),
    entry("overcommit_ratio", &sysctl_overcommit_ratio, I, 0644, overcommit_ratio_handler),
    entry("overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644, overcommit_kbytes_handler),
    entry("page-cluster", &page_cluster, I, 0644, proc_dointvec_minmax, &zero),
    entry("max_map_count", &sysctl_max_map_count, I, 0644, proc_dointvec_minmax, &zero),
    entry("vfs_cache_pressure", &sysctl_vfs_cache_pressure, I, 0644, proc_dointvec, &zero),
    entry("legacy_va_layout", &sysctl_legacy_va_layout, I, 0644, proc_dointvec, &zero),
    entry("stat_interval", &sysctl_stat_interval, I, 0644, proc_dointvec_jiffies),
    entry("user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax),
    entry("admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644,
          proc_doulongvec_minmax),
    entry("dirtytime_expire_seconds", &dirtytime_expire_interval, I, 0644, dirtytime_interval_handler, &zero),
    {},
};

ctl_table fs_table[] = {
    entry("protected_symlinks", &sysctl_protected_symlinks, I, 0600, proc_dointvec_minmax, &zero, &one),
    entry("suid_dumpable", &suid_dumpable, I, 0644, proc_dointvec_minmax_coredump, &zero, &two),
    {},
};

ctl_table debug_table[] = {
    entry("exception-trace", &show_unhandled_signals, I, 0644, proc_dointvec),
    {},
};

ctl_table dev_table[] = {{}};

ctl_table sysctl_base_table[] = {
    dir("kernel", kern_table), dir("vm", vm_table), dir("fs", fs_table),
    dir("debug", debug_table), dir("dev", dev_table), {},
};

}  // namespace

int sysctl_init() {
  ctl_table_header* base = register_sysctl_table(sysctl_base_table);
  // The file-system core's entries join the "fs" directory.
  ctl_table_header* fs = register_sysctl("fs", fs_sysctl_table);
  return base && fs ? 0 : -ENOMEM;
}

}  // namespace krevo
