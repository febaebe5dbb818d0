// User and group ids as the kernel keeps them, and their mapping into a user namespace
// (only the initial namespace exists, whose mapping is the identity).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct user_namespace;

using kuid_t = u32;
using kgid_t = u32;

constexpr kuid_t GLOBAL_ROOT_UID = 0;
constexpr kgid_t GLOBAL_ROOT_GID = 0;
// The invalid id: all ones.
constexpr kuid_t INVALID_UID = 0xFFFFFFFFu;
constexpr kgid_t INVALID_GID = 0xFFFFFFFFu;

// The ids that stand for an id that does not fit or has no mapping.
extern int overflowuid, overflowgid;

constexpr bool uid_eq(kuid_t a, kuid_t b) { return a == b; }
constexpr bool gid_eq(kgid_t a, kgid_t b) { return a == b; }
constexpr bool uid_lt(kuid_t a, kuid_t b) { return a < b; }
constexpr bool gid_lt(kgid_t a, kgid_t b) { return a < b; }
constexpr bool gid_gt(kgid_t a, kgid_t b) { return a > b; }
constexpr bool uid_valid(kuid_t u) { return u != INVALID_UID; }
constexpr bool gid_valid(kgid_t g) { return g != INVALID_GID; }

// The kernel id of a namespace's id, and back (the invalid id when there is no mapping).
inline kuid_t make_kuid(const user_namespace*, u32 uid) { return uid; }
inline kgid_t make_kgid(const user_namespace*, u32 gid) { return gid; }
inline u32 from_kuid(const user_namespace*, kuid_t uid) { return uid; }
inline u32 from_kgid(const user_namespace*, kgid_t gid) { return gid; }
// The same, with the overflow id for an id that has no mapping.
inline u32 from_kuid_munged(const user_namespace* ns, kuid_t uid) {
  u32 v = from_kuid(ns, uid);
  return v == INVALID_UID ? static_cast<u32>(overflowuid) : v;
}
inline u32 from_kgid_munged(const user_namespace* ns, kgid_t gid) {
  u32 v = from_kgid(ns, gid);
  return v == INVALID_GID ? static_cast<u32>(overflowgid) : v;
}
inline bool kuid_has_mapping(const user_namespace* ns, kuid_t uid) {
  return from_kuid(ns, uid) != INVALID_UID;
}
inline bool kgid_has_mapping(const user_namespace* ns, kgid_t gid) {
  return from_kgid(ns, gid) != INVALID_GID;
}

}  // namespace krevo
