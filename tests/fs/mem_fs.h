// A memory file system for the name, attribute, status and directory-reading tests, built
// from the simple file-system library: directories live in the entry cache (read through
// the library's cursor), files (optionally with contents), nodes and links are made by the directory operations,
// rename also exchanges, and attribute changes go through the library's setattr. The
// board's instance becomes one. Kernel context; include after the host's headers and
// host_errno_off.h.
#pragma once
#include <string>

#include "test_fs.h"
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/sched.h>

namespace mem_test {

// What the operations saw.
struct Log {
  int renames = 0, fallocates = 0;
  int last_fallocate_mode = -1;
  krevo::loff_t last_fallocate_offset = -1, last_fallocate_len = -1;
};
Log& log();

// Makes the instance's root a directory of this file system (and clears the log). With
// file_contents, regular files made from then on keep what is written to them in the page
// cache (read, written, truncated and mapped through it); else they hold nothing.
void adopt_root(const krevo_test::TestFs& fs, bool file_contents = false);
// Entries under dir made as the calls would (the tree holds them; no reference is left to
// the caller).
krevo::dentry* mkdir(krevo::dentry* dir, const char* name, krevo::umode_t mode = 0755);
krevo::dentry* mkfile(krevo::dentry* dir, const char* name, krevo::umode_t mode = 0644);

// The kernel address of a name as a user pointer (the tests run with the kernel's
// address limit).
inline const char __user* u(const char* s) { return reinterpret_cast<const char __user*>(s); }
template <typename T>
T __user* u(T* p) {
  return reinterpret_cast<T __user*>(p);
}

// Runs with the given ids (real, effective and file-system alike) and the given effective
// capabilities while in scope.
class AsUser {
 public:
  AsUser(krevo::kuid_t uid, krevo::kgid_t gid, krevo::kernel_cap_t caps = krevo::CAP_EMPTY_SET);
  ~AsUser();
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  krevo::cred* creds() { return new_; }

 private:
  krevo::cred* new_;
  const krevo::cred* old_;
};

// Thread-group records of the current task's own (every limit unlimited but the
// descriptors, which keep the board's limit), so that limits and signals apply to it;
// the board's records come back at the end of the scope.
class OwnSignals {
 public:
  OwnSignals();
  ~OwnSignals();
  OwnSignals(const OwnSignals&) = delete;
  OwnSignals& operator=(const OwnSignals&) = delete;
  krevo::signal_struct* signal() { return sig_; }

 private:
  krevo::signal_struct* sig_;
  krevo::sighand_struct* sh_;
  krevo::signal_struct* old_sig_;
  krevo::sighand_struct* old_sh_;
};

// The entry a name walks to (no reference kept), or null.
krevo::dentry* lookup(const char* name);

}  // namespace mem_test
