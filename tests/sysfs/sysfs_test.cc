// sysfs through the file calls on a mounted hierarchy: attribute files and the operation
// table their object's type gives them, reads cut to one page less a byte, writes cut to
// a page, binary attributes with their size limit, groups with visibility and the mode
// mask, failed creations that keep another owner's file of the same name, links,
// directories of kernel objects and sets, and the mount.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "file_calls.h"
#include "krevo_test.h"
#include "log_capture.h"
#include "pending_work.h"
#include "host_errno_off.h"
#include "test_fs.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kernfs.h>
#include <krevo/kobject.h>
#include <krevo/namei.h>
#include <krevo/poll.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>
#include <krevo/sysfs.h>
#include <krevo/task_work.h>
#include <krevo/uaccess.h>
#include <krevo/vmalloc.h>

namespace {

using namespace krevo;
using krevo_test::listing;
using krevo_test::read_path;
using krevo_test::stat_of;

krevo_test::TestFs g_fs;

// A test instance as the namespace's root with "sys" and "sys2" to mount on, and sysfs
// mounted on /sys; kernel buffers passed as user ones.
class SysfsBoard {
 public:
  SysfsBoard() : env_(krevo_test::KernelEnv::board_with_ram(64)) {
    env_.run([] {
      krevo_test::bring_up_tasks();
      krevo_test::bring_up_vfs();
      g_fs = krevo_test::make_test_fs();
      (void)krevo_test::add_entry(g_fs, g_fs.root(), "sys", S_IFDIR | 0755);
      (void)krevo_test::add_entry(g_fs, g_fs.root(), "sys2", S_IFDIR | 0755);
      krevo_test::give_task_files(g_fs, 64);
      set_fs(KERNEL_DS);
      if (sys_mount("sysfs", "/sys", "sysfs", 0, nullptr)) std::abort();
    });
  }
  ~SysfsBoard() {
    env_.run([] {
      set_fs(USER_DS);
      krevo_test::tear_down_vfs();
      krevo_test::take_task_files();
    });
  }
  krevo_test::KernelEnv& env() { return env_; }

