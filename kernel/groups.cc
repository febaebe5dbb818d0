// Supplementary group lists: kept sorted, searched on every permission check, read and
// set by getgroups and setgroups.
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/uaccess.h>
#include <krevo/vmalloc.h>

namespace krevo {

group_info init_groups = {.usage = {2}, .ngroups = 0};

group_info* groups_alloc(int n) {
  size_t size = sizeof(group_info) + sizeof(kgid_t) * static_cast<size_t>(n);
  auto* gi = static_cast<group_info*>(kmalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY));
  if (!gi) gi = static_cast<group_info*>(vmalloc(size));
  if (!gi) return nullptr;
  atomic_set(&gi->usage, 1);
  gi->ngroups = n;
  return gi;
}

void groups_free(group_info* gi) { kvfree(gi); }

void groups_sort(group_info* gi) {
  int n = gi->ngroups;
  int stride = 1;
  while (stride < n) stride = 3 * stride + 1;  // the first gap of 1, 4, 13, 40, ... not below n
  while (stride > 1) {
    stride /= 3;  // the next smaller gap
    for (int base = stride; base < n; base++) {
      kgid_t tmp = gi->gid[base];
      int right = base;
      for (int left = right - stride; left >= 0 && gid_gt(gi->gid[left], tmp); left -= stride) {
        gi->gid[right] = gi->gid[left];
        right = left;
      }
      gi->gid[right] = tmp;
    }
  }
}

bool groups_search(const group_info* gi, kgid_t gid) {
  if (!gi) return false;
  unsigned left = 0, right = static_cast<unsigned>(gi->ngroups);
  while (left < right) {
    unsigned mid = (left + right) / 2;
    if (gid_gt(gid, gi->gid[mid]))
      left = mid + 1;
    else if (gid_lt(gid, gi->gid[mid]))
      right = mid;
    else
      return true;
  }
  return false;
}

void set_groups(cred* n, group_info* gi) {
  put_group_info(n->group_info);
  groups_sort(gi);
  n->group_info = get_group_info(gi);
}

int set_current_groups(group_info* gi) {
  cred* n = prepare_creds();
  if (!n) return -ENOMEM;
  set_groups(n, gi);
  return commit_creds(n);
}

bool in_group_p(kgid_t gid) {
  const cred* c = current_cred();
  return gid_eq(gid, c->fsgid) || groups_search(c->group_info, gid);
}

bool in_egroup_p(kgid_t gid) {
  const cred* c = current_cred();
  return gid_eq(gid, c->egid) || groups_search(c->group_info, gid);
}

bool may_setgroups() { return ns_capable(&init_user_ns, CAP_SETGID); }

long sys_getgroups(int gidsetsize, kgid_t __user* grouplist) {
  if (gidsetsize < 0) return -EINVAL;
  const cred* c = current_cred();
  const group_info* gi = c->group_info;
  int n = gi->ngroups;
  if (gidsetsize == 0) return n;
  if (gidsetsize < n) return -EINVAL;
  if (!access_ok(grouplist, sizeof(kgid_t) * static_cast<size_t>(n))) return -EFAULT;
  for (int i = 0; i < n; i++) {
    u32 g = from_kgid_munged(c->user_ns, gi->gid[i]);
    if (__put_user(g, grouplist + i)) return -EFAULT;
  }
  return n;
}

long sys_setgroups(int gidsetsize, const kgid_t __user* grouplist) {
  if (!may_setgroups()) return -EPERM;
  if (static_cast<unsigned>(gidsetsize) > static_cast<unsigned>(GROUPS_MAX)) return -EINVAL;
  group_info* gi = groups_alloc(gidsetsize);
  if (!gi) return -ENOMEM;
  user_namespace* ns = current_user_ns();
  long ret = access_ok(grouplist, sizeof(kgid_t) * static_cast<size_t>(gidsetsize)) ? 0 : -EFAULT;
  for (int i = 0; ret == 0 && i < gidsetsize; i++) {
    u32 g;
    if (__get_user(g, grouplist + i)) {
      ret = -EFAULT;
      break;
    }
    kgid_t kg = make_kgid(ns, g);
    if (!gid_valid(kg)) {
      ret = -EINVAL;
      break;
    }
    gi->gid[i] = kg;
  }
  if (ret == 0) ret = set_current_groups(gi);
  put_group_info(gi);
  return ret;
}

}  // namespace krevo
