// Sysctl entries and the generic value handlers.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct ctl_table;
// A value handler: reads or writes (write set) the entry's variable as text through the
// user buffer; *lenp is the room in and the bytes handled out, *ppos the file position.
using proc_handler_t = int(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);

struct ctl_table {
  const char* procname;
  void* data;
  int maxlen;
  unsigned short mode;
  ctl_table* child;
  proc_handler_t* proc_handler;
  void* poll;
  void* extra1;
  void* extra2;
};

// The write policy for writes at a non-zero file position ("sysctl_writes_strict"):
// legacy (taken as if at position 0), warn (the same, with a warning once per boot),
// strict (numbers: nothing changes, the length counts as written; strings: the write
// continues the string at the position).
constexpr int SYSCTL_WRITES_LEGACY = -1, SYSCTL_WRITES_WARN = 0, SYSCTL_WRITES_STRICT = 1;
extern int sysctl_writes_strict;

// Core-dump settings the safety check reads: "fs.suid_dumpable" (2: dumps of set-id
// programs readable by root only) and "kernel.core_pattern".
constexpr int SUID_DUMP_DISABLE = 0, SUID_DUMP_USER = 1, SUID_DUMP_ROOT = 2;
constexpr int CORENAME_MAX_SIZE = 128;
extern int suid_dumpable;
extern char core_pattern[CORENAME_MAX_SIZE];

// The generic handlers. Numbers are read in base-0 notation (0x hexadecimal, 0 octal),
// at most 21 characters each, separated by white space; values are shown separated by
// tabs and closed by a newline. A write longer than 4095 bytes is cut there. Each returns
// 0 or a negative error, with *lenp the bytes consumed or produced and *ppos advanced.
//   proc_dointvec          maxlen / 4 signed 32-bit values
//   proc_douintvec         unsigned 32-bit values (a negative write is refused)
//   proc_dointvec_minmax   signed values within *extra1 .. *extra2 (each bound if given)
//   proc_dointvec_jiffies  jiffies shown in seconds; _userhz_ in 1/100 s; _ms_ in ms
//   proc_doulongvec_minmax unsigned longs within the bounds; values out of range or
//                          negative leave their element alone without an error
//   proc_dostring          a string of at most maxlen - 1 characters
//   proc_do_large_bitmap   a bitmap of maxlen bits (data points at its pointer) as a
//                          list of bits and ranges ("1-3,7")
//   proc_taint             the taint mask; a write adds flags (needs CAP_SYS_ADMIN)
int proc_dointvec(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);
proc_handler_t proc_douintvec, proc_dointvec_minmax, proc_dointvec_jiffies,
    proc_dointvec_userhz_jiffies, proc_dointvec_ms_jiffies, proc_doulongvec_minmax,
    proc_doulongvec_ms_jiffies_minmax, proc_dostring, proc_do_large_bitmap, proc_taint,
    proc_dointvec_minmax_sysadmin, proc_dointvec_minmax_coredump, proc_dostring_coredump;

}  // namespace krevo
