// Debian's static busybox on /proc, /proc/sys, sysfs and ramfs, run as processes through
// exec: it mounts the file systems, lists the registered types and the mounts, the
// per-process directories, the sysctl tree and the sysfs hierarchy, and changes a value.
// Each output is held against what the kernel's own structures say: the type list, the
// mount list, the task's pid and threads, the sysctl tree and the values its handlers
// give, the sysfs node tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include "kernel_memory.h"
#include "mem_fs.h"
#include "busybox_fixture.h"
#include <krevo/dcache.h>
#include <krevo/fs_struct.h>
#include <krevo/kernel.h>
#include <krevo/kernfs.h>
#include <krevo/kobject.h>
#include <krevo/slab.h>
#include <krevo/fs.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/nsproxy.h>
#include <krevo/proc_fs.h>
#include <krevo/ramfs.h>
#include <krevo/rbtree.h>
#include <krevo/sched.h>
#include <krevo/sysctl.h>
#include <krevo/sysfs.h>
#include <krevo/syscalls.h>

namespace krevo {
int proc_filesystems_init();  // start-up's entry for the registered types
}  // namespace krevo

using namespace krevo;
using namespace proc_test;

namespace {

const std::vector<std::string> kApplets = {"sh", "cat", "ls", "mount", "sysctl", "find", "echo", "grep"};

struct BusyboxProc : BusyboxTest {
  // The body runs with /proc mounted as start-up sets it up (proc_root_init has run).
  void with_proc(const std::function<void()>& body) {
    BusyboxTest::with_busybox(kApplets, [&] {
      ASSERT_EQ(proc_root_init(), 0);
      ASSERT_EQ(proc_filesystems_init(), 0);
      // Start-up's tasks all share the first name-space set; the board's began without one.
      if (!current->nsproxy) {
        get_nsproxy(&init_nsproxy);
        current->nsproxy = &init_nsproxy;
      }
      mem_test::mkdir(current->fs->root.dentry, "proc");
      Ran m = busybox({"mount", "-t", "proc", "proc", "/proc"});
      ASSERT_EQ(m.status, 0) << m.out;
      ASSERT_EQ(m.out, "");
      body();
    });
  }
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The registered types in list order, as the type index of sysfs(2) names them, one
// "nodev\tNAME" or "\tNAME" line each (the device flag from the type itself).
std::string registered_types() {
  std::string out;
  long count = sys_sysfs(3, 0, 0);
  EXPECT_GT(count, 0);
  for (long i = 0; i < count; i++) {
    char name[64] = {};
    EXPECT_EQ(sys_sysfs(2, static_cast<unsigned long>(i), reinterpret_cast<unsigned long>(name)), 0);
    fs_type* t = get_fs_type(name);
    EXPECT_NE(t, nullptr) << name;
    if (!t) continue;
    out += std::string(t->fs_flags & FS_REQUIRES_DEV ? "" : "nodev") + "\t" + name + "\n";
    put_filesystem(t);
  }
  return out;
}

// The current mount name space's mounts, in list order: device name and type.
std::vector<std::pair<std::string, std::string>> mount_list() {
  std::vector<std::pair<std::string, std::string>> out;
  mnt_namespace* ns = current->nsproxy->mnt_ns;
  for (list_head* p = ns->list.next; p != &ns->list; p = p->next) {
    mount* m = list_entry(p, mount, mnt_list);
    out.emplace_back(m->mnt_devname ? m->mnt_devname : "none", m->mnt.mnt_sb->s_type->name);
  }
  return out;
}

struct Collected {
  readdir_context ctx;
  std::vector<std::string>* names;
};
int collect(readdir_context* ctx, const char* name, int len, loff_t, u64, unsigned) {
  auto* c = reinterpret_cast<Collected*>(ctx);
  std::string n(name, static_cast<size_t>(len));
  if (n != "." && n != "..") c->names->push_back(n);
  return 0;
}

// The names the kernel's own listing of a directory gives (without "." and ".."), sorted
// as ls sorts them.
std::vector<std::string> kernel_listing(const std::string& path) {
  std::vector<std::string> names;
  krevo_test::kstring k(path);
  filp* f = filp_open(k.data(), O_RDONLY | O_DIRECTORY, 0);
  EXPECT_FALSE(IS_ERR(f)) << path;
  if (IS_ERR(f)) return names;
  Collected c{{collect, 0}, &names};
  EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
  (void)filp_close(f, nullptr);
  flush_delayed_fput();
  std::sort(names.begin(), names.end());
  return names;
}

// Every leaf of the sysctl tree the current process sees, as "a.b.c = value" lines: the
// entry's dotted path and what its handler reads, one line per line of the value.
void sysctl_walk(ctl_dir* dir, const std::string& prefix, std::map<std::string, std::string>& out) {
  for (rb_node* n = rb_first(&dir->entries); n; n = rb_next(n)) {
    ctl_node* node = rb_entry(n, ctl_node, node);
    ctl_table_header* head = node->header;
    ctl_table* entry = &head->table[node - head->node];
    std::string name = prefix + entry->procname;
    if (S_ISDIR(entry->mode)) {
      sysctl_walk(container_of(head, ctl_dir, header), name + ".", out);
      continue;
    }
    if (!entry->proc_handler || !(entry->mode & 0444)) continue;
    char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    size_t len = 4096;
    loff_t pos = 0;
    int r = entry->proc_handler(entry, 0, reinterpret_cast<char __user*>(buf), &len, &pos);
    std::string text;
    if (r == 0)
      for (const std::string& l : lines_of(std::string(buf, len))) text += name + " = " + l + "\n";
    kfree(buf);
    out[name] = text;
  }
}

std::map<std::string, std::string> sysctl_reference() {
  std::map<std::string, std::string> out;
  sysctl_walk(&sysctl_table_root.default_set.dir, "", out);
  return out;
}

// cat of the registered types and the mount listing: the types as the list holds them,
// and /proc/mounts with one line per mount, device and type as the mount list has them.
TEST_F(BusyboxProc, FilesystemsAndMounts) {
  with_proc([] {
    Ran r = busybox({"cat", "/proc/filesystems", "/proc/mounts"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string types = registered_types();
    ASSERT_NE(types.find("nodev\tproc\n"), std::string::npos) << types;
    ASSERT_EQ(r.out.substr(0, types.size()), types);
    std::vector<std::string> mounts = lines_of(r.out.substr(types.size()));
    auto list = mount_list();
    ASSERT_EQ(mounts.size(), list.size()) << r.out;
    for (size_t i = 0; i < list.size(); i++) {
      std::istringstream fields(mounts[i]);
      std::string dev, dir, type, opts, a, b;
      fields >> dev >> dir >> type >> opts >> a >> b;
      EXPECT_EQ(dev, list[i].first) << mounts[i];
      EXPECT_EQ(type, list[i].second) << mounts[i];
      EXPECT_EQ(a + " " + b, "0 0") << mounts[i];
    }
    EXPECT_EQ(mounts.back().rfind("proc /proc proc rw", 0), 0u) << mounts.back();
  });
}

// ls -l on /proc/self: the link of the program's own process, its pid as the text.
TEST_F(BusyboxProc, SelfLink) {
  with_proc([] {
    int pid = start("/bin/busybox", {"ls", "-l", "/proc/self"});
    int status = wait_for(pid);
    std::string out = get_file("/out");
    ASSERT_EQ(status, 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex("lrwxrwxrwx +1 +0 +0 +0 .* /proc/self -> ([0-9]+)\n")))
        << out;
    EXPECT_EQ(m[1].str(), std::to_string(pid));
  });
}

// ls of process 1's directory and its threads: the directory's rows as the kernel lists
// them, and the thread numbers of its thread group.
TEST_F(BusyboxProc, ProcessDirectoryAndTasks) {
  with_proc([] {
    Ran r = busybox({"ls", "/proc/1", "/proc/1/task"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> rows = kernel_listing("/proc/1");
    EXPECT_EQ(rows.size(), 35u);
    std::vector<std::string> tids;
    rcu_read_lock();
    task_struct* leader = find_task_by_vpid(1);
    ASSERT_NE(leader, nullptr);
    task_struct* t;
    for_each_thread(leader, t) tids.push_back(std::to_string(task_pid_vnr(t)));
    rcu_read_unlock();
    std::sort(tids.begin(), tids.end());
    std::string expected = "/proc/1:\n";
    for (const std::string& n : rows) expected += n + "\n";
    expected += "\n/proc/1/task:\n";
    for (const std::string& n : tids) expected += n + "\n";
    EXPECT_EQ(r.out, expected);
  });
}

// sysctl -a: every readable entry of the tree with the value its handler gives, in the
// order busybox walks the directories (sorted by name at each level).
TEST_F(BusyboxProc, SysctlAll) {
  with_proc([] {
    Ran r = busybox({"sysctl", "-a"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<std::string, std::string> ref = sysctl_reference();
    ASSERT_GT(ref.size(), 20u);
    // One line per value line, keyed by name; the caches' counters move between the two
    // readings, so for them only the number of fields is held.
    auto by_name = [](const std::string& text) {
      std::multimap<std::string, std::string> m;
      for (const std::string& l : lines_of(text)) {
        size_t eq = l.find(" = ");
        EXPECT_NE(eq, std::string::npos) << l;
        if (eq != std::string::npos) m.emplace(l.substr(0, eq), l.substr(eq + 3));
      }
      return m;
    };
    std::string expected;
    for (const auto& [name, text] : ref) expected += text;
    auto got = by_name(r.out), want = by_name(expected);
    ASSERT_EQ(got.size(), want.size()) << r.out;
    const std::vector<std::string> moving = {"fs.dentry-state", "fs.inode-nr", "fs.inode-state", "fs.file-nr"};
    for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w) {
      ASSERT_EQ(g->first, w->first);
      if (std::find(moving.begin(), moving.end(), g->first) == moving.end())
        EXPECT_EQ(g->second, w->second) << g->first;
      else
        EXPECT_EQ(std::count(g->second.begin(), g->second.end(), '\t'),
                  std::count(w->second.begin(), w->second.end(), '\t')) << g->first;
    }
  });
}

// A value written under /proc/sys by sysctl -w and by the shell, read back by sysctl -n
// and cat, and the variable behind it; a value out of the entry's range is refused and
// leaves it.
TEST_F(BusyboxProc, SysctlWriteAndReadBack) {
  with_proc([] {
    Ran w = busybox({"sysctl", "-w", "kernel.panic=17"});
    EXPECT_EQ(w.status, 0) << w.out;
    EXPECT_EQ(w.out, "kernel.panic = 17\n");
    EXPECT_EQ(panic_timeout, 17);
    EXPECT_EQ(busybox({"sysctl", "-n", "kernel.panic"}).out, "17\n");
    Ran s = busybox({"sh", "-c", "echo 42 >/proc/sys/kernel/panic && cat /proc/sys/kernel/panic"});
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_EQ(s.out, "42\n");
    EXPECT_EQ(panic_timeout, 42);
    int before = panic_on_warn;
    Ran bad = busybox({"sh", "-c", "echo 2 >/proc/sys/kernel/panic_on_warn; echo status $?"});
    EXPECT_NE(bad.out.find("Invalid argument"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("status 1\n"), std::string::npos) << bad.out;
    EXPECT_EQ(panic_on_warn, before);
  });
}

// The sysfs hierarchy in listing order below the path: every active node, a directory's
// children by their position (hash, tag, name), each as "/sys/..." in the order a
// depth-first walk of the listings meets them.
void sysfs_walk(kernfs_node* dir, const std::string& path, std::vector<std::string>& out) {
  for (rb_node* n = rb_first(&dir->dir.children); n; n = rb_next(n)) {
    kernfs_node* kn = rb_entry(n, kernfs_node, rb);
    if (!(kn->flags & KN_ACTIVATED) || kn->ns) continue;
    std::string p = path + "/" + kn->name;
    out.push_back(p);
    if (kernfs_type(kn) == KN_DIR) sysfs_walk(kn, p, out);
  }
}

// find over a mounted sysfs: the hierarchy's nodes as its tree holds them.
TEST_F(BusyboxProc, FindSys) {
  with_proc([] {
    mem_test::mkdir(current->fs->root.dentry, "sys");
    ASSERT_EQ(ksysfs_init(), 0);
    Ran m = busybox({"mount", "-t", "sysfs", "sysfs", "/sys"});
    ASSERT_EQ(m.status, 0) << m.out;
    Ran r = busybox({"find", "/sys"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> want = {"/sys"};
    sysfs_walk(sysfs_root_kn, "/sys", want);
    ASSERT_GT(want.size(), 2u);
    EXPECT_EQ(lines_of(r.out), want);
    auto list = mount_list();
    EXPECT_EQ(list.back(), std::make_pair(std::string("sysfs"), std::string("sysfs")));
  });
}

// A ramfs mounted with a mode: its root has that mode, files made by the shell read back,
// the listing shows the option, and a mode that is not octal is refused.
TEST_F(BusyboxProc, RamfsMount) {
  with_proc([] {
    mem_test::mkdir(current->fs->root.dentry, "mnt");
    if (!get_fs_type("ramfs")) ASSERT_EQ(init_ramfs_fs(), 0);
    Ran bad = busybox({"mount", "-t", "ramfs", "-o", "mode=8", "none", "/mnt"});
    EXPECT_NE(exit_code(bad.status), 0);
    EXPECT_NE(bad.out.find("Invalid argument"), std::string::npos) << bad.out;
    size_t mounts = mount_list().size();
    Ran m = busybox({"mount", "-t", "ramfs", "-o", "mode=1777", "none", "/mnt"});
    ASSERT_EQ(m.status, 0) << m.out;
    auto list = mount_list();
    ASSERT_EQ(list.size(), mounts + 1);
    EXPECT_EQ(list.back(), std::make_pair(std::string("none"), std::string("ramfs")));
    mnt_namespace* ns = current->nsproxy->mnt_ns;
    mount* top = list_entry(ns->list.prev, mount, mnt_list);
    EXPECT_EQ(top->mnt.mnt_root->d_inode->i_mode, S_IFDIR | 01777);
    Ran r = busybox({"sh", "-c", "ls -ld /mnt; echo kept >/mnt/f; cat /mnt/f; grep ' /mnt ' /proc/mounts"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> l = lines_of(r.out);
    ASSERT_EQ(l.size(), 3u) << r.out;
    EXPECT_EQ(l[0].rfind("drwxrwxrwt", 0), 0u) << l[0];
    EXPECT_EQ(l[1], "kept");
    EXPECT_NE(l[2].find("none /mnt ramfs rw"), std::string::npos) << l[2];
    EXPECT_NE(l[2].find("mode=1777"), std::string::npos) << l[2];
  });
}

}  // namespace
