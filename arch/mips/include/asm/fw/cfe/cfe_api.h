// The kernel's side of the boot firmware's call interface.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr u32 CFE_EPTSEAL = 0x43464531;  // "CFE1": a resident firmware may be called

// Request codes.
enum : u64 {
  CFE_CMD_FW_GETINFO = 0, CFE_CMD_FW_RESTART = 1, CFE_CMD_FW_CPUCTL = 3,
  CFE_CMD_FW_GETTIME = 4, CFE_CMD_FW_MEMENUM = 5, CFE_CMD_FW_FLUSHCACHE = 6,
  CFE_CMD_DEV_GETHANDLE = 9, CFE_CMD_DEV_OPEN = 11, CFE_CMD_DEV_INPSTAT = 12,
  CFE_CMD_DEV_READ = 13, CFE_CMD_DEV_WRITE = 14, CFE_CMD_DEV_IOCTL = 15,
  CFE_CMD_DEV_CLOSE = 16, CFE_CMD_DEV_GETINFO = 17, CFE_CMD_ENV_GET = 22,
  CFE_CMD_ENV_SET = 23,
};
constexpr u64 CFE_CMD_ENV_ENUM = 23;  // built with the set-variable code; see cfe_enumenv

constexpr int CFE_MI_RESERVED = 0;
constexpr u32 CFE_CPU_CMD_START = 1, CFE_CPU_CMD_STOP = 0;
constexpr u32 CFE_STDHANDLE_CONSOLE = 0;

// The call block: every field a 64-bit little-endian word, 32-bit values sign-extended.
struct alignas(8) cfe_xiocb {
  aligned_u64 xiocb_fcode;
  aligned_s64 xiocb_status;
  aligned_u64 xiocb_handle;
  aligned_u64 xiocb_flags;
  aligned_u64 xiocb_psize;
  aligned_u64 plist[10];
};
static_assert(sizeof(cfe_xiocb) == 0x78);
static_assert(__builtin_offsetof(cfe_xiocb, xiocb_status) == 0x08);
static_assert(__builtin_offsetof(cfe_xiocb, xiocb_handle) == 0x10);
static_assert(__builtin_offsetof(cfe_xiocb, xiocb_flags) == 0x18);
static_assert(__builtin_offsetof(cfe_xiocb, xiocb_psize) == 0x20);
static_assert(__builtin_offsetof(cfe_xiocb, plist) == 0x28);

struct cfe_fwinfo {
  s64 fwi_version;
  s64 fwi_totalmem;
  s64 fwi_flags;
  s64 fwi_boardid;
  s64 fwi_bootarea_va;
  s64 fwi_bootarea_pa;
  s64 fwi_bootarea_size;
};

// The firmware's entry point: (handle, call-block address) -> status.
using cfe_dispfunc_t = int (*)(u32 handle, u32 xiocb);

extern u64 cfe_handle_word;  // the firmware handle, as a 64-bit value
extern cfe_dispfunc_t cfe_dispfunc;

int cfe_init(u64 handle, u64 handle_hi, u32 ept);
int cfe_iocb_dispatch(cfe_xiocb* xiocb);

int cfe_exit(int warm, int status);
int cfe_cpu_start(int cpu, void (*fn)(), long sp, long gp, long a1);
int cfe_cpu_stop(int cpu);
s64 cfe_getticks();
int cfe_enummem(int idx, int flags, u64* start, u64* length, u64* type);
int cfe_flushcache(int flags);
int cfe_getstdhandle(int which);
int cfe_open(const char* name);
int cfe_inpstat(int handle);
int cfe_readblk(int handle, s64 offset, unsigned char* buffer, int length);
int cfe_read(int handle, unsigned char* buffer, int length);
int cfe_writeblk(int handle, s64 offset, const char* buffer, int length);
int cfe_write(int handle, const char* buffer, int length);
int cfe_ioctl(int handle, unsigned ioctlnum, unsigned char* buffer, int length, int* retlen, u64 offset);
int cfe_close(int handle);
int cfe_getdevinfo(const char* name);
int cfe_getenv(const char* name, char* dest, int destlen);
int cfe_setenv(const char* name, const char* val);
int cfe_enumenv(int idx, char* name, int namelen, char* val, int vallen);
int cfe_getfwinfo(cfe_fwinfo* info);

}  // namespace krevo
