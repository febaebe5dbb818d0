// The sysctl tree: registration checks and their messages, directories made and dropped
// with what is linked into them, nested tables, the path limit, permanently empty
// directories, links from another set, and unregistration waiting for users.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include "kernel_memory.h"
#include "krevo_test.h"
#include "log_capture.h"
#include <krevo/errno.h>
#include <krevo/lock_guard.h>
#include <krevo/rcupdate.h>
#include <krevo/stat.h>
#include <krevo/sysctl.h>

#include "../../fs/proc/proc_sysctl.h"

using namespace krevo;

namespace {

int value_a = 1, value_b = 2, value_c = 3;

ctl_table file(const char* name, int* data, unsigned short mode = 0644, proc_handler_t* h = proc_dointvec) {
  return ctl_table{name, data, sizeof(int), mode, nullptr, h, nullptr, nullptr, nullptr};
}
ctl_table subdir(const char* name, ctl_table* child) {
  return ctl_table{name, nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr};
}

// The entry at a slash-separated path below set's top, or null; its header in *head.
ctl_table* lookup(const char* path, ctl_table_header** head = nullptr,
                  ctl_table_set* set = &sysctl_table_root.default_set) {
  SpinLockGuard g(sysctl_lock);
  ctl_dir* dir = &set->dir;
  ctl_table* entry = nullptr;
  ctl_table_header* h = nullptr;
  std::string p = path;
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string::npos) slash = p.size();
    if (entry) {
      if (!S_ISDIR(entry->mode)) return nullptr;
      dir = container_of(h, ctl_dir, header);
    }
    entry = find_entry(&h, dir, p.c_str() + at, static_cast<int>(slash - at));
    if (!entry) return nullptr;
    at = slash + 1;
  }
  if (head) *head = h;
  return entry;
}

// The names in the directory at path ("" for the top), in tree order.
std::vector<std::string> names(const char* path) {
  ctl_table_header* h = nullptr;
  ctl_dir* dir = &sysctl_table_root.default_set.dir;
  if (*path) {
    ctl_table* e = lookup(path, &h);
    if (!e) return {"(missing)"};
    dir = container_of(h, ctl_dir, header);
  }
  SpinLockGuard g(sysctl_lock);
  std::vector<std::string> out;
  for (rb_node* n = rb_first(&dir->entries); n; n = rb_next(n)) {
    auto* node = container_of(n, ctl_node, node);
    out.push_back(node->header->table[node - node->header->node].procname);
  }
  return out;
}

// What the top of the tree held when a test began (tables registered at start-up, if
// any); each test leaves it so. Headers are freed after a grace period: those frees run
// before the board goes.
struct Baseline {
  std::vector<std::string> top = names("");
  ~Baseline() { rcu_barrier(); }
};

KERNEL_TEST(SysctlTree, RegistersAtAPathAndDropsEmptyDirectories) {
  Baseline base;
  ctl_table t[] = {file("b", &value_a), file("aa", &value_b), file("ab", &value_c), file("abc", &value_a), {}};
  ctl_table_header* h = register_sysctl("/x//y/z/", t);
  ASSERT_NE(h, nullptr);
  // Name order: bytes over the shorter length, then the shorter first.
  EXPECT_EQ(names("x/y/z"), (std::vector<std::string>{"aa", "ab", "abc", "b"}));
  ctl_table* dir = lookup("x/y");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->mode, 0x416d);
  ctl_table_header* fh;
  EXPECT_EQ(lookup("x/y/z/ab", &fh), &t[2]);
  EXPECT_EQ(fh, h);

  // A second table in the same directory keeps it alive when the first goes.
  ctl_table t2[] = {file("c", &value_a), {}};
  ctl_table_header* h2 = register_sysctl("x/y", t2);
  ASSERT_NE(h2, nullptr);
  unregister_sysctl_table(h);
  EXPECT_EQ(lookup("x/y/z"), nullptr);
  EXPECT_EQ(names("x/y"), (std::vector<std::string>{"c"}));
  unregister_sysctl_table(h2);
  EXPECT_EQ(names(""), base.top);
  unregister_sysctl_table(nullptr);
}

