// Capability tests and the capget/capset system calls.
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/pid.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/uaccess.h>

namespace krevo {

int file_caps_enabled = 1;

int file_caps_disable(char*) {
  file_caps_enabled = 0;
  return 1;
}

namespace {

void warn_legacy_capability_use() {
  static bool warned;
  if (warned) return;
  warned = true;
  pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
          current->comm);
}

void warn_deprecated_v2() {
  static bool warned;
  if (warned) return;
  warned = true;
  pr_info(
      "capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
      current->comm);
}

// The number of data records the header's version asks for, in *tocopy: 0, -EFAULT, or
// -EINVAL for an unknown version (the current one is then written back to the header).
int cap_validate_magic(cap_user_header_t header, unsigned* tocopy) {
  u32 version;
  if (!access_ok(header, sizeof(*header)) || __get_user(version, &header->version)) return -EFAULT;
  switch (version) {
    case _LINUX_CAPABILITY_VERSION_1:
      warn_legacy_capability_use();
      *tocopy = _LINUX_CAPABILITY_U32S_1;
      return 0;
    case _LINUX_CAPABILITY_VERSION_2:
      warn_deprecated_v2();
      *tocopy = _LINUX_CAPABILITY_U32S_2;
      return 0;
    case _LINUX_CAPABILITY_VERSION_3:
      *tocopy = _LINUX_CAPABILITY_U32S_3;
      return 0;
    default:
      if (__put_user(_LINUX_CAPABILITY_VERSION_3, &header->version)) return -EFAULT;
      return -EINVAL;
  }
}

int read_header_pid(cap_user_header_t header, int* pid) { return __get_user(*pid, &header->pid); }

// The sets of the task pid names (0 or the caller's own: the caller).
int cap_get_target_pid(int pid, kernel_cap_t* e, kernel_cap_t* i, kernel_cap_t* p) {
  if (pid && pid != current->pid) {
    rcu_read_lock();
    task_struct* target = find_task_by_vpid(pid);
    int ret = target ? cap_capget(target, e, i, p) : -ESRCH;
    rcu_read_unlock();
    return ret;
  }
  return cap_capget(current, e, i, p);
}

bool ns_capable_common(user_namespace* ns, int cap, bool audit) {
  if (unlikely(!cap_valid(cap))) {
    pr_crit("capability: capable() called with invalid cap=%u\n", static_cast<unsigned>(cap));
    BUG();
  }
  if (cap_capable(current_cred(), ns, cap, audit ? SECURITY_CAP_AUDIT : SECURITY_CAP_NOAUDIT) ==
      0) {
    current->flags |= PF_SUPERPRIV;
    return true;
  }
  return false;
}

bool task_ns_capable(task_struct* t, user_namespace* ns, int cap, int audit) {
  rcu_read_lock();
  int ret = cap_capable(__task_cred(t), ns, cap, audit);
  rcu_read_unlock();
  return ret == 0;
}

}  // namespace

long sys_capget(cap_user_header_t header, cap_user_data_t dataptr) {
  unsigned tocopy = 0;
  int ret = cap_validate_magic(header, &tocopy);
  // A null data pointer with an unknown version is how a caller learns the current one.
  if (!dataptr || ret) return (!dataptr && ret == -EINVAL) ? 0 : ret;
  int pid;
  if (read_header_pid(header, &pid)) return -EFAULT;
  if (pid < 0) return -EINVAL;
  kernel_cap_t pE, pI, pP;
  ret = cap_get_target_pid(pid, &pE, &pI, &pP);
  if (ret) return ret;
  __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
  for (unsigned i = 0; i < tocopy; i++) {
    kdata[i].effective = pE.cap[i];
    kdata[i].permitted = pP.cap[i];
    kdata[i].inheritable = pI.cap[i];
  }
  if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0]))) return -EFAULT;
  return 0;
}

long sys_capset(cap_user_header_t header, const __user_cap_data_struct __user* data) {
  unsigned tocopy = 0;
  int ret = cap_validate_magic(header, &tocopy);
  if (ret) return ret;
  int pid;
  if (read_header_pid(header, &pid)) return -EFAULT;
  // Only the caller's own sets can be changed.
  if (pid != 0 && pid != current->pid) return -EPERM;
  __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
  if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0]))) return -EFAULT;
  kernel_cap_t effective = CAP_EMPTY_SET, inheritable = CAP_EMPTY_SET, permitted = CAP_EMPTY_SET;
  for (unsigned i = 0; i < tocopy; i++) {
    effective.cap[i] = kdata[i].effective;
    permitted.cap[i] = kdata[i].permitted;
    inheritable.cap[i] = kdata[i].inheritable;
  }
  effective.cap[1] &= CAP_LAST_U32_VALID_MASK;
  permitted.cap[1] &= CAP_LAST_U32_VALID_MASK;
  inheritable.cap[1] &= CAP_LAST_U32_VALID_MASK;

  cred* n = prepare_creds();
  if (!n) return -ENOMEM;
  ret = cap_capset(n, current_cred(), &effective, &inheritable, &permitted);
  if (ret < 0) {
    abort_creds(n);
    return ret;
  }
  return commit_creds(n);
}

bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

bool ns_capable(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, true); }

bool ns_capable_noaudit(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, false); }

bool has_ns_capability(task_struct* t, user_namespace* ns, int cap) {
  return task_ns_capable(t, ns, cap, SECURITY_CAP_AUDIT);
}

bool has_capability(task_struct* t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }

bool has_ns_capability_noaudit(task_struct* t, user_namespace* ns, int cap) {
  return task_ns_capable(t, ns, cap, SECURITY_CAP_NOAUDIT);
}

bool has_capability_noaudit(task_struct* t, int cap) {
  return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

bool privileged_wrt_inode_uidgid(user_namespace* ns, kuid_t i_uid, kgid_t i_gid) {
  return kuid_has_mapping(ns, i_uid) && kgid_has_mapping(ns, i_gid);
}

bool capable_wrt_inode_uidgid(kuid_t i_uid, kgid_t i_gid, int cap) {
  user_namespace* ns = current_user_ns();
  return ns_capable(ns, cap) && privileged_wrt_inode_uidgid(ns, i_uid, i_gid);
}

}  // namespace krevo
