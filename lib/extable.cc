// Sorting and searching exception tables.
#include <krevo/extable.h>
#include <krevo/module.h>
#include <krevo/sort.h>

namespace krevo {

namespace {
int cmp_ex_void(const void* a, const void* b) {
  return cmp_ex(static_cast<const exception_table_entry*>(a),
                static_cast<const exception_table_entry*>(b));
}
}  // namespace

int cmp_ex(const exception_table_entry* a, const exception_table_entry* b) {
  if (a->insn > b->insn) return 1;
  if (a->insn < b->insn) return -1;
  return 0;
}

void sort_extable(exception_table_entry* start, exception_table_entry* finish) {
  sort(start, static_cast<size_t>(finish - start), sizeof(exception_table_entry), cmp_ex_void, nullptr);
}

const exception_table_entry* search_extable(const exception_table_entry* first,
                                            const exception_table_entry* last, u32 value) {
  while (first <= last) {
    const exception_table_entry* mid = first + (last - first) / 2;
    if (mid->insn < value)
      first = mid + 1;
    else if (mid->insn > value)
      last = mid - 1;
    else
      return mid;
  }
  return nullptr;
}

void trim_init_extable(module* m) {
  auto within = [m](u32 addr) {
    return addr - m->init_layout.base < m->init_layout.size;
  };
  while (m->num_exentries && within(m->extable[0].insn)) {
    m->extable++;
    m->num_exentries--;
  }
  while (m->num_exentries && within(m->extable[m->num_exentries - 1].insn)) m->num_exentries--;
}

}  // namespace krevo
