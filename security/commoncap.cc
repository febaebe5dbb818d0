// The common capability rules: how the sets change through capset, id changes and
// prctl, the file-capability attribute, and the gates of scheduling, clock, tracing,
// memory and security attributes. Every caller calls them directly; their answer is
// final.
#include <krevo/capability.h>
#include <krevo/mm.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/string.h>

namespace krevo {

namespace {

// The source the ambient-set warnings name.
constexpr char kCommoncapSource[] = "security/commoncap.c";

// The ambient set lies within permitted ∩ inheritable; a breach is warned about at line.
bool ambient_invariant_ok(const cred* c, int line) {
  if (cap_issubset(c->cap_ambient, cap_intersect(c->cap_permitted, c->cap_inheritable)))
    return true;
  warn_slowpath_null(kCommoncapSource, line);
  return false;
}

// The inheritable set may grow beyond permitted only with CAP_SETPCAP.
bool cap_inh_is_capped() {
  return cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0;
}

// Changing another task's scheduling: allowed when its permitted set is within the
// caller's, or with CAP_SYS_NICE in its namespace.
int cap_safe_nice(task_struct* p) {
  rcu_read_lock();
  bool within = cap_issubset(__task_cred(p)->cap_permitted, current_cred()->cap_permitted);
  user_namespace* ns = __task_cred(p)->user_ns;
  rcu_read_unlock();
  if (!within && !ns_capable(ns, CAP_SYS_NICE)) return -EPERM;
  return 0;
}

// Whether a uid is root in the credentials' namespace.
bool root_uid(const cred* c, kuid_t u) { return uid_eq(u, make_kuid(c->user_ns, 0)); }

// The set changes of setuid, setreuid and setresuid.
void cap_emulate_setxuid(cred* n, const cred* old) {
  bool old_root = root_uid(old, old->uid) || root_uid(old, old->euid) || root_uid(old, old->suid);
  bool new_root = root_uid(old, n->uid) || root_uid(old, n->euid) || root_uid(old, n->suid);
  if (old_root && !new_root) {
    if (!(current_cred()->securebits & SECBIT_KEEP_CAPS)) {
      n->cap_permitted = CAP_EMPTY_SET;
      n->cap_effective = CAP_EMPTY_SET;
    }
    n->cap_ambient = CAP_EMPTY_SET;
  }
  if (root_uid(old, old->euid) && !root_uid(old, n->euid)) n->cap_effective = CAP_EMPTY_SET;
  if (!root_uid(old, old->euid) && root_uid(old, n->euid)) n->cap_effective = n->cap_permitted;
}

// Replaces the current credentials' secure bits: prepare, set, commit.
int set_securebits(unsigned bits) {
  cred* n = prepare_creds();
  if (!n) return -ENOMEM;
  n->securebits = bits;
  return commit_creds(n);
}

int cap_prctl_drop(unsigned long cap) {
  if (!ns_capable(current_user_ns(), CAP_SETPCAP)) return -EPERM;
  if (cap > static_cast<unsigned long>(CAP_LAST_CAP)) return -EINVAL;
  cred* n = prepare_creds();
  if (!n) return -ENOMEM;
  cap_lower(n->cap_bset, static_cast<int>(cap));
  return commit_creds(n);
}

int cap_prctl_ambient(unsigned long op, unsigned long arg3, unsigned long arg4,
                      unsigned long arg5) {
  const cred* old = current_cred();
  if (op == PR_CAP_AMBIENT_CLEAR_ALL) {
    if (arg3 | arg4 | arg5) return -EINVAL;
    cred* n = prepare_creds();
    if (!n) return -ENOMEM;
    n->cap_ambient = CAP_EMPTY_SET;
    return commit_creds(n);
  }
  if (arg3 > static_cast<unsigned long>(CAP_LAST_CAP) || arg4 || arg5) return -EINVAL;
  int cap = static_cast<int>(arg3);
  if (op == PR_CAP_AMBIENT_IS_SET) return cap_raised(old->cap_ambient, cap) ? 1 : 0;
  if (op != PR_CAP_AMBIENT_RAISE && op != PR_CAP_AMBIENT_LOWER) return -EINVAL;
  if (op == PR_CAP_AMBIENT_RAISE &&
      (!cap_raised(old->cap_permitted, cap) || !cap_raised(old->cap_inheritable, cap) ||
       (old->securebits & SECBIT_NO_CAP_AMBIENT_RAISE)))
    return -EPERM;
  cred* n = prepare_creds();
  if (!n) return -ENOMEM;
  if (op == PR_CAP_AMBIENT_RAISE)
    cap_raise(n->cap_ambient, cap);
  else
    cap_lower(n->cap_ambient, cap);
  return commit_creds(n);
}

u32 le32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

}  // namespace

int cap_capable(const cred* c, user_namespace* targ_ns, int cap, int) {
  if (!cap_valid(cap)) return -EPERM;
  for (user_namespace* ns = targ_ns;; ns = ns->parent) {
    if (ns == c->user_ns) return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
    if (ns == &init_user_ns || !ns->parent) return -EPERM;
    // The creator of a namespace has every capability in it.
    if (ns->parent == c->user_ns && uid_eq(ns->owner, c->euid)) return 0;
  }
}

int cap_capget(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable,
               kernel_cap_t* permitted) {
  rcu_read_lock();
  const cred* c = __task_cred(target);
  *effective = c->cap_effective;
  *inheritable = c->cap_inheritable;
  *permitted = c->cap_permitted;
  rcu_read_unlock();
  return 0;
}

int cap_capset(cred* n, const cred* old, const kernel_cap_t* effective,
               const kernel_cap_t* inheritable, const kernel_cap_t* permitted) {
  if (cap_inh_is_capped() &&
      !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
    return -EPERM;  // no new inheritable capabilities beyond permitted without CAP_SETPCAP
  if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
    return -EPERM;  // never beyond the bounding set
  if (!cap_issubset(*permitted, old->cap_permitted)) return -EPERM;  // permitted never grows
  if (!cap_issubset(*effective, *permitted)) return -EPERM;
  n->cap_effective = *effective;
  n->cap_inheritable = *inheritable;
  n->cap_permitted = *permitted;
  n->cap_ambient = cap_intersect(old->cap_ambient, cap_intersect(*permitted, *inheritable));
  if (!ambient_invariant_ok(n, 283)) return -EINVAL;
  return 0;
}

int cap_vfs_caps_decode(const void* value, int size, cpu_vfs_cap_data* cpu_caps) {
  const u8* v = static_cast<const u8*>(value);
  if (size < 4) return -EINVAL;
  u32 magic = le32(v);
  unsigned tocopy;
  switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
      if (size != static_cast<int>(XATTR_CAPS_SZ_1)) return -EINVAL;
      tocopy = VFS_CAP_U32_1;
      break;
    case VFS_CAP_REVISION_2:
      if (size != static_cast<int>(XATTR_CAPS_SZ_2)) return -EINVAL;
      tocopy = VFS_CAP_U32_2;
      break;
    default:
      return -EINVAL;
  }
  cpu_caps->magic_etc = magic;
  cpu_caps->permitted = CAP_EMPTY_SET;
  cpu_caps->inheritable = CAP_EMPTY_SET;
  for (unsigned i = 0; i < tocopy; i++) {
    cpu_caps->permitted.cap[i] = le32(v + offsetof(vfs_cap_data, data) + 8 * i);
    cpu_caps->inheritable.cap[i] = le32(v + offsetof(vfs_cap_data, data) + 8 * i + 4);
  }
  cpu_caps->permitted.cap[1] &= CAP_LAST_U32_VALID_MASK;
  cpu_caps->inheritable.cap[1] &= CAP_LAST_U32_VALID_MASK;
  return 0;
}

int cap_inode_setxattr(dentry* d, const char* name, const void*, size_t, int) {
  return cap_inode_removexattr(d, name);
}

int cap_inode_removexattr(dentry*, const char* name) {
  if (!strcmp(name, XATTR_NAME_CAPS)) return capable(CAP_SETFCAP) ? 0 : -EPERM;
  if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) && !capable(CAP_SYS_ADMIN))
    return -EPERM;
  return 0;
}

