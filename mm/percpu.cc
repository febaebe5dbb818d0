// Dynamic per-processor areas (interim): one static region holds a unit per processor;
// areas are carved from unit 0 in 16-byte granules and mirrored at the same offset in
// every other unit. A granule bitmap records what is in use, a second one where each
// area ends.
#include <krevo/kernel.h>
#include <krevo/percpu.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>

namespace krevo {

namespace {

constexpr size_t GRANULE = 16;
constexpr size_t NGRANULES = PCPU_UNIT_SIZE / GRANULE;
constexpr size_t WORD_BITS = 32;

alignas(4096) char pcpu_region[NR_CPUS][PCPU_UNIT_SIZE];
u32 used_map[NGRANULES / WORD_BITS];
u32 end_map[NGRANULES / WORD_BITS];
DEFINE_SPINLOCK(pcpu_lock);

bool test(const u32* map, size_t i) { return map[i / WORD_BITS] & (1u << (i % WORD_BITS)); }
void set(u32* map, size_t i) { map[i / WORD_BITS] |= 1u << (i % WORD_BITS); }
void clear(u32* map, size_t i) { map[i / WORD_BITS] &= ~(1u << (i % WORD_BITS)); }

}  // namespace

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t) {
  if (!size || size > PCPU_UNIT_SIZE) return nullptr;
  size_t n = (size + GRANULE - 1) / GRANULE;
  size_t step = align > GRANULE ? align / GRANULE : 1;
  size_t start = NGRANULES;
  {
    SpinLockIrqSave g(pcpu_lock);
    for (size_t s = 0; s + n <= NGRANULES; s += step) {
      size_t k = 0;
      while (k < n && !test(used_map, s + k)) k++;
      if (k == n) {
        start = s;
        break;
      }
    }
    if (start == NGRANULES) return nullptr;
    for (size_t k = 0; k < n; k++) set(used_map, start + k);
    set(end_map, start + n - 1);
  }
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) memset(&pcpu_region[cpu][start * GRANULE], 0, n * GRANULE);
  return &pcpu_region[0][start * GRANULE];
}

void* __alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_KERNEL); }

void free_percpu(void* ptr) {
  if (!ptr) return;
  size_t off = static_cast<size_t>(static_cast<char*>(ptr) - &pcpu_region[0][0]);
  BUG_ON(off >= PCPU_UNIT_SIZE || off % GRANULE);
  SpinLockIrqSave g(pcpu_lock);
  size_t i = off / GRANULE;
  BUG_ON(!test(used_map, i));
  for (;; i++) {
    clear(used_map, i);
    if (test(end_map, i)) {
      clear(end_map, i);
      break;
    }
  }
}

}  // namespace krevo
