// Fault-safe probes of kernel memory.
//
// On the box a probe is a user copy under the kernel segment with page faults disabled:
// a bad address faults and the exception fix-up ends the copy. Kernel memory is reached
// by native loads here, and a native load from an address nothing backs would end the
// host process; so before it copies, a probe decides page by page whether the kernel
// address is backed (kernel_page_backed) and stops at the first page that is not. User
// addresses still go through the processor and its fix-ups.
#include <krevo/kernel.h>
#include <krevo/memblock.h>
#include <krevo/mmzone.h>
#include <krevo/sched.h>
#include <krevo/sections.h>
#include <krevo/uaccess.h>
#include "asm/pgtable.h"

namespace krevo {

namespace {

constexpr u32 PAGE = 4096;
constexpr u32 KSEG0 = 0x80000000u;
constexpr u32 REGISTERS = 0x90000000u, REGISTERS_END = 0xA0000000u;
constexpr u32 WINDOWS = 0xD0000000u;
// The board's host area: four stacks of its host threads, each with a guard page at
// its bottom, then the test arena.
constexpr u32 HOST_AREA = 0xDF800000u, HOST_AREA_END = 0xE0000000u;
constexpr u32 HOST_STACK_BYTES = 512u << 10, HOST_STACK_SLOTS = 4;

// The kernel's mapped windows: a page is backed while the kernel's page tables map a
// RAM frame there (the board's host mapping follows the entry). Register frames are
// reached only through the I/O accessors; the colour slots are TLB entries alone.
bool window_mapped(u32 a) {
  pte_t* pte = kernel_pte_lookup(a);
  if (!pte) return false;
  u32 v = READ_ONCE(pte->pte);
  return (v & _PAGE_PRESENT) && pfn_valid(v >> _PFN_SHIFT);
}

bool host_area_backed(u32 a) {
  u32 off = a - HOST_AREA;
  return off >= HOST_STACK_SLOTS * HOST_STACK_BYTES || off % HOST_STACK_BYTES >= PAGE;
}

// Bytes from a up to the first unbacked page in [a, a + n).
u32 backed_prefix(u32 a, u32 n) {
  u32 done = 0;
  while (done < n) {
    u32 p = a + done;
    if (!kernel_page_backed(p)) break;
    u32 step = PAGE - (p & (PAGE - 1));
    if (step >= n - done) return n;
    done += step;
  }
  return done;
}

// The probe's context: the kernel segment and page faults disabled, both restored.
class ProbeScope {
 public:
  ProbeScope() : saved_(get_fs()) {
    set_fs(KERNEL_DS);
    current->pagefault_disabled++;
    barrier();
  }
  ~ProbeScope() {
    barrier();
    if (--current->pagefault_disabled < 0) warn_slowpath_null("include/krevo/uaccess", 15);
    set_fs(saved_);
  }
  ProbeScope(const ProbeScope&) = delete;
  ProbeScope& operator=(const ProbeScope&) = delete;

 private:
  mm_segment_t saved_;
};

inline u32 addr_of(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

bool kernel_page_backed(u32 a) {
  if (a < KSEG0) return true;
  if (a >= REGISTERS && a < REGISTERS_END) return false;  // only hw_io_* reaches them
  if (a < WINDOWS) return memblock_is_memory(a - KSEG0);  // RAM: physical = virtual - 0x80000000
  if (a < HOST_AREA) return window_mapped(a);
  if (a < HOST_AREA_END) return host_area_backed(a);
  return in_range(reinterpret_cast<const void*>(static_cast<uintptr_t>(a)), __image_start, __image_end);
}

namespace {

// One probe: `unsafe` is the side that may be unbacked; `copy` is the user copy that
// reaches the rest. 0, or -EFAULT when any byte was not copied.
long probe(void* dst, const void* src, size_t size, const void* unsafe,
           size_t (*copy)(void*, const void*, size_t)) {
  ProbeScope scope;
  u32 n = static_cast<u32>(size);
  u32 ok = backed_prefix(addr_of(unsafe), n);
  size_t left = copy(dst, src, ok) + (n - ok);
  return left ? -EFAULT : 0;
}

}  // namespace

long probe_kernel_read(void* dst, const void* src, size_t size) {
  return probe(dst, src, size, src, __copy_from_user_inatomic);
}

long probe_kernel_write(void* dst, const void* src, size_t size) {
  return probe(dst, src, size, dst, __copy_to_user);
}

long strncpy_from_unsafe(char* dst, const void* unsafe_addr, long count) {
  if (count <= 0) return 0;
  ProbeScope scope;
  const char* src = static_cast<const char*>(unsafe_addr);
  u32 checked_page = 1;  // no page is checked yet (page addresses have bit 0 clear)
  long i = 0;
  bool fault = false;
  do {
    u32 a = addr_of(src + i);
    if ((a & ~(PAGE - 1)) != checked_page) {
      if (!kernel_page_backed(a)) fault = true;
      else checked_page = a & ~(PAGE - 1);
    }
    // A faulted load stores 0, as the guarded load does.
    if (fault || __copy_from_user_inatomic(&dst[i], src + i, 1)) {
      dst[i] = '\0';
      fault = true;
    }
    i++;
  } while (dst[i - 1] && !fault && i < count);
  dst[i - 1] = '\0';
  return fault ? -EFAULT : i;
}

}  // namespace krevo
