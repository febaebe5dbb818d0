// Capabilities: the numbers, the two-word sets, the secure bits, the capget/capset user
// records, the file-capability attribute, the capability tests and the common rules.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>
#include <krevo/uidgid.h>

namespace krevo {

struct task_struct;
struct cred;
struct user_namespace;
struct filp;
struct inode;
struct dentry;
struct mm_struct;
struct timespec64;
struct timezone;

// Capability numbers.
enum : int {
  CAP_CHOWN = 0,
  CAP_DAC_OVERRIDE = 1,
  CAP_DAC_READ_SEARCH = 2,
  CAP_FOWNER = 3,
  CAP_FSETID = 4,
  CAP_KILL = 5,
  CAP_SETGID = 6,
  CAP_SETUID = 7,
  CAP_SETPCAP = 8,
  CAP_KREVO_IMMUTABLE = 9,
  CAP_NET_BIND_SERVICE = 10,
  CAP_NET_BROADCAST = 11,
  CAP_NET_ADMIN = 12,
  CAP_NET_RAW = 13,
  CAP_IPC_LOCK = 14,
  CAP_IPC_OWNER = 15,
  CAP_SYS_MODULE = 16,
  CAP_SYS_RAWIO = 17,
  CAP_SYS_CHROOT = 18,
  CAP_SYS_PTRACE = 19,
  CAP_SYS_PACCT = 20,
  CAP_SYS_ADMIN = 21,
  CAP_SYS_BOOT = 22,
  CAP_SYS_NICE = 23,
  CAP_SYS_RESOURCE = 24,
  CAP_SYS_TIME = 25,
  CAP_SYS_TTY_CONFIG = 26,
  CAP_MKNOD = 27,
  CAP_LEASE = 28,
  CAP_AUDIT_WRITE = 29,
  CAP_AUDIT_CONTROL = 30,
  CAP_SETFCAP = 31,
  CAP_MAC_OVERRIDE = 32,
  CAP_MAC_ADMIN = 33,
  CAP_SYSLOG = 34,
  CAP_WAKE_ALARM = 35,
  CAP_BLOCK_SUSPEND = 36,
  CAP_AUDIT_READ = 37,
  CAP_LAST_CAP = CAP_AUDIT_READ,
};

constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

// A capability set: capability n is bit n % 32 of word n / 32.
constexpr unsigned _KERNEL_CAPABILITY_U32S = 2;
struct kernel_cap_t {
  u32 cap[_KERNEL_CAPABILITY_U32S];
  friend constexpr bool operator==(const kernel_cap_t&, const kernel_cap_t&) = default;
};
static_assert(sizeof(kernel_cap_t) == 8);

// The valid bits of word 1 (capabilities 32-37).
constexpr u32 CAP_LAST_U32_VALID_MASK = (1u << (CAP_LAST_CAP - 31)) - 1;
static_assert(CAP_LAST_U32_VALID_MASK == 0x3F);

constexpr unsigned CAP_TO_INDEX(int cap) { return static_cast<unsigned>(cap) >> 5; }
constexpr u32 CAP_TO_MASK(int cap) { return 1u << (cap & 31); }

constexpr kernel_cap_t CAP_EMPTY_SET = {{0, 0}};
constexpr kernel_cap_t CAP_FULL_SET = {{~0u, CAP_LAST_U32_VALID_MASK}};
// The file-system set, raised and dropped as a block by fsuid changes: capabilities 0-4,
// 9, 27 and 32.
constexpr kernel_cap_t CAP_FS_SET = {{CAP_TO_MASK(CAP_CHOWN) | CAP_TO_MASK(CAP_DAC_OVERRIDE) |
                                          CAP_TO_MASK(CAP_DAC_READ_SEARCH) |
                                          CAP_TO_MASK(CAP_FOWNER) | CAP_TO_MASK(CAP_FSETID) |
                                          CAP_TO_MASK(CAP_KREVO_IMMUTABLE) | CAP_TO_MASK(CAP_MKNOD),
                                      CAP_TO_MASK(CAP_MAC_OVERRIDE)}};
static_assert(CAP_FS_SET.cap[0] == 0x0800021F && CAP_FS_SET.cap[1] == 0x1);

constexpr void cap_raise(kernel_cap_t& c, int cap) { c.cap[CAP_TO_INDEX(cap)] |= CAP_TO_MASK(cap); }
constexpr void cap_lower(kernel_cap_t& c, int cap) {
  c.cap[CAP_TO_INDEX(cap)] &= ~CAP_TO_MASK(cap);
}
constexpr bool cap_raised(const kernel_cap_t& c, int cap) {
  return c.cap[CAP_TO_INDEX(cap)] & CAP_TO_MASK(cap);
}

constexpr kernel_cap_t cap_combine(const kernel_cap_t& a, const kernel_cap_t& b) {
  return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}
constexpr kernel_cap_t cap_intersect(const kernel_cap_t& a, const kernel_cap_t& b) {
  return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}
// a without the capabilities of b.
constexpr kernel_cap_t cap_drop(const kernel_cap_t& a, const kernel_cap_t& b) {
  return {{a.cap[0] & ~b.cap[0], a.cap[1] & ~b.cap[1]}};
}
constexpr bool cap_isclear(const kernel_cap_t& c) { return (c.cap[0] | c.cap[1]) == 0; }
// True when every capability of a is in set.
constexpr bool cap_issubset(const kernel_cap_t& a, const kernel_cap_t& set) {
  return cap_isclear(cap_drop(a, set));
}
constexpr kernel_cap_t cap_drop_fs_set(const kernel_cap_t& a) { return cap_drop(a, CAP_FS_SET); }
constexpr kernel_cap_t cap_raise_fs_set(const kernel_cap_t& a, const kernel_cap_t& permitted) {
  return cap_combine(a, cap_intersect(permitted, CAP_FS_SET));
}

// Secure bits (cred::securebits): each odd bit locks the even bit below it.
enum : unsigned {
  SECBIT_NOROOT = 1u << 0,
  SECBIT_NOROOT_LOCKED = 1u << 1,
  SECBIT_NO_SETUID_FIXUP = 1u << 2,
  SECBIT_NO_SETUID_FIXUP_LOCKED = 1u << 3,
  SECBIT_KEEP_CAPS = 1u << 4,
  SECBIT_KEEP_CAPS_LOCKED = 1u << 5,
  SECBIT_NO_CAP_AMBIENT_RAISE = 1u << 6,
  SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED = 1u << 7,
  SECURE_ALL_BITS = 0x55,
  SECURE_ALL_LOCKS = 0xAA,
};

// The capget/capset user records.
constexpr u32 _LINUX_CAPABILITY_VERSION_1 = 0x19980330, _LINUX_CAPABILITY_U32S_1 = 1;
constexpr u32 _LINUX_CAPABILITY_VERSION_2 = 0x20071026, _LINUX_CAPABILITY_U32S_2 = 2;
constexpr u32 _LINUX_CAPABILITY_VERSION_3 = 0x20080522, _LINUX_CAPABILITY_U32S_3 = 2;

struct __user_cap_header_struct {
  u32 version;
  int pid;
};
struct __user_cap_data_struct {
  u32 effective;
  u32 permitted;
  u32 inheritable;
};
static_assert(sizeof(__user_cap_header_struct) == 8 &&
              offsetof(__user_cap_header_struct, pid) == 4);
static_assert(sizeof(__user_cap_data_struct) == 12 &&
              offsetof(__user_cap_data_struct, permitted) == 4 &&
              offsetof(__user_cap_data_struct, inheritable) == 8);
using cap_user_header_t = __user_cap_header_struct __user*;
using cap_user_data_t = __user_cap_data_struct __user*;

// The file-capability attribute "security.capability", little-endian on disk.
inline constexpr char XATTR_NAME_CAPS[] = "security.capability";
inline constexpr char XATTR_SECURITY_PREFIX[] = "security.";
constexpr unsigned XATTR_SECURITY_PREFIX_LEN = sizeof(XATTR_SECURITY_PREFIX) - 1;
constexpr u32 VFS_CAP_REVISION_MASK = 0xFF000000, VFS_CAP_FLAGS_MASK = ~VFS_CAP_REVISION_MASK,
              VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
constexpr u32 VFS_CAP_REVISION_1 = 0x01000000, VFS_CAP_U32_1 = 1;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000, VFS_CAP_U32_2 = 2;
constexpr unsigned XATTR_CAPS_SZ_1 = 4 * (1 + 2 * VFS_CAP_U32_1);
constexpr unsigned XATTR_CAPS_SZ_2 = 4 * (1 + 2 * VFS_CAP_U32_2);
constexpr unsigned XATTR_CAPS_SZ = XATTR_CAPS_SZ_2;

struct vfs_cap_data {
  u32 magic_etc;  // little-endian words
  struct {
    u32 permitted;
    u32 inheritable;
  } data[VFS_CAP_U32_2];
};
static_assert(sizeof(vfs_cap_data) == XATTR_CAPS_SZ_2 && XATTR_CAPS_SZ_1 == 12);
static_assert(offsetof(vfs_cap_data, data[1].permitted) == 12 &&
              offsetof(vfs_cap_data, data[1].inheritable) == 16);

// The attribute in memory: its magic word and the two sets (word 1 masked, zero for
// revision 1).
struct cpu_vfs_cap_data {
  u32 magic_etc;
  kernel_cap_t permitted;
  kernel_cap_t inheritable;
};

// Reads an attribute value of size bytes into cpu_caps: 0, or -EINVAL for a value
// shorter than the magic word, of the wrong size for its revision or of an unknown
// revision.
[[nodiscard]] int cap_vfs_caps_decode(const void* value, int size, cpu_vfs_cap_data* cpu_caps);

// File capabilities at exec: on unless the boot option "no_file_caps" is given.
extern int file_caps_enabled;
int file_caps_disable(char* str);

// The capability tests: true when the credentials hold cap. The current task's
// subjective credentials mark privilege use (PF_SUPERPRIV) when they do; another task's
// objective credentials never. A cap above 37 is a programming error that stops the
// kernel.
bool capable(int cap);
bool ns_capable(user_namespace* ns, int cap);
bool ns_capable_noaudit(user_namespace* ns, int cap);
bool has_capability(task_struct* t, int cap);
bool has_ns_capability(task_struct* t, user_namespace* ns, int cap);
bool has_capability_noaudit(task_struct* t, int cap);
bool has_ns_capability_noaudit(task_struct* t, user_namespace* ns, int cap);
// The caller holds cap in its namespace and the inode's owner and group are valid ids
// there.
bool capable_wrt_inode_uidgid(kuid_t i_uid, kgid_t i_gid, int cap);
bool privileged_wrt_inode_uidgid(user_namespace* ns, kuid_t i_uid, kgid_t i_gid);

// The audit flag of cap_capable (no audit trail is kept: it has no effect).
constexpr int SECURITY_CAP_NOAUDIT = 0, SECURITY_CAP_AUDIT = 1;

// The common capability rules. Each answers 0 or a negative error unless said otherwise.
int cap_capable(const cred* c, user_namespace* targ_ns, int cap, int audit);
int cap_capget(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable,
               kernel_cap_t* permitted);
int cap_capset(cred* new_cred, const cred* old, const kernel_cap_t* effective,
               const kernel_cap_t* inheritable, const kernel_cap_t* permitted);
int cap_inode_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
int cap_inode_removexattr(dentry* d, const char* name);
// 1 when the entry's inode carries "security.capability" (a write by the unprivileged
// must remove it), 0 when not, or a negative error; and its removal.
int cap_inode_need_killpriv(dentry* d);
int cap_inode_killpriv(dentry* d);
// Flags of cap_task_fix_setuid: which call changes the ids.
constexpr int LSM_SETID_ID = 1, LSM_SETID_RE = 2, LSM_SETID_RES = 4, LSM_SETID_FS = 8;
int cap_task_fix_setuid(cred* new_cred, const cred* old, int flags);
// The capability options of prctl: a result, or -ENOSYS when the option is not one.
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5);
// Changing another task's scheduling, I/O priority or nice value: 0 when its permitted
// set is within the caller's or the caller may change scheduling, else -EPERM.
int cap_task_setscheduler(task_struct* p);
int cap_task_setioprio(task_struct* p, int ioprio);
int cap_task_setnice(task_struct* p, int nice);
int cap_settime(const timespec64* ts, const timezone* tz);
constexpr unsigned PTRACE_MODE_FSCREDS = 0x08;
int cap_ptrace_access_check(task_struct* child, unsigned mode);
int cap_ptrace_traceme(task_struct* parent);
// 1 when the caller may use the administrator's memory reserve, else 0.
int cap_vm_enough_memory(mm_struct* mm, long pages);
int cap_mmap_file(filp* f, unsigned long reqprot, unsigned long prot, unsigned long flags);
// 0 when a mapping may start at addr: at or above dac_mmap_min_addr, or with raw I/O
// (marked as a privilege used); else -EPERM.
int cap_mmap_addr(unsigned long addr);

// prctl options that cap_task_prctl answers.
enum : int {
  PR_GET_KEEPCAPS = 7,
  PR_SET_KEEPCAPS = 8,
  PR_CAPBSET_READ = 23,
  PR_CAPBSET_DROP = 24,
  PR_GET_SECUREBITS = 27,
  PR_SET_SECUREBITS = 28,
  PR_CAP_AMBIENT = 47,
};
enum : unsigned long {
  PR_CAP_AMBIENT_IS_SET = 1,
  PR_CAP_AMBIENT_RAISE = 2,
  PR_CAP_AMBIENT_LOWER = 3,
  PR_CAP_AMBIENT_CLEAR_ALL = 4,
};

// System calls 4204 and 4205.
long sys_capget(cap_user_header_t header, cap_user_data_t dataptr);
long sys_capset(cap_user_header_t header, const __user_cap_data_struct __user* data);

}  // namespace krevo