KERNEL_TEST(SysctlTree, DuplicateEntryFailsAndLeavesTheFirst) {
  Baseline base;
  ctl_table t[] = {file("foo", &value_a), {}};
  ctl_table t2[] = {file("bar", &value_a), file("foo", &value_b), {}};
  ctl_table_header* h = register_sysctl("kernel", t);
  ASSERT_NE(h, nullptr);
  {
    LogCapture log;
    EXPECT_EQ(register_sysctl("kernel", t2), nullptr);
    EXPECT_NE(log.text().find("sysctl duplicate entry: /kernel//foo\n"), std::string::npos) << log.text();
  }
  // The failed table's entries inserted before the duplicate are gone again.
  EXPECT_EQ(names("kernel"), (std::vector<std::string>{"foo"}));
  ctl_table_header* fh;
  EXPECT_EQ(lookup("kernel/foo", &fh), &t[0]);
  EXPECT_EQ(fh, h);
  unregister_sysctl_table(h);
  EXPECT_EQ(names(""), base.top);
}

KERNEL_TEST(SysctlTree, TableChecksReportEveryProblem) {
  Baseline base;
  int v = 0;
  ctl_table child[] = {{}};
  struct Case {
    ctl_table entry;
    std::vector<const char*> messages;
  };
  const Case cases[] = {
      {file("foo", &v, 0755), {"kernel/foo bogus .mode 0755"}},
      {ctl_table{"foo", &v, 0, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {"kernel/foo No maxlen"}},
      {ctl_table{"foo", &v, 0, 0755, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
       {"kernel/foo No maxlen", "kernel/foo bogus .mode 0755"}},
      {ctl_table{"foo", nullptr, 4, 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr}, {"kernel/foo No data"}},
      {ctl_table{"foo", nullptr, 4, 0644, nullptr, nullptr, nullptr, nullptr, nullptr}, {"kernel/foo No proc_handler"}},
      {ctl_table{"foo", nullptr, 0, 0444, child, proc_dointvec, nullptr, nullptr, nullptr},
       {"kernel/foo Not a file", "kernel/foo No data", "kernel/foo No maxlen"}},
      {ctl_table{"foo", nullptr, 0, S_IFDIR | 0555, nullptr, proc_taint, nullptr, nullptr, nullptr},
       {"kernel/foo bogus .mode 040555"}},
  };
  for (const Case& c : cases) {
    ctl_table t[] = {c.entry, {}};
    LogCapture log;
    EXPECT_EQ(register_sysctl("kernel", t), nullptr);
    std::string text = log.text();
    size_t at = 0;
    for (const char* m : c.messages) {
      std::string line = std::string("sysctl table check failed: ") + m + "\n";
      size_t found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << m << "\n" << text;
      if (found != std::string::npos) at = found + line.size();
    }
  }
  EXPECT_EQ(names(""), base.top);
}

KERNEL_TEST(SysctlTree, PathThroughAFileFails) {
  Baseline base;
  ctl_table t[] = {file("hostname", &value_a), {}};
  ctl_table_header* h = register_sysctl("kernel", t);
  ASSERT_NE(h, nullptr);
  ctl_table t2[] = {file("x", &value_b), {}};
  {
    LogCapture log;
    EXPECT_EQ(register_sysctl("kernel/hostname/deeper", t2), nullptr);
    EXPECT_NE(log.text().find("sysctl could not get directory: /kernel//hostname -20\n"), std::string::npos)
        << log.text();
  }
  EXPECT_EQ(names("kernel"), (std::vector<std::string>{"hostname"}));
  unregister_sysctl_table(h);
  EXPECT_EQ(names(""), base.top);
}

KERNEL_TEST(SysctlTree, NestedTablesBecomeOneFlatTablePerLevel) {
  Baseline base;
  ctl_table deeper[] = {file("d1", &value_c), {}};
  ctl_table inner[] = {file("i1", &value_b), subdir("deeper", deeper), {}};
  ctl_table empty[] = {{}};
  ctl_table top[] = {file("f1", &value_a), subdir("inner", inner), file("f2", &value_a), subdir("none", empty), {}};
  ctl_table wrap[] = {subdir("nest", top), {}};
  static const ctl_path path[] = {{"p"}, {"q"}, {}};
  ctl_table_header* h = register_sysctl_paths(path, wrap);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->ctl_table_arg, wrap);
  EXPECT_EQ(names("p/q/nest"), (std::vector<std::string>{"f1", "f2", "inner", "none"}));
  EXPECT_EQ(names("p/q/nest/inner"), (std::vector<std::string>{"deeper", "i1"}));
  EXPECT_EQ(names("p/q/nest/inner/deeper"), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(names("p/q/nest/none"), (std::vector<std::string>{}));
  // The files beside directories are registered from copies.
  ctl_table_header* fh;
  ctl_table* f1 = lookup("p/q/nest/f1", &fh);
  ASSERT_NE(f1, nullptr);
  EXPECT_NE(f1, &top[0]);
  EXPECT_EQ(f1->data, &value_a);
  EXPECT_EQ(fh->ctl_table_arg, fh->table);
  EXPECT_EQ(lookup("p/q/nest/inner/deeper/d1", &fh), &deeper[0]);
  unregister_sysctl_table(h);
  EXPECT_EQ(names(""), base.top);

  // A chain of single directories ends in one flat table.
  ctl_table leaf[] = {file("v", &value_a), {}};
  ctl_table b[] = {subdir("b", leaf), {}};
  ctl_table a[] = {subdir("a", b), {}};
  h = register_sysctl_table(a);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->table, leaf);
  EXPECT_EQ(h->ctl_table_arg, a);
  EXPECT_EQ(lookup("a/b/v"), &leaf[0]);
  unregister_sysctl_table(h);
  EXPECT_EQ(names(""), base.top);
}

KERNEL_TEST(SysctlTree, FailedNestedRegistrationLeavesNothing) {
  Baseline base;
  ctl_table t[] = {file("taken", &value_a), {}};
  ctl_table_header* h = register_sysctl("n/two", t);
  ASSERT_NE(h, nullptr);
  ctl_table one[] = {file("x", &value_a), {}};
  ctl_table two[] = {file("taken", &value_b), {}};
  ctl_table top[] = {file("f", &value_a), subdir("one", one), subdir("two", two), {}};
  ctl_table wrap[] = {subdir("n", top), {}};
  {
    LogCapture log;
    EXPECT_EQ(register_sysctl_table(wrap), nullptr);
    EXPECT_NE(log.text().find("sysctl duplicate entry: /n/two//taken\n"), std::string::npos) << log.text();
  }
  EXPECT_EQ(names("n"), (std::vector<std::string>{"two"}));
  unregister_sysctl_table(h);
  EXPECT_EQ(names(""), base.top);
}

KERNEL_TEST(SysctlTree, PathTextStopsShortOf4095Bytes) {
  Baseline base;
  ctl_table t[] = {file("v", &value_a), {}};
  // One component of n bytes makes n + 1 bytes of text with its slash.
  for (size_t n : {4093u, 4094u, 5000u}) {
    std::string name(n, 'a');
    char* text = static_cast<char*>(krevo_test::arena_alloc(n + 1));
    std::memcpy(text, name.c_str(), n + 1);
    const ctl_path path[] = {{text}, {}};
    ctl_table_header* h = register_sysctl_paths(path, t);
    if (n + 1 < 4095) {
      ASSERT_NE(h, nullptr) << n;
      EXPECT_NE(lookup((name + "/v").c_str()), nullptr);
      unregister_sysctl_table(h);
    } else {
      EXPECT_EQ(h, nullptr) << n;
    }
    EXPECT_EQ(names(""), base.top);
    krevo_test::arena_free(text);
  }
}

KERNEL_TEST(SysctlTree, PermanentlyEmptyDirectoryRefusesEntries) {
  Baseline base;
  ctl_table_header* mp = register_sysctl("mnt/empty", sysctl_mount_point);
  ASSERT_NE(mp, nullptr);
  ctl_table t[] = {file("v", &value_a), {}};
  {
    LogCapture log;
    EXPECT_EQ(register_sysctl("mnt/empty", t), nullptr);
    EXPECT_EQ(register_sysctl("mnt/empty/below", t), nullptr);
    EXPECT_NE(log.text().find("sysctl could not get directory: /mnt/empty//below -30\n"), std::string::npos)
        << log.text();
  }
  EXPECT_EQ(names("mnt/empty"), (std::vector<std::string>{}));
  // A directory that has entries cannot be made permanently empty.
  ctl_table_header* h = register_sysctl("mnt/full", t);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(register_sysctl("mnt/full", sysctl_mount_point), nullptr);
  unregister_sysctl_table(h);
  unregister_sysctl_table(mp);
  EXPECT_EQ(names(""), base.top);
}

ctl_table_set other_set, other_set2;
ctl_table_set* other_lookup(ctl_table_root*) { return &other_set; }
ctl_table_root other_root = {.default_set = {}, .lookup = other_lookup, .set_ownership = nullptr, .permissions = nullptr};

KERNEL_TEST(SysctlTree, AnotherSetsTablesGetLinksInTheRootSet) {
  Baseline base;
  setup_sysctl_set(&other_set, &other_root, nullptr);
  setup_sysctl_set(&other_set2, &other_root, nullptr);
  // Without a directory "ns" in the root set, the root set's top gets a link to the
  // set's directory, and the entries inside get none.
  ctl_table t[] = {file("v", &value_a), file("w", &value_b), {}};
  ctl_table_header* h = __register_sysctl_table(&other_set, "ns", t);
  ASSERT_NE(h, nullptr);
  ctl_table* dir_link = lookup("ns");
  ASSERT_NE(dir_link, nullptr);
  EXPECT_EQ(dir_link->mode, 0xa1ff);
  EXPECT_EQ(lookup("ns/v"), nullptr);
  EXPECT_EQ(lookup("ns/v", nullptr, &other_set), &t[0]);
  unregister_sysctl_table(h);
  EXPECT_EQ(names(""), base.top);

  ctl_table none[] = {{}};
  ctl_table_header* ns_dir = register_sysctl("ns", none);
  ASSERT_NE(ns_dir, nullptr);
  h = __register_sysctl_table(&other_set, "ns", t);
  ASSERT_NE(h, nullptr);
  ctl_table_header* lh;
  ctl_table* link = lookup("ns/v", &lh);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->mode, 0xa1ff);
  EXPECT_EQ(link->data, &other_root);
  EXPECT_EQ(lh->nreg, 2);  // one per entry of the table it stands for
  {
    SpinLockGuard g(sysctl_lock);
    ctl_dir* root_dir = container_of(lh->parent, ctl_dir, header);
    EXPECT_EQ(xlate_dir(&other_set, root_dir), h->parent);
  }
  // The same table in a second set of the root reuses the links.
  ctl_table t2[] = {file("w", &value_c), file("v", &value_c), {}};
  ctl_table_header* h2 = __register_sysctl_table(&other_set2, "ns", t2);
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(lh->nreg, 4);
  unregister_sysctl_table(h);
  EXPECT_EQ(lh->nreg, 2);
  EXPECT_EQ(names("ns"), (std::vector<std::string>{"v", "w"}));
  unregister_sysctl_table(h2);
  EXPECT_EQ(names("ns"), (std::vector<std::string>{}));
  unregister_sysctl_table(ns_dir);
  EXPECT_EQ(names(""), base.top);
  {
    LogCapture log;
    retire_sysctl_set(&other_set);
    retire_sysctl_set(&other_set2);
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
  }
}