// Extended attributes do not exist yet, so no inode carries the attribute.
int cap_inode_need_killpriv(dentry*) { return 0; }

int cap_inode_killpriv(dentry*) { return 0; }

int cap_task_fix_setuid(cred* n, const cred* old, int flags) {
  bool fixup = !(current_cred()->securebits & SECBIT_NO_SETUID_FIXUP);
  switch (flags) {
    case LSM_SETID_RE:
    case LSM_SETID_ID:
    case LSM_SETID_RES:
      if (fixup) cap_emulate_setxuid(n, old);
      return 0;
    case LSM_SETID_FS:
      if (fixup) {
        // The file-system set follows fsuid 0.
        if (root_uid(old, old->fsuid) && !root_uid(old, n->fsuid))
          n->cap_effective = cap_drop_fs_set(n->cap_effective);
        if (!root_uid(old, old->fsuid) && root_uid(old, n->fsuid))
          n->cap_effective = cap_raise_fs_set(n->cap_effective, n->cap_permitted);
      }
      return 0;
    default:
      return -EINVAL;
  }
}

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5) {
  const cred* old = current_cred();
  switch (option) {
    case PR_CAPBSET_READ:
      if (arg2 > static_cast<unsigned long>(CAP_LAST_CAP)) return -EINVAL;
      return cap_raised(old->cap_bset, static_cast<int>(arg2)) ? 1 : 0;
    case PR_CAPBSET_DROP:
      return cap_prctl_drop(arg2);
    case PR_SET_SECUREBITS: {
      unsigned cur = old->securebits;
      if ((((cur & SECURE_ALL_LOCKS) >> 1) & (cur ^ arg2)) != 0  // a locked bit would change
          || (cur & SECURE_ALL_LOCKS & ~arg2) != 0               // a lock would be cleared
          || (arg2 & ~static_cast<unsigned long>(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) != 0 ||
          cap_capable(old, old->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0)
        return -EPERM;
      return set_securebits(static_cast<unsigned>(arg2));
    }
    case PR_GET_SECUREBITS:
      return static_cast<int>(old->securebits);
    case PR_GET_KEEPCAPS:
      return (old->securebits & SECBIT_KEEP_CAPS) ? 1 : 0;
    case PR_SET_KEEPCAPS:
      if (arg2 > 1) return -EINVAL;
      if (old->securebits & SECBIT_KEEP_CAPS_LOCKED) return -EPERM;
      return set_securebits(arg2 ? (old->securebits | SECBIT_KEEP_CAPS)
                                 : (old->securebits & ~SECBIT_KEEP_CAPS));
    case PR_CAP_AMBIENT:
      return cap_prctl_ambient(arg2, arg3, arg4, arg5);
    default:
      return -ENOSYS;
  }
}

int cap_task_setscheduler(task_struct* p) { return cap_safe_nice(p); }

int cap_task_setioprio(task_struct* p, int) { return cap_safe_nice(p); }

int cap_task_setnice(task_struct* p, int) { return cap_safe_nice(p); }

int cap_settime(const timespec64*, const timezone*) { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

int cap_ptrace_access_check(task_struct* child, unsigned mode) {
  int ret = 0;
  rcu_read_lock();
  const cred* c = current_cred();
  const cred* child_cred = __task_cred(child);
  const kernel_cap_t& caller_caps =
      (mode & PTRACE_MODE_FSCREDS) ? c->cap_effective : c->cap_permitted;
  if (!(c->user_ns == child_cred->user_ns &&
        cap_issubset(child_cred->cap_permitted, caller_caps)) &&
      !ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
    ret = -EPERM;
  rcu_read_unlock();
  return ret;
}

int cap_ptrace_traceme(task_struct* parent) {
  int ret = 0;
  rcu_read_lock();
  const cred* c = __task_cred(parent);
  const cred* child_cred = current_cred();
  if (!(c->user_ns == child_cred->user_ns &&
        cap_issubset(child_cred->cap_permitted, c->cap_permitted)) &&
      !has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
    ret = -EPERM;
  rcu_read_unlock();
  return ret;
}

int cap_vm_enough_memory(mm_struct*, long) {
  return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, SECURITY_CAP_NOAUDIT) == 0 ? 1
                                                                                              : 0;
}

int cap_mmap_file(filp*, unsigned long, unsigned long, unsigned long) { return 0; }

int cap_mmap_addr(unsigned long addr) {
  if (addr >= dac_mmap_min_addr) return 0;
  if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, SECURITY_CAP_AUDIT) == 0) {
    current->flags |= PF_SUPERPRIV;
    return 0;
  }
  return -EPERM;
}

}  // namespace krevo
