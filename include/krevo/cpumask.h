// Processor masks: bitmaps of NR_CPUS bits, one per possible processor. Searches run over
// NR_CPUS bits; a result at or above nr_cpu_ids means that there is none.
#pragma once
#include <krevo/bitmap.h>
#include <krevo/smp.h>

namespace krevo {

struct cpumask {
  unsigned long bits[BITS_TO_LONGS(NR_CPUS)];
};
using cpumask_t = cpumask;

// The number of possible processor ids.
extern unsigned int nr_cpu_ids;
constexpr unsigned int nr_cpumask_bits = NR_CPUS;

extern cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask;
extern const cpumask* const cpu_possible_mask;
extern const cpumask* const cpu_online_mask;
extern const cpumask* const cpu_present_mask;
extern const cpumask* const cpu_active_mask;

inline unsigned long* cpumask_bits(cpumask* m) { return m->bits; }
inline const unsigned long* cpumask_bits(const cpumask* m) { return m->bits; }

inline unsigned int cpumask_first(const cpumask* m) {
  return static_cast<unsigned int>(find_first_bit(m->bits, nr_cpumask_bits));
}
inline unsigned int cpumask_last(const cpumask* m) {
  return static_cast<unsigned int>(find_last_bit(m->bits, nr_cpumask_bits));
}
// The next processor after n (n = -1 starts the search at 0).
inline unsigned int cpumask_next(int n, const cpumask* m) {
  return static_cast<unsigned int>(find_next_bit(m->bits, nr_cpumask_bits, static_cast<unsigned long>(n + 1)));
}
inline unsigned int cpumask_next_zero(int n, const cpumask* m) {
  return static_cast<unsigned int>(find_next_zero_bit(m->bits, nr_cpumask_bits, static_cast<unsigned long>(n + 1)));
}
unsigned int cpumask_next_and(int n, const cpumask* a, const cpumask* b);
unsigned int cpumask_any_but(const cpumask* mask, unsigned int cpu);
unsigned int cpumask_local_spread(unsigned int i, int node);
#define cpumask_any(m) ::krevo::cpumask_first(m)
#define cpumask_first_and(a, b) ::krevo::cpumask_next_and(-1, (a), (b))

inline void cpumask_set_cpu(unsigned int cpu, cpumask* m) { set_bit(cpu, m->bits); }
inline void cpumask_clear_cpu(unsigned int cpu, cpumask* m) { clear_bit(cpu, m->bits); }
inline void __cpumask_set_cpu(unsigned int cpu, cpumask* m) { __set_bit(cpu, m->bits); }
inline void __cpumask_clear_cpu(unsigned int cpu, cpumask* m) { __clear_bit(cpu, m->bits); }
inline bool cpumask_test_cpu(unsigned int cpu, const cpumask* m) { return cpu < NR_CPUS && test_bit(cpu, m->bits); }
inline bool cpumask_test_and_set_cpu(unsigned int cpu, cpumask* m) { return test_and_set_bit(cpu, m->bits); }
inline bool cpumask_test_and_clear_cpu(unsigned int cpu, cpumask* m) { return test_and_clear_bit(cpu, m->bits); }
inline void cpumask_setall(cpumask* m) { bitmap_fill(m->bits, nr_cpumask_bits); }
inline void cpumask_clear(cpumask* m) { bitmap_zero(m->bits, nr_cpumask_bits); }
inline bool cpumask_and(cpumask* d, const cpumask* a, const cpumask* b) {
  return bitmap_and(d->bits, a->bits, b->bits, nr_cpumask_bits);
}
inline void cpumask_or(cpumask* d, const cpumask* a, const cpumask* b) { bitmap_or(d->bits, a->bits, b->bits, nr_cpumask_bits); }
inline void cpumask_xor(cpumask* d, const cpumask* a, const cpumask* b) { bitmap_xor(d->bits, a->bits, b->bits, nr_cpumask_bits); }
inline bool cpumask_andnot(cpumask* d, const cpumask* a, const cpumask* b) {
  return bitmap_andnot(d->bits, a->bits, b->bits, nr_cpumask_bits);
}
inline void cpumask_complement(cpumask* d, const cpumask* s) { bitmap_complement(d->bits, s->bits, nr_cpumask_bits); }
inline bool cpumask_equal(const cpumask* a, const cpumask* b) { return bitmap_equal(a->bits, b->bits, nr_cpumask_bits); }
inline bool cpumask_intersects(const cpumask* a, const cpumask* b) {
  return bitmap_intersects(a->bits, b->bits, nr_cpumask_bits);
}
inline bool cpumask_subset(const cpumask* a, const cpumask* b) { return bitmap_subset(a->bits, b->bits, nr_cpumask_bits); }
inline bool cpumask_empty(const cpumask* m) { return bitmap_empty(m->bits, nr_cpumask_bits); }
inline bool cpumask_full(const cpumask* m) { return bitmap_full(m->bits, nr_cpumask_bits); }
inline unsigned int cpumask_weight(const cpumask* m) {
  return static_cast<unsigned int>(bitmap_weight(m->bits, nr_cpumask_bits));
}
inline void cpumask_copy(cpumask* d, const cpumask* s) { bitmap_copy(d->bits, s->bits, nr_cpumask_bits); }

// The text forms: hexadecimal masks and processor lists.
[[nodiscard]] inline int cpumask_parse_user(const char* buf, int len, cpumask* m) {
  return bitmap_parse_user(buf, static_cast<unsigned int>(len), m->bits, static_cast<int>(nr_cpu_ids));
}
[[nodiscard]] inline int cpumask_parselist_user(const char* buf, int len, cpumask* m) {
  return bitmap_parselist_user(buf, static_cast<unsigned int>(len), m->bits, static_cast<int>(nr_cpu_ids));
}
// A kernel string up to its first newline, as a hexadecimal mask.
[[nodiscard]] inline int cpumask_parse(const char* buf, cpumask* m) {
  const char* nl = strchrnul(buf, '\n');
  return bitmap_parse(buf, static_cast<unsigned int>(nl - buf), m->bits, static_cast<int>(nr_cpu_ids));
}
[[nodiscard]] inline int cpulist_parse(const char* buf, cpumask* m) {
  return bitmap_parselist(buf, m->bits, static_cast<int>(nr_cpu_ids));
}
inline int cpumap_print_to_pagebuf(bool list, char* buf, const cpumask* m) {
  return bitmap_print_to_pagebuf(list, buf, m->bits, static_cast<int>(nr_cpu_ids));
}

inline unsigned int num_online_cpus() { return cpumask_weight(cpu_online_mask); }
inline unsigned int num_possible_cpus() { return cpumask_weight(cpu_possible_mask); }
inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
inline bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
inline bool cpu_present(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }

void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);

// The mask with only the given processor.
inline const cpumask* cpumask_of(unsigned int cpu) {
  static const cpumask single[NR_CPUS] = {{{1ul << 0}}, {{1ul << 1}}};
  return &single[cpu];
}

}  // namespace krevo

// The two arguments of a "%*pb" or "%*pbl" conversion for a processor mask.
#define cpumask_pr_args(maskp) static_cast<int>(::krevo::nr_cpu_ids), ::krevo::cpumask_bits(maskp)

// cpu may be int or unsigned.
#define for_each_cpu(cpu, mask)                                                     \
  for ((cpu) = ::krevo::cpumask_first(mask); static_cast<unsigned>(cpu) < ::krevo::nr_cpu_ids; \
       (cpu) = ::krevo::cpumask_next(static_cast<int>(cpu), (mask)))
#define for_each_cpu_and(cpu, a, b)                                                 \
  for ((cpu) = ::krevo::cpumask_next_and(-1, (a), (b)); static_cast<unsigned>(cpu) < ::krevo::nr_cpu_ids; \
       (cpu) = ::krevo::cpumask_next_and(static_cast<int>(cpu), (a), (b)))
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), ::krevo::cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), ::krevo::cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), ::krevo::cpu_present_mask)