 private:
  krevo_test::KernelEnv env_;
};

#define SYSFS_TEST(name) KERNEL_TEST_ON(SysfsBoard, Sysfs, name)

// An attribute whose show prints its text (or fills the page, or fails) and whose store
// records what it got.
struct text_attr {
  attribute attr;
  const char* text;
  krevo::ssize_t show_result;  // non-zero: show returns it (after filling the page when positive)
};

struct store_record {
  int calls = 0;
  size_t count = 0;
  bool terminated = false;
  char head[16] = {};
};
store_record g_store;

krevo::ssize_t text_show(kobject*, attribute* attr, char* buf) {
  auto* ta = reinterpret_cast<text_attr*>(attr);
  if (ta->show_result < 0) return ta->show_result;
  if (ta->show_result > 0) {
    std::memset(buf, 'x', PAGE_SIZE);
    return ta->show_result;
  }
  size_t n = std::strlen(ta->text);
  std::memcpy(buf, ta->text, n);
  return static_cast<krevo::ssize_t>(n);
}

krevo::ssize_t text_store(kobject*, attribute*, const char* buf, size_t count) {
  g_store.calls++;
  g_store.count = count;
  g_store.terminated = buf[count] == '\0';
  std::memcpy(g_store.head, buf, std::min(count, sizeof(g_store.head) - 1));
  return static_cast<krevo::ssize_t>(count);
}

void free_object(kobject* kobj) { kfree(kobj); }

const sysfs_ops rw_ops = {.show = text_show, .store = text_store};
const sysfs_ops ro_ops = {.show = text_show};
const sysfs_ops wo_ops = {.store = text_store};
const sysfs_ops no_ops = {};
const kobj_type rw_type = {.release = free_object, .sysfs_ops = &rw_ops};
const kobj_type ro_type = {.release = free_object, .sysfs_ops = &ro_ops};
const kobj_type wo_type = {.release = free_object, .sysfs_ops = &wo_ops};
const kobj_type empty_type = {.release = free_object, .sysfs_ops = &no_ops};
const kobj_type opless_type = {.release = free_object};

// A new object of the type with its directory below the parent's (or the root).
kobject* new_object(const char* name, const kobj_type* type = &rw_type, kobject* parent = nullptr) {
  auto* kobj = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
  if (!kobj) std::abort();
  int err = kobject_init_and_add(kobj, type, parent, "%s", name);
  EXPECT_EQ(err, 0) << name;
  return kobj;
}

bool exists(const char* name) {
  long err;
  (void)stat_of(name, &err);
  return err == 0;
}

// The descriptor, or the open's failure.
long open_at(const char* name, int flags) { return sys_open(name, flags, 0); }

long pread_at(long fd, char* buf, size_t count, long long pos) {
  return sys_pread64(static_cast<unsigned>(fd), buf, count, 0, static_cast<unsigned long>(pos),
                     static_cast<unsigned long>(pos >> 32));
}
long pwrite_at(long fd, const char* buf, size_t count, long long pos) {
  return sys_pwrite64(static_cast<unsigned>(fd), buf, count, 0, static_cast<unsigned long>(pos),
                      static_cast<unsigned long>(pos >> 32));
}

// The operation table follows the type's show and store: modes and sizes as created, the
// open refused for a direction the table lacks, reads call show anew, writes reach store
// NUL-terminated and cut to a page, an empty write never reaches it, show's failure is
// the read's.
SYSFS_TEST(AttributeFilesFollowTheTypesOperations) {
  static text_attr a = {{"a", 0644}, "alpha\n", 0};
  static text_attr fail = {{"fail", 0444}, "", -EIO};
  kobject* rw = new_object("rw");
  kobject* ro = new_object("ro", &ro_type);
  kobject* wo = new_object("wo", &wo_type);
  kobject* none = new_object("none", &empty_type);
  for (kobject* k : {rw, ro, wo, none}) ASSERT_EQ(sysfs_create_file(k, &a.attr), 0);
  ASSERT_EQ(sysfs_create_file(rw, &fail.attr), 0);

  user_stat64 st = stat_of("/sys/rw/a");
  EXPECT_EQ(st.st_mode, 0100644u);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(stat_of("/sys/rw").st_mode, 040755u);
  EXPECT_EQ(listing("/sys"), (std::set<std::string>{".", "..", "fs", "rw", "ro", "wo", "none"}));

  struct Case {
    const char* path;
    bool readable, writable;
  } cases[] = {
      {"/sys/rw/a", true, true},
      {"/sys/ro/a", true, false},
      {"/sys/wo/a", false, true},
      {"/sys/none/a", false, false},
  };
  for (const Case& c : cases) {
    long fd = open_at(c.path, O_RDONLY);
    if (c.readable) {
      ASSERT_GE(fd, 0) << c.path;
      krevo_test::close_fd(static_cast<int>(fd));
      EXPECT_EQ(read_path(c.path), "alpha\n") << c.path;
    } else {
      EXPECT_EQ(fd, -EACCES) << c.path;
    }
    fd = open_at(c.path, O_WRONLY);
    if (c.writable) {
      ASSERT_GE(fd, 0) << c.path;
      krevo_test::close_fd(static_cast<int>(fd));
    } else {
      EXPECT_EQ(fd, -EACCES) << c.path;
    }
  }

  // Every read from position 0 calls show again.
  a.text = "beta\n";
  EXPECT_EQ(read_path("/sys/rw/a"), "beta\n");
  long err = 0;
  EXPECT_EQ(read_path("/sys/rw/fail", &err), "");
  EXPECT_EQ(err, -EIO);

  // Writes: the position is ignored, the bytes come NUL-terminated, at most a page.
  g_store = {};
  EXPECT_EQ(krevo_test::write_path("/sys/rw/a", "", 0, O_WRONLY), 0);
  EXPECT_EQ(g_store.calls, 0);
  EXPECT_EQ(krevo_test::write_path("/sys/wo/a", "on", 0, O_WRONLY), 2);
  EXPECT_EQ(g_store.calls, 1);
  EXPECT_EQ(g_store.count, 2u);
  EXPECT_TRUE(g_store.terminated);
  EXPECT_STREQ(g_store.head, "on");
  EXPECT_EQ(krevo_test::write_path("/sys/rw/a", std::string(5000, 'w'), 0, O_WRONLY), 4096);
  EXPECT_EQ(g_store.count, 4096u);
  EXPECT_TRUE(g_store.terminated);

  for (kobject* k : {rw, ro, wo, none}) kobject_put(k);
  EXPECT_EQ(listing("/sys"), (std::set<std::string>{".", "..", "fs"}));
}

// A type without operations gets no file; a show that fills the whole page is cut to
// 4095 bytes with a log line naming the routine.
SYSFS_TEST(MissingOperationsAndOverlongShow) {
  static text_attr a = {{"a", 0444}, "", 0};
  static text_attr full = {{"full", 0444}, "", 4096};
  kobject* bare = new_object("bare", &opless_type);
  {
    LogCapture log;
    EXPECT_EQ(sysfs_create_file(bare, &a.attr), -EINVAL);
    EXPECT_NE(log.text().find("missing sysfs attribute operations for kobject: bare\n"), std::string::npos)
        << log.text();
  }
  EXPECT_FALSE(exists("/sys/bare/a"));

  kobject* obj = new_object("obj");
  ASSERT_EQ(sysfs_create_file(obj, &full.attr), 0);
  LogCapture log;
  EXPECT_EQ(read_path("/sys/obj/full"), std::string(4095, 'x'));
  std::string text = log.text();
  size_t at = text.find("fill_read_buffer: ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(" returned bad count\n", at), std::string::npos) << text;
  kobject_put(bare);
  kobject_put(obj);
}

// A second file of one name is refused with the warning naming the directory's path
// from the root and the name; the first stays.
SYSFS_TEST(DuplicateNameWarnsWithThePath) {
  static text_attr a = {{"a", 0444}, "first\n", 0};
  static text_attr again = {{"a", 0444}, "second\n", 0};
  kobject* parent = new_object("parent");
  kobject* child = new_object("child", &rw_type, parent);
  ASSERT_EQ(sysfs_create_file(child, &a.attr), 0);
  LogCapture log;
  EXPECT_EQ(sysfs_create_file(child, &again.attr), -EEXIST);
  EXPECT_NE(log.text().find("sysfs: cannot create duplicate filename '/parent/child/a'\n"), std::string::npos)
      << log.text();
  EXPECT_EQ(read_path("/sys/parent/child/a"), "first\n");
  // A second object of one name is refused the same way.
  log.clear();
  auto* twin = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
  EXPECT_EQ(kobject_init_and_add(twin, &rw_type, parent, "child"), -EEXIST);
  EXPECT_NE(log.text().find("sysfs: cannot create duplicate filename '/parent/child'\n"), std::string::npos)
      << log.text();
  kobject_put(twin);
  kobject_put(child);
  kobject_put(parent);
}

// A failed creation takes back only the files this call made: the name that collided is
// another owner's file, which stays with its contents. For a list of files, an unnamed
// group (failing among the plain or the binary attributes) and a merged group.
SYSFS_TEST(FailedCreationKeepsAnotherOwnersFile) {
  static text_attr a = {{"a", 0444}, "a\n", 0};
  static text_attr b = {{"b", 0444}, "ours\n", 0};
  static text_attr c = {{"c", 0444}, "c\n", 0};
  static text_attr other_b = {{"b", 0444}, "theirs\n", 0};
  static const attribute* list[] = {&a.attr, &b.attr, &c.attr, nullptr};
  static attribute* group_attrs[] = {&a.attr, &b.attr, &c.attr, nullptr};
  static bin_attribute bin_b = {{"b", 0444}, 0, nullptr};
  static bin_attribute* bin_list[] = {&bin_b, nullptr};
  static attribute* only_a[] = {&a.attr, nullptr};
  static const attribute_group unnamed = {.name = nullptr, .attrs = group_attrs};
  static const attribute_group unnamed_bin = {.name = nullptr, .attrs = only_a, .bin_attrs = bin_list};
  static const attribute_group merged = {.name = "g", .attrs = group_attrs};
  static attribute* nothing[] = {nullptr};
  static const attribute_group holder = {.name = "g", .attrs = nothing};

  kobject* obj = new_object("obj");
  ASSERT_EQ(sysfs_create_file(obj, &other_b.attr), 0);
  EXPECT_EQ(sysfs_create_files(obj, list), -EEXIST);
  EXPECT_EQ(listing("/sys/obj"), (std::set<std::string>{".", "..", "b"}));
  EXPECT_EQ(read_path("/sys/obj/b"), "theirs\n");

  EXPECT_EQ(sysfs_create_group(obj, &unnamed), -EEXIST);
  EXPECT_EQ(listing("/sys/obj"), (std::set<std::string>{".", "..", "b"}));
  EXPECT_EQ(read_path("/sys/obj/b"), "theirs\n");

  EXPECT_EQ(sysfs_create_group(obj, &unnamed_bin), -EEXIST);
  EXPECT_EQ(listing("/sys/obj"), (std::set<std::string>{".", "..", "b"}));
  EXPECT_EQ(read_path("/sys/obj/b"), "theirs\n");

  ASSERT_EQ(sysfs_create_group(obj, &holder), 0);
  ASSERT_EQ(sysfs_add_file_to_group(obj, &other_b.attr, "g"), 0);
  EXPECT_EQ(sysfs_merge_group(obj, &merged), -EEXIST);
  EXPECT_EQ(listing("/sys/obj/g"), (std::set<std::string>{".", "..", "b"}));
  EXPECT_EQ(read_path("/sys/obj/g/b"), "theirs\n");

  // Without a collision all of them are made, and removal by name takes them.
  sysfs_remove_file_from_group(obj, &other_b.attr, "g");
  ASSERT_EQ(sysfs_merge_group(obj, &merged), 0);
  EXPECT_EQ(listing("/sys/obj/g"), (std::set<std::string>{".", "..", "a", "b", "c"}));
  sysfs_unmerge_group(obj, &merged);
  EXPECT_EQ(listing("/sys/obj/g"), (std::set<std::string>{".", "..",}));
  EXPECT_EQ(sysfs_add_file_to_group(obj, &a.attr, "missing"), -ENOENT);
  kobject_put(obj);
}

// Groups: the visibility hook skips entries (the index counts them all) and sets modes,
// an update makes every name anew, bits outside the mask are cleared with a warning, the
// preallocation bit gives a file read into its open-time buffer, a named group's
// directory goes with it, a missing one warns.
int g_hidden = 1;
umode_t hide_one(kobject*, attribute* attr, int n) { return n == g_hidden ? 0 : attr->mode; }

SYSFS_TEST(GroupsVisibilityModesAndUpdate) {
  static text_attr f0 = {{"f0", 0444}, "0\n", 0};
  static text_attr f1 = {{"f1", 0444}, "1\n", 0};
  static text_attr f2 = {{"f2", 0644}, "2\n", 0};
  static attribute* attrs[] = {&f0.attr, &f1.attr, &f2.attr, nullptr};
  static const attribute_group grp = {.name = nullptr, .is_visible = hide_one, .attrs = attrs};
  static const attribute_group named = {.name = "grp", .is_visible = hide_one, .attrs = attrs};
  kobject* obj = new_object("obj");

  g_hidden = 1;
  EXPECT_EQ(sysfs_update_group(obj, &grp), 0);  // an update may come first
  EXPECT_EQ(listing("/sys/obj"), (std::set<std::string>{".", "..", "f0", "f2"}));
  sysfs_remove_group(obj, &grp);
  ASSERT_EQ(sysfs_create_group(obj, &grp), 0);
  EXPECT_EQ(listing("/sys/obj"), (std::set<std::string>{".", "..", "f0", "f2"}));
  g_hidden = 0;
  f2.attr.mode = 0400;
  ASSERT_EQ(sysfs_update_group(obj, &grp), 0);
  EXPECT_EQ(listing("/sys/obj"), (std::set<std::string>{".", "..", "f1", "f2"}));
  EXPECT_EQ(stat_of("/sys/obj/f2").st_mode, 0100400u);
  sysfs_remove_group(obj, &grp);
  EXPECT_EQ(listing("/sys/obj"), (std::set<std::string>{".", ".."}));
  ASSERT_EQ(sysfs_create_group(obj, &named), 0);
  EXPECT_EQ(stat_of("/sys/obj/grp").st_mode, 040755u);
  EXPECT_EQ(listing("/sys/obj/grp"), (std::set<std::string>{".", "..", "f1", "f2"}));
  sysfs_remove_group(obj, &named);
  EXPECT_FALSE(exists("/sys/obj/grp"));
  {
    LogCapture log;
    sysfs_remove_group(obj, &named);
    EXPECT_NE(log.text().find("sysfs group 'grp' not found for kobject 'obj'\n"), std::string::npos) << log.text();
  }

  static text_attr wide = {{"wide", 0777}, "w\n", 0};
  static text_attr pre = {{"pre", SYSFS_PREALLOC | 0444}, "preallocated\n", 0};
  static attribute* masked_attrs[] = {&wide.attr, &pre.attr, nullptr};
  static const attribute_group masked = {.name = nullptr, .attrs = masked_attrs};
  {
    LogCapture log;
    ASSERT_EQ(sysfs_create_group(obj, &masked), 0);
    EXPECT_NE(log.text().find("Attribute wide: Invalid permissions 0777\n"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Attribute pre:"), std::string::npos) << log.text();
  }
  EXPECT_EQ(stat_of("/sys/obj/wide").st_mode, 0100664u);
  EXPECT_EQ(stat_of("/sys/obj/pre").st_mode, 0100444u);
  kernfs_node* kn = kernfs_find_and_get(obj->sd, "pre");
  ASSERT_NE(kn, nullptr);
  EXPECT_TRUE(kn->attr.ops->prealloc);
  EXPECT_NE(kn->attr.ops->read, nullptr);
  kernfs_put(kn);
  EXPECT_EQ(open_at("/sys/obj/pre", O_WRONLY), -EACCES);  // no write bit
  long fd = open_at("/sys/obj/pre", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[32] = {};
  EXPECT_EQ(pread_at(fd, buf, 4, 3), 4);
  EXPECT_STREQ(buf, "allo");
  EXPECT_EQ(pread_at(fd, buf, 20, 13), 0);
  krevo_test::close_fd(static_cast<int>(fd));
  EXPECT_EQ(read_path("/sys/obj/pre"), "preallocated\n");
  sysfs_remove_group(obj, &masked);
  EXPECT_EQ(listing("/sys/obj"), (std::set<std::string>{".", ".."}));

  // A group without attributes is refused with a warning.
  static const attribute_group empty = {.name = "e"};
  LogCapture log;
  EXPECT_EQ(sysfs_create_group(obj, &empty), -EINVAL);
  EXPECT_NE(log.text().find("sysfs: (bin_)attrs not set by subsystem for group: obj/e\n"), std::string::npos)
      << log.text();
  kobject_put(obj);
}

// A list of groups whose third fails takes back the first two (not the failing one's
// directory, which it never made); a null list is nothing to do.
SYSFS_TEST(GroupListUndoesTheGroupsBefore) {
  static text_attr a = {{"a", 0444}, "a\n", 0};
  static attribute* attrs[] = {&a.attr, nullptr};
  static const attribute_group g1 = {.name = "g1", .attrs = attrs};
  static const attribute_group g2 = {.name = "g2", .attrs = attrs};
  static const attribute_group g3 = {.name = "g3"};
  static const attribute_group* groups[] = {&g1, &g2, &g3, nullptr};
  static const attribute_group* good[] = {&g1, &g2, nullptr};
  kobject* obj = new_object("obj");
  EXPECT_EQ(sysfs_create_groups(obj, nullptr), 0);
  EXPECT_EQ(sysfs_create_groups(obj, groups), -EINVAL);
  EXPECT_EQ(listing("/sys/obj"), (std::set<std::string>{".", ".."}));
  ASSERT_EQ(sysfs_create_groups(obj, good), 0);
  EXPECT_EQ(read_path("/sys/obj/g2/a"), "a\n");
  // A named group whose directory is taken.
  LogCapture log;
  EXPECT_EQ(sysfs_create_group(obj, &g1), -EEXIST);
  EXPECT_NE(log.text().find("sysfs: cannot create duplicate filename '/obj/g1'\n"), std::string::npos)
      << log.text();
  EXPECT_EQ(read_path("/sys/obj/g1/a"), "a\n");
  sysfs_remove_groups(obj, good);
  EXPECT_EQ(listing("/sys/obj"), (std::set<std::string>{".", ".."}));
  kobject_put(obj);
}

// Binary attributes: the size limits reads and writes; without a limit the calls go
// through as asked.
struct bin_record {
  long long pos = -1;
  size_t count = 0;
};
bin_record g_bin_read, g_bin_write;

krevo::ssize_t bin_read(filp*, kobject*, bin_attribute*, char* buf, loff_t pos, size_t count) {
  g_bin_read = {pos, count};
  std::memset(buf, 'r', count);
  return static_cast<krevo::ssize_t>(count);
}
krevo::ssize_t bin_write(filp*, kobject*, bin_attribute*, char*, loff_t pos, size_t count) {
  g_bin_write = {pos, count};
  return static_cast<krevo::ssize_t>(count);
}

SYSFS_TEST(BinaryAttributesKeepToTheirSize) {
  static bin_attribute sized = {{"sized", 0644}, 100, nullptr, bin_read, bin_write};
  static bin_attribute open_ended = {{"open", 0644}, 0, nullptr, bin_read, bin_write};
  static bin_attribute read_only = {{"ro", 0444}, 0, nullptr, bin_read};
  kobject* obj = new_object("obj");
  ASSERT_EQ(sysfs_create_bin_file(obj, &sized), 0);
  ASSERT_EQ(sysfs_create_bin_file(obj, &open_ended), 0);
  ASSERT_EQ(sysfs_create_bin_file(obj, &read_only), 0);
  EXPECT_EQ(stat_of("/sys/obj/sized").st_size, 100);
  EXPECT_EQ(stat_of("/sys/obj/open").st_size, 0);
  EXPECT_EQ(open_at("/sys/obj/ro", O_WRONLY), -EACCES);

  long fd = open_at("/sys/obj/sized", O_RDWR);
  ASSERT_GE(fd, 0);
  char buf[64];
  EXPECT_EQ(pread_at(fd, buf, 50, 90), 10);
  EXPECT_EQ(g_bin_read.pos, 90);
  EXPECT_EQ(g_bin_read.count, 10u);
  g_bin_read = {};
  EXPECT_EQ(pread_at(fd, buf, 50, 100), 0);
  EXPECT_EQ(g_bin_read.pos, -1);
  EXPECT_EQ(pwrite_at(fd, buf, 50, 100), -EFBIG);
  EXPECT_EQ(pwrite_at(fd, buf, 50, 80), 20);
  EXPECT_EQ(g_bin_write.pos, 80);
  EXPECT_EQ(g_bin_write.count, 20u);
  krevo_test::close_fd(static_cast<int>(fd));

  fd = open_at("/sys/obj/open", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pread_at(fd, buf, 50, 5000), 50);
  EXPECT_EQ(g_bin_read.pos, 5000);
  EXPECT_EQ(pwrite_at(fd, buf, 30, 7000), 30);
  EXPECT_EQ(g_bin_write.count, 30u);
  krevo_test::close_fd(static_cast<int>(fd));

  sysfs_remove_bin_file(obj, &sized);
  EXPECT_FALSE(exists("/sys/obj/sized"));
  kobject_put(obj);
}

// Links: relative text to the target's directory, the refusals for a target without
// directory and a missing directory to put it in, rename checked against the target,
// links in groups and the entry link.
SYSFS_TEST(LinksBetweenObjects) {
  static text_attr a = {{"a", 0444}, "a\n", 0};
  static attribute* attrs[] = {&a.attr, nullptr};
  static const attribute_group grp = {.name = "grp", .attrs = attrs};
  kobject* src = new_object("src");
  kobject* c = new_object("c");
  kobject* d = new_object("d", &rw_type, c);
  ASSERT_EQ(sysfs_create_file(d, &a.attr), 0);

  ASSERT_EQ(sysfs_create_link(src, d, "to_d"), 0);
  char text[64] = {};
  EXPECT_EQ(sys_readlink("/sys/src/to_d", text, sizeof text), 6);
  EXPECT_STREQ(text, "../c/d");
  EXPECT_EQ(read_path("/sys/src/to_d/a"), "a\n");
  ASSERT_EQ(sysfs_create_link(nullptr, d, "top"), 0);
  std::memset(text, 0, sizeof text);
  EXPECT_EQ(sys_readlink("/sys/top", text, sizeof text), 3);
  EXPECT_STREQ(text, "c/d");

  {
    LogCapture log;
    EXPECT_EQ(sysfs_create_link(src, d, "to_d"), -EEXIST);
    EXPECT_NE(log.text().find("sysfs: cannot create duplicate filename '/src/to_d'\n"), std::string::npos)
        << log.text();
    log.clear();
    EXPECT_EQ(sysfs_create_link_nowarn(src, d, "to_d"), -EEXIST);
    EXPECT_EQ(log.text().find("duplicate"), std::string::npos) << log.text();
  }

  // Rename: only a link to that target.
  EXPECT_EQ(sysfs_rename_link_ns(src, c, "to_d", "x", nullptr), -EINVAL);
  EXPECT_EQ(sysfs_rename_link_ns(src, d, "nope", "x", nullptr), -ENOENT);
  ASSERT_EQ(sysfs_rename_link_ns(src, d, "to_d", "renamed", nullptr), 0);
  EXPECT_EQ(listing("/sys/src"), (std::set<std::string>{".", "..", "renamed"}));
  sysfs_delete_link(src, d, "renamed");
  sysfs_remove_link(nullptr, "top");
  EXPECT_EQ(listing("/sys/src"), (std::set<std::string>{".", ".."}));

  // Links inside a group, and a link named like an entry of the target's directory.
  EXPECT_EQ(sysfs_add_link_to_group(src, "grp", d, "l"), -ENOENT);
  ASSERT_EQ(sysfs_create_group(src, &grp), 0);
  ASSERT_EQ(sysfs_add_link_to_group(src, "grp", d, "l"), 0);
  EXPECT_EQ(read_path("/sys/src/grp/l/a"), "a\n");
  sysfs_remove_link_from_group(src, "grp", "l");
  EXPECT_EQ(listing("/sys/src/grp"), (std::set<std::string>{".", "..", "a"}));
  ASSERT_EQ(__compat_only_sysfs_link_entry_to_kobj(c, d, "a"), 0);
  std::memset(text, 0, sizeof text);
  EXPECT_EQ(sys_readlink("/sys/c/a", text, sizeof text), 3);
  EXPECT_STREQ(text, "d/a");
  EXPECT_EQ(__compat_only_sysfs_link_entry_to_kobj(c, d, "missing"), -ENOENT);

  // A target without a directory, and a directory that is gone.
  kobject loose{};
  loose.name = "loose";
  EXPECT_EQ(sysfs_create_link(src, &loose, "l"), -ENOENT);
  EXPECT_EQ(__compat_only_sysfs_link_entry_to_kobj(src, &loose, "a"), -ENOENT);
  EXPECT_EQ(sysfs_create_link(&loose, d, "l"), -EFAULT);

  // The link keeps its target node: it outlives the target object's directory.
  ASSERT_EQ(sysfs_create_link(src, d, "kept"), 0);
  kobject_put(d);
  EXPECT_TRUE(exists("/sys/src/kept"));
  sysfs_remove_link(src, "kept");
  kobject_put(c);
  kobject_put(src);
}

// Directories of objects: rename and move, an empty mount point, the mode change of a
// file, a file removing itself from its own store, and an open file whose object went.
bool g_removed_self;
krevo::ssize_t remove_self_store(kobject* kobj, attribute* attr, const char*, size_t count) {
  g_removed_self = sysfs_remove_file_self(kobj, attr);
  return static_cast<krevo::ssize_t>(count);
}
krevo::ssize_t nothing_show(kobject*, attribute*, char*) { return 0; }
const sysfs_ops self_ops = {.show = nothing_show, .store = remove_self_store};
const kobj_type self_type = {.release = free_object, .sysfs_ops = &self_ops};

SYSFS_TEST(ObjectDirectories) {
  static text_attr a = {{"a", 0644}, "a\n", 0};
  kobject* p = new_object("p");
  kobject* q = new_object("q");
  kobject* o = new_object("o", &rw_type, p);
  ASSERT_EQ(sysfs_create_file(o, &a.attr), 0);

  ASSERT_EQ(sysfs_rename_dir_ns(o, "o2", nullptr), 0);
  EXPECT_EQ(read_path("/sys/p/o2/a"), "a\n");
  ASSERT_EQ(sysfs_move_dir_ns(o, q, nullptr), 0);
  EXPECT_EQ(read_path("/sys/q/o2/a"), "a\n");
  ASSERT_EQ(sysfs_move_dir_ns(o, nullptr, nullptr), 0);
  EXPECT_EQ(read_path("/sys/o2/a"), "a\n");

  ASSERT_EQ(sysfs_chmod_file(o, &a.attr, 0400), 0);
  EXPECT_EQ(stat_of("/sys/o2/a").st_mode, 0100400u);
  static text_attr absent = {{"absent", 0444}, "", 0};
  EXPECT_EQ(sysfs_chmod_file(o, &absent.attr, 0400), -ENOENT);

  ASSERT_EQ(sysfs_create_mount_point(p, "mnt"), 0);
  EXPECT_EQ(listing("/sys/p/mnt"), (std::set<std::string>{".", ".."}));
  EXPECT_EQ(sys_mkdir("/sys/p/mnt/x", 0755) < 0, true);
  sysfs_remove_mount_point(p, "mnt");
  EXPECT_FALSE(exists("/sys/p/mnt"));

  // A store that removes its own file.
  static text_attr self = {{"self", 0644}, "", 0};
  kobject* s = new_object("s", &self_type);
  ASSERT_EQ(sysfs_create_file(s, &self.attr), 0);
  g_removed_self = false;
  EXPECT_EQ(krevo_test::write_path("/sys/s/self", "1", 0, O_WRONLY), 1);
  EXPECT_TRUE(g_removed_self);
  EXPECT_FALSE(exists("/sys/s/self"));

  // An object that goes while its file is open: the file fails, its close is clean.
  long fd = open_at("/sys/o2/a", O_RDONLY);
  ASSERT_GE(fd, 0);
  kobject_put(o);
  EXPECT_FALSE(exists("/sys/o2"));
  char buf[8];
  EXPECT_EQ(sys_read(static_cast<unsigned>(fd), buf, sizeof buf), -ENODEV);
  krevo_test::close_fd(static_cast<int>(fd));

  // Directories need a parent with a directory; an update of a group needs one too.
  kobject loose{};
  loose.name = "loose";
  auto* orphan = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
  EXPECT_EQ(kobject_init_and_add(orphan, &rw_type, &loose, "orphan"), -ENOENT);
  kobject_put(orphan);
  static attribute* attrs[] = {&a.attr, nullptr};
  static const attribute_group grp = {.name = nullptr, .attrs = attrs};
  EXPECT_EQ(sysfs_update_group(&loose, &grp), -EINVAL);
  for (kobject* k : {s, q, p}) kobject_put(k);
}

// A change signalled for a file reaches its pollers (a priority event until it is read
// again), found through the group's directory when one is named; a missing name is no
// change at all.
SYSFS_TEST(NotifyReachesTheNamedFile) {
  static text_attr a = {{"a", 0444}, "a\n", 0};
  static text_attr b = {{"b", 0444}, "b\n", 0};
  static attribute* attrs[] = {&b.attr, nullptr};
  static const attribute_group grp = {.name = "g", .attrs = attrs};
  kobject* obj = new_object("obj");
  ASSERT_EQ(sysfs_create_file(obj, &a.attr), 0);
  ASSERT_EQ(sysfs_create_group(obj, &grp), 0);
  long fa = open_at("/sys/obj/a", O_RDONLY), fb = open_at("/sys/obj/g/b", O_RDONLY);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  char buf[8];
  ASSERT_EQ(sys_read(static_cast<unsigned>(fa), buf, sizeof buf), 2);
  ASSERT_EQ(sys_read(static_cast<unsigned>(fb), buf, sizeof buf), 2);
  auto poll_now = [](long fd) {
    pollfd p{};
    p.fd = static_cast<int>(fd);
    p.events = POLLIN | POLLPRI | POLLOUT | POLLRDNORM;
    EXPECT_EQ(sys_poll(&p, 1, 0), 1);
    return static_cast<unsigned>(static_cast<u16>(p.revents));
  };
  constexpr unsigned kQuiet = POLLIN | POLLOUT | POLLRDNORM, kChanged = kQuiet | POLLERR | POLLPRI;
  EXPECT_EQ(poll_now(fa), kQuiet);
  sysfs_notify(obj, nullptr, "a");
  sysfs_notify(obj, "missing", "b");
  sysfs_notify(obj, nullptr, "missing");
  (void)krevo_test::run_pending_work();
  EXPECT_EQ(poll_now(fa), kChanged);
  EXPECT_EQ(poll_now(fb), kQuiet);
  sysfs_notify(obj, "g", "b");
  (void)krevo_test::run_pending_work();
  EXPECT_EQ(poll_now(fb), kChanged);
  krevo_test::close_fd(static_cast<int>(fa));
  krevo_test::close_fd(static_cast<int>(fb));
  kobject_put(obj);
}

// Objects and sets: dynamic objects, the set's members found by name with a reference,
// the release at the last put, /sys/kernel.
int g_released;
void count_release(kobject* kobj) {
  g_released++;
  kfree(kobj);
}
const kobj_type counted_type = {.release = count_release, .sysfs_ops = &rw_ops};

SYSFS_TEST(ObjectsAndSets) {
  ASSERT_EQ(ksysfs_init(), 0);
  ASSERT_NE(kernel_kobj, nullptr);
  EXPECT_EQ(stat_of("/sys/kernel").st_mode, 040755u);
  kobject* mm = kobject_create_and_add("mm", kernel_kobj);
  ASSERT_NE(mm, nullptr);
  EXPECT_TRUE(exists("/sys/kernel/mm"));
  EXPECT_EQ(kobject_create_and_add("mm", kernel_kobj), nullptr);  // the name is taken

  kset* set = kset_create_and_add("set", nullptr, kernel_kobj);
  ASSERT_NE(set, nullptr);
  auto* member = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
  member->kset = set;
  g_released = 0;
  ASSERT_EQ(kobject_init_and_add(member, &counted_type, nullptr, "m%d", 1), 0);
  EXPECT_TRUE(exists("/sys/kernel/set/m1"));
  EXPECT_EQ(kobject_uevent(member, KOBJ_ADD), 0);
  kobject* found = kset_find_obj(set, "m1");
  EXPECT_EQ(found, member);
  EXPECT_EQ(kset_find_obj(set, "m2"), nullptr);
  EXPECT_EQ(kobject_get(member), member);
  kobject_put(found);
  kobject_put(member);
  EXPECT_EQ(g_released, 0);
  kobject_put(member);
  EXPECT_EQ(g_released, 1);
  EXPECT_FALSE(exists("/sys/kernel/set/m1"));
  EXPECT_EQ(kset_find_obj(set, "m1"), nullptr);
  kobject_put(&set->kobj);
  kobject_put(mm);
  EXPECT_EQ(listing("/sys/kernel"), (std::set<std::string>{".", ".."}));

  struct Case {
    const char* text;
    size_t count;
    int result;
    kobject_action action;
  } cases[] = {
      {"add", 3, 0, KOBJ_ADD},       {"remove\n", 7, 0, KOBJ_REMOVE}, {"change", 6, 0, KOBJ_CHANGE},
      {"move", 4, 0, KOBJ_MOVE},     {"online", 6, 0, KOBJ_ONLINE},   {"offline", 7, 0, KOBJ_OFFLINE},
      {"ad", 2, -EINVAL, KOBJ_MAX},  {"added", 5, -EINVAL, KOBJ_MAX}, {"\n", 1, -EINVAL, KOBJ_MAX},
      {"addition", 3, 0, KOBJ_ADD},
  };
  for (const Case& c : cases) {
    kobject_action action = KOBJ_MAX;
    EXPECT_EQ(kobject_action_type(c.text, c.count, &action), c.result) << c.text;
    EXPECT_EQ(action, c.action) << c.text;
  }
}

// The mount: the instance's magic, visible to user namespaces; a second mount in the same
// namespace shares the instance; unmounting both leaves the hierarchy for the next.
SYSFS_TEST(MountSharesOneInstancePerTag) {
  ASSERT_EQ(sys_mount("sysfs", "/sys2", "sysfs", 0, nullptr), 0);
  path a, b;
  ASSERT_EQ(kern_path("/sys", LKF_FOLLOW, &a), 0);
  ASSERT_EQ(kern_path("/sys2", LKF_FOLLOW, &b), 0);
  EXPECT_EQ(a.dentry->d_sb, b.dentry->d_sb);
  EXPECT_EQ(a.dentry->d_sb->s_magic, 0x62656572u);
  EXPECT_TRUE(a.dentry->d_sb->s_iflags & 0x10);
  path_put(&a);
  path_put(&b);
  kobject* obj = new_object("obj");
  EXPECT_TRUE(exists("/sys2/obj"));
  EXPECT_EQ(sys_umount("/sys2", 0), 0);
  EXPECT_EQ(sys_umount("/sys", 0), 0);
  task_work_run();
  flush_delayed_mntput();
  ASSERT_EQ(sys_mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
  EXPECT_TRUE(exists("/sys/obj"));
  kobject_put(obj);
}

}  // namespace
