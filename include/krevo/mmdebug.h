// Names of flag bits for the symbolic flag-set printing: tables of (mask, name) pairs in
// the order they are tried, each ending with an entry without a name.
#pragma once

namespace krevo {

struct trace_print_flags {
  unsigned long mask;
  const char* name;
};

constexpr unsigned NR_PAGEFLAGS = 21;

extern const trace_print_flags pageflag_names[];
extern const trace_print_flags vmaflag_names[];
extern const trace_print_flags gfpflag_names[];

}  // namespace krevo
