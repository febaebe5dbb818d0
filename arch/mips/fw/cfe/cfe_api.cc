// Calls into the resident boot firmware. Each request clears a call block on the
// stack, fills in its fields, passes it to the firmware's entry point and reads the
// answer from the same block.
#include "asm/fw/cfe/cfe_api.h"

#include <krevo/string.h>

namespace krevo {

u64 cfe_handle_word;
cfe_dispfunc_t cfe_dispfunc;

namespace {

// 32-bit arguments and addresses travel sign-extended to 64 bits.
inline u64 sx(u32 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }
inline u64 ptr(const void* p) { return sx(static_cast<u32>(reinterpret_cast<uintptr_t>(p))); }

// Block with the function code and parameter size set, everything else clear.
struct Block {
  cfe_xiocb x;
  Block(u64 fcode, u64 psize) {
    memset(&x, 0, sizeof(x));
    x.xiocb_fcode = fcode;
    x.xiocb_psize = psize;
  }
};

// Buffer parameters: offset, address, length, returned length, request word.
void set_buffer(cfe_xiocb& x, u64 offset, const void* buf, u32 len) {
  x.plist[0] = offset;
  x.plist[1] = ptr(buf);
  x.plist[2] = sx(len);
}

inline bool call(cfe_xiocb& x) {
  if (!cfe_dispfunc) return false;
  cfe_iocb_dispatch(&x);
  return true;
}

// For requests that return a value: a negative status comes back unchanged.
inline int status_or(const cfe_xiocb& x, u64 value) {
  return x.xiocb_status < 0 ? static_cast<int>(x.xiocb_status) : static_cast<int>(value);
}

}  // namespace

int cfe_init(u64 handle, u64 handle_hi, u32 ept) {
  (void)handle_hi;
  cfe_handle_word = handle;
  cfe_dispfunc = reinterpret_cast<cfe_dispfunc_t>(static_cast<uintptr_t>(ept));
  return 0;
}

int cfe_iocb_dispatch(cfe_xiocb* xiocb) {
  if (!cfe_dispfunc) return -1;
  return cfe_dispfunc(static_cast<u32>(cfe_handle_word), static_cast<u32>(reinterpret_cast<uintptr_t>(xiocb)));
}

int cfe_exit(int warm, int status) {
  Block b(CFE_CMD_FW_RESTART, 8);
  b.x.xiocb_flags = warm ? 1 : 0;
  b.x.plist[0] = sx(static_cast<u32>(status));
  if (!call(b.x)) return 0;
  return static_cast<int>(b.x.xiocb_status);
}

namespace {
int cpu_ctl(int cpu, u32 cmd, void (*fn)(), long sp, long gp, long a1) {
  Block b(CFE_CMD_FW_CPUCTL, 48);
  b.x.plist[0] = sx(static_cast<u32>(cpu));
  b.x.plist[1] = cmd;
  b.x.plist[2] = ptr(reinterpret_cast<const void*>(fn));
  b.x.plist[3] = sx(static_cast<u32>(gp));
  b.x.plist[4] = sx(static_cast<u32>(sp));
  b.x.plist[5] = sx(static_cast<u32>(a1));
  if (!call(b.x)) return 0;
  return static_cast<int>(b.x.xiocb_status);
}
}  // namespace

int cfe_cpu_start(int cpu, void (*fn)(), long sp, long gp, long a1) {
  return cpu_ctl(cpu, CFE_CPU_CMD_START, fn, sp, gp, a1);
}

int cfe_cpu_stop(int cpu) { return cpu_ctl(cpu, CFE_CPU_CMD_STOP, nullptr, 0, 0, 0); }

s64 cfe_getticks() {
  Block b(CFE_CMD_FW_GETTIME, 8);
  if (!call(b.x)) return 0;
  return static_cast<s64>(b.x.plist[0]);
}

int cfe_enummem(int idx, int flags, u64* start, u64* length, u64* type) {
  Block b(CFE_CMD_FW_MEMENUM, 32);
  b.x.xiocb_flags = sx(static_cast<u32>(flags));
  b.x.plist[0] = sx(static_cast<u32>(idx));
  if (!call(b.x)) return 0;
  if (b.x.xiocb_status < 0) return static_cast<int>(b.x.xiocb_status);
  *type = b.x.plist[1];
  *start = b.x.plist[2];
  *length = b.x.plist[3];
  return 0;
}

int cfe_flushcache(int flags) {
  Block b(CFE_CMD_FW_FLUSHCACHE, 0);
  b.x.xiocb_flags = sx(static_cast<u32>(flags));
  if (!call(b.x)) return 0;
  return static_cast<int>(b.x.xiocb_status);
}

int cfe_getstdhandle(int which) {
  Block b(CFE_CMD_DEV_GETHANDLE, 0);
  b.x.xiocb_flags = sx(static_cast<u32>(which));
  if (!call(b.x)) return 0;
  return status_or(b.x, b.x.xiocb_handle);
}

int cfe_open(const char* name) {
  Block b(CFE_CMD_DEV_OPEN, 40);
  set_buffer(b.x, 0, name, static_cast<u32>(strlen(name)));
  if (!call(b.x)) return 0;
  return status_or(b.x, b.x.xiocb_handle);
}

int cfe_inpstat(int handle) {
  Block b(CFE_CMD_DEV_INPSTAT, 8);
  b.x.xiocb_handle = sx(static_cast<u32>(handle));
  if (!call(b.x)) return 0;
  return status_or(b.x, b.x.plist[0]);
}

int cfe_readblk(int handle, s64 offset, unsigned char* buffer, int length) {
  Block b(CFE_CMD_DEV_READ, 40);
  b.x.xiocb_handle = sx(static_cast<u32>(handle));
  set_buffer(b.x, static_cast<u64>(offset), buffer, static_cast<u32>(length));
  if (!call(b.x)) return 0;
  return status_or(b.x, b.x.plist[3]);
}

int cfe_read(int handle, unsigned char* buffer, int length) { return cfe_readblk(handle, 0, buffer, length); }

int cfe_writeblk(int handle, s64 offset, const char* buffer, int length) {
  Block b(CFE_CMD_DEV_WRITE, 40);
  b.x.xiocb_handle = sx(static_cast<u32>(handle));
  set_buffer(b.x, static_cast<u64>(offset), buffer, static_cast<u32>(length));
  if (!call(b.x)) return 0;
  return status_or(b.x, b.x.plist[3]);
}

int cfe_write(int handle, const char* buffer, int length) { return cfe_writeblk(handle, 0, buffer, length); }

int cfe_ioctl(int handle, unsigned ioctlnum, unsigned char* buffer, int length, int* retlen, u64 offset) {
  Block b(CFE_CMD_DEV_IOCTL, 40);
  b.x.xiocb_handle = sx(static_cast<u32>(handle));
  set_buffer(b.x, offset, buffer, static_cast<u32>(length));
  b.x.plist[4] = ioctlnum;
  if (!call(b.x)) return 0;
  if (retlen) *retlen = static_cast<int>(b.x.plist[3]);
  return static_cast<int>(b.x.xiocb_status);
}

int cfe_close(int handle) {
  Block b(CFE_CMD_DEV_CLOSE, 0);
  b.x.xiocb_handle = sx(static_cast<u32>(handle));
  if (!call(b.x)) return 0;
  return static_cast<int>(b.x.xiocb_status);
}

int cfe_getdevinfo(const char* name) {
  Block b(CFE_CMD_DEV_GETINFO, 40);
  set_buffer(b.x, 0, name, static_cast<u32>(strlen(name)));
  if (!call(b.x)) return 0;
  return status_or(b.x, b.x.plist[4]);
}

namespace {
// Environment parameters: index, name, name length, value buffer, value length.
int env_call(u64 fcode, int idx, const char* name, int namelen, const char* val, int vallen) {
  Block b(fcode, 40);
  b.x.plist[0] = sx(static_cast<u32>(idx));
  b.x.plist[1] = ptr(name);
  b.x.plist[2] = sx(static_cast<u32>(namelen));
  b.x.plist[3] = ptr(val);
  b.x.plist[4] = sx(static_cast<u32>(vallen));
  if (!call(b.x)) return 0;
  return static_cast<int>(b.x.xiocb_status);
}
}  // namespace

int cfe_getenv(const char* name, char* dest, int destlen) {
  *dest = 0;
  return env_call(CFE_CMD_ENV_GET, 0, name, static_cast<int>(strlen(name)), dest, destlen);
}

int cfe_setenv(const char* name, const char* val) {
  return env_call(CFE_CMD_ENV_SET, 0, name, static_cast<int>(strlen(name)), val, static_cast<int>(strlen(val)));
}

int cfe_enumenv(int idx, char* name, int namelen, char* val, int vallen) {
  return env_call(CFE_CMD_ENV_ENUM, idx, name, namelen, val, vallen);
}

int cfe_getfwinfo(cfe_fwinfo* info) {
  Block b(CFE_CMD_FW_GETINFO, 80);
  if (!call(b.x)) return 0;
  if (b.x.xiocb_status < 0) return static_cast<int>(b.x.xiocb_status);
  s64* out = &info->fwi_version;
  for (int i = 0; i < 7; i++) out[i] = static_cast<s64>(b.x.plist[i]);
  return 0;
}

}  // namespace krevo
