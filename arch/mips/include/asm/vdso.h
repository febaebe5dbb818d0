// The vDSO: the data page the kernel keeps current and the code image it maps into every
// process.
#pragma once
#include <cstddef>
#include <krevo/types.h>

namespace krevo {

// The data page's layout as user code reads it.
struct vdso_data {
  aligned_u64 xtime_sec;
  aligned_u64 xtime_nsec;  // shifted left by cs_shift
  u32 wall_to_mono_sec;
  u32 wall_to_mono_nsec;
  u32 seq_count;  // odd while an update is in progress
  u32 cs_shift;
  u8 clock_mode;
  u32 cs_mult;
  aligned_u64 cs_cycle_last;
  aligned_u64 cs_mask;
  s32 tz_minuteswest;
  s32 tz_dsttime;
};
static_assert(offsetof(vdso_data, xtime_nsec) == 0x08);
static_assert(offsetof(vdso_data, wall_to_mono_sec) == 0x10);
static_assert(offsetof(vdso_data, wall_to_mono_nsec) == 0x14);
static_assert(offsetof(vdso_data, seq_count) == 0x18);
static_assert(offsetof(vdso_data, cs_shift) == 0x1C);
static_assert(offsetof(vdso_data, clock_mode) == 0x20);
static_assert(offsetof(vdso_data, cs_mult) == 0x24);
static_assert(offsetof(vdso_data, cs_cycle_last) == 0x28);
static_assert(offsetof(vdso_data, cs_mask) == 0x30);
static_assert(offsetof(vdso_data, tz_minuteswest) == 0x38);
static_assert(offsetof(vdso_data, tz_dsttime) == 0x3C);
static_assert(sizeof(vdso_data) == 0x40);

// The signal-return trampolines' offsets in the code image.
constexpr u32 VDSO_RT_SIGRETURN_OFFSET = 0x540;
constexpr u32 VDSO_SIGRETURN_OFFSET = 0x548;

// The data page (a page of RAM, so that it can be mapped into user space).
vdso_data* vdso_data_page();

struct page;
// The code image as the kernel maps it: its pages in RAM, their number and its size.
struct vdso_image {
  page** pages;
  unsigned long npages;
  unsigned long size;
};
extern vdso_image vdso_code;

int init_vdso();

struct binprm;
// The page for the FP emulator's delay-slot frames, at the top of the user stack area.
constexpr unsigned long DSEMUL_PAGE = 0x7FFFF000ul;
// Maps the per-process pages into the current address space at exec time: the delay-slot
// page, the vDSO data page and the vDSO code; 0 or a negative error.
int arch_setup_additional_pages(binprm* bprm, int uses_interp);

}  // namespace krevo
