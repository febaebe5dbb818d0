// Exception tables: sorted (instruction, fix-up) pairs.
#pragma once
#include <krevo/types.h>
#include "asm/extable.h"

namespace krevo {

struct module;

int cmp_ex(const exception_table_entry* a, const exception_table_entry* b);
void sort_extable(exception_table_entry* start, exception_table_entry* finish);
// Searches the sorted entries first to last (inclusive).
const exception_table_entry* search_extable(const exception_table_entry* first,
                                            const exception_table_entry* last, u32 value);
// Drops the entries whose instruction lies in the module's init area, from the front
// and from the back of its sorted table.
void trim_init_extable(module* m);

}  // namespace krevo
