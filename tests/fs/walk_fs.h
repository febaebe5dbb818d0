// A test file system for the path walk and opening by name, on top of the board's test
// instance: directories that look names up (a miss leaves a negative entry) and create
// files, directories and links; files and directories that open (generic_file_open),
// read, write and flush as steered; links whose body is stored in the inode or handed out by
// get_link; and entries whose revalidate, permission, get_link and automount operations a
// test steers. Kernel context; include after the host's headers and host_errno_off.h.
#pragma once
#include <string>

#include "test_fs.h"
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/namei.h>

namespace walk_test {

// What a test asks of the steered operations, and what they saw.
struct Steer {
  bool revalidate_echild = false;  // lock-free revalidation answers -ECHILD
  int revalidate_result = 1;       // the answer otherwise (0: stale, invalidate)
  bool permission_echild = false;  // lock-free permission checks answer -ECHILD
  int permission_result = 0;       // the answer otherwise
  bool get_link_echild = false;    // lock-free get_link answers -ECHILD
  bool weak_stale = false;         // the weak revalidation refuses (-ESTALE)
  int lookups = 0, revalidates = 0, rcu_revalidates = 0, permissions = 0, get_links = 0, automounts = 0;
  int creates = 0, opens = 0;
  int stale_opens = 0;  // this many opens answer -EOPENSTALE first
  int flush_result = 0;  // what a flush answers
  krevo::vfsmount* automount_result = nullptr;  // what d_automount hands back (null: someone else mounted)
};
Steer& steer();

// Makes the instance's root a directory of this file system.
void adopt_root(const krevo_test::TestFs& fs);
// A new directory, regular file or link under dir (the caller holds the one reference).
krevo::dentry* mkdir(const krevo_test::TestFs& fs, krevo::dentry* dir, const char* name, krevo::umode_t mode = 0755);
krevo::dentry* mkfile(const krevo_test::TestFs& fs, krevo::dentry* dir, const char* name,
                      krevo::umode_t mode = 0644);
// A link whose body lives in the inode, or (with via_get_link) comes from get_link.
krevo::dentry* mklink(const krevo_test::TestFs& fs, krevo::dentry* dir, const char* name, const char* body,
                      bool via_get_link = false);
// Entry flavours: steered revalidation (and weak revalidation), steered permission,
// an automount point.
void steer_revalidate(krevo::dentry* d);
void steer_permission(krevo::inode* ino);
void make_automount(krevo::dentry* d);

// The text of a path relative to the current task's root ("/a/b"), or the error's name.
std::string path_text(const krevo::path& p);

}  // namespace walk_test