TEST(SysctlTree, UnregistrationWaitsForUsers) {
  krevo_test::KernelEnv env;
  static ctl_table t[] = {file("busy", &value_a), {}};
  static ctl_table_header* h;
  static std::atomic<int> stage;
  static std::vector<std::string> top;
  env.run([] {
    top = names("");
    h = register_sysctl("wait", t);
  });
  ASSERT_NE(h, nullptr);
  stage = 0;
  env.run_both(
      [] {
        ctl_table_header* use = sysctl_head_grab(h);
        EXPECT_EQ(use, h);
        stage = 1;
        // Wait until the unregistration has begun, then try a second use.
        for (;;) {
          SpinLockGuard g(sysctl_lock);
          if (h->unregistering) break;
        }
        EXPECT_EQ(sysctl_head_grab(h), ERR_PTR<ctl_table_header>(-ENOENT));
        // The entry stays in the tree while the use lasts.
        EXPECT_NE(lookup("wait/busy"), nullptr);
        EXPECT_EQ(stage.load(), 1);
        stage = 2;
        sysctl_head_finish(use);
        local_irq_disable();
      },
      [] {
        while (stage.load() != 1) cpu_relax();
        unregister_sysctl_table(h);
        EXPECT_EQ(stage.load(), 2);
        local_irq_disable();
      });
  env.run([] {
    EXPECT_EQ(lookup("wait/busy"), nullptr);
    EXPECT_EQ(names(""), top);
    rcu_barrier();
  });
}

}  // namespace
