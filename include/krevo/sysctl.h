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

// The variable as maxlen / 4 signed 32-bit values, separated by white space when
// written, by tabs and closed by a newline when read.
int proc_dointvec(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);

}  // namespace krevo
