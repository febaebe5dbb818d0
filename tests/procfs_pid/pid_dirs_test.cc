// The per-process directories of a mounted /proc, walked through the path walk, listings,
// stat and open with real tasks: the two tables in listing order with their kinds and
// link counts, process and thread lookups, listings that resume where they stopped,
// owners that follow the dump setting, the hidepid levels, revalidation and the flush at
// reap, and the network directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "proc_board.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/namei.h>
#include <krevo/net_namespace.h>
#include <krevo/pid.h>
#include <krevo/proc_fs.h>
#include <krevo/seq_file.h>
#include <krevo/seq_file_net.h>

namespace {

using namespace procfs_pid_test;
using namespace krevo;

const std::vector<std::string> kProcessRows = {
    ".", "..", "task", "fd", "map_files", "fdinfo", "ns", "net", "environ", "auxv", "status", "personality",
    "limits", "comm", "syscall", "cmdline", "stat", "statm", "maps", "mem", "cwd", "root", "exe", "mounts",
    "mountinfo", "mountstats", "clear_refs", "smaps", "pagemap", "wchan", "cpuset", "cgroup", "oom_score",
    "oom_adj", "oom_score_adj", "coredump_filter", "timerslack_ns"};
const std::vector<std::string> kThreadRows = {
    ".", "..", "fd", "fdinfo", "ns", "net", "environ", "auxv", "status", "personality", "limits", "comm",
    "syscall", "cmdline", "stat", "statm", "maps", "mem", "cwd", "root", "exe", "mounts", "mountinfo",
    "clear_refs", "smaps", "pagemap", "wchan", "cpuset", "cgroup", "oom_score", "oom_adj", "oom_score_adj"};

class ProcPid : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{task_test::virtual_board()};
};

unsigned type_of(const std::vector<Dirent>& list, const char* name) {
  for (const Dirent& e : list)
    if (e.name == name) return e.type;
  return ~0u;
}

TEST_F(ProcPid, DirectoriesListTheirRowsInTableOrderWithKindsModesAndLinkCounts) {
  run_with_proc(env, [] {
    Child c(2);
    int pid = c.pid();
    std::vector<Dirent> rows = list_dir(proc_path(pid).c_str());
    EXPECT_EQ(names(rows), kProcessRows);
    EXPECT_EQ(type_of(rows, "task"), DT_DIR);
    EXPECT_EQ(type_of(rows, "cwd"), DT_LNK);
    EXPECT_EQ(type_of(rows, "mounts"), DT_REG);
    std::string thread = proc_path(pid, ("task/" + std::to_string(c.tids()[1])).c_str());
    EXPECT_EQ(names(list_dir(thread.c_str())), kThreadRows);

    std::vector<std::string> task_list = {".", ".."};
    for (int tid : c.tids()) task_list.push_back(std::to_string(tid));
    EXPECT_EQ(names(list_dir(proc_path(pid, "task").c_str())), task_list);

    struct {
      std::string path;
      umode_t mode;
      unsigned nlink;
    } const cases[] = {
        {proc_path(pid), S_IFDIR | 0555, 8},
        {thread, S_IFDIR | 0555, 6},
        {proc_path(pid, "task"), S_IFDIR | 0555, 2 + 3},
        {proc_path(pid, "fd"), S_IFDIR | 0500, 2},
        {proc_path(pid, "ns"), S_IFDIR | 0511, 2},
        {proc_path(pid, "mem"), S_IFREG | 0600, 1},
        {proc_path(pid, "timerslack_ns"), S_IFREG | 0666, 1},
        {proc_path(pid, "mountstats"), S_IFREG | 0400, 1},
        {proc_path(pid, "exe"), S_IFLNK | 0777, 1},
        {thread + "/comm", S_IFREG | 0644, 1},
    };
    for (const auto& k : cases) {
      inode_stat st{};
      ASSERT_EQ(stat_path(k.path.c_str(), &st, false), 0) << k.path;
      EXPECT_EQ(st.mode, k.mode) << k.path;
      EXPECT_EQ(st.nlink, k.nlink) << k.path;
    }
  });
}

TEST_F(ProcPid, RowsNotBuiltYetFailToOpenWhileTheMountListingsOpen) {
  run_with_proc(env, [] {
    Child c;
    int err = 0;
    std::string mounts = read_file(proc_path(c.pid(), "mounts").c_str(), &err);
    EXPECT_EQ(err, 0);
    EXPECT_NE(mounts.find("proc /proc proc "), std::string::npos) << mounts;
    EXPECT_EQ(open_path(proc_path(c.pid(), "mountinfo").c_str()), 0);
    EXPECT_EQ(open_path(proc_path(c.pid(), "status").c_str()), -EOPNOTSUPP);
    EXPECT_EQ(open_path(proc_path(c.pid(), "fd").c_str(), O_DIRECTORY), -EOPNOTSUPP);
    (void)link_text(proc_path(c.pid(), "exe").c_str(), &err);
    EXPECT_EQ(err, -EOPNOTSUPP);
  });
}

TEST_F(ProcPid, RootListsLeadersInOrderAndLookupsFindThreadsOnlyWhereTheyBelong) {
  run_with_proc(env, [] {
    Child a(1), b;
    int thread = a.tids()[1];
    std::vector<std::string> root = names(list_dir("/proc"));
    auto self = std::find(root.begin(), root.end(), "self");
    ASSERT_NE(self, root.end());
    ASSERT_NE(self + 1, root.end());
    EXPECT_EQ(*(self + 1), "thread-self");
    std::vector<int> pids;
    for (auto it = self + 2; it != root.end(); ++it) pids.push_back(std::stoi(*it));
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_NE(std::find(pids.begin(), pids.end(), a.pid()), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), b.pid()), pids.end());
    EXPECT_EQ(std::find(pids.begin(), pids.end(), thread), pids.end()) << "threads are not listed";

    inode_stat st{};
    EXPECT_EQ(stat_path(proc_path(thread).c_str(), &st), 0) << "but found by number";
    EXPECT_EQ(stat_path(proc_path(a.pid(), ("task/" + std::to_string(thread)).c_str()).c_str(), &st), 0);
    EXPECT_EQ(stat_path(proc_path(b.pid(), ("task/" + std::to_string(thread)).c_str()).c_str(), &st), -ENOENT);
    std::string b_task = proc_path(b.pid(), "task/");
    for (const std::string& bad : {std::string("/proc/0") + std::to_string(b.pid()),
                                   proc_path(b.pid()) + "x", b_task + "0" + std::to_string(b.pid()),
                                   b_task + std::to_string(b.pid()) + "x", std::string("/proc/4294967296")})
      EXPECT_EQ(stat_path(bad.c_str(), &st), -ENOENT) << bad;
  });
}

TEST_F(ProcPid, ListingsResumeWhereTheConsumerStopped) {
  run_with_proc(env, [] {
    // The root: one entry per call; a process reaped between calls is not listed.
    Child keep, gone;
    int gone_pid = gone.pid();
    std::vector<std::string> stepped = names(list_dir("/proc", nullptr, 1, [&](int calls) {
      if (calls == 3) gone.reap();
    }));
    std::set<std::string> unique(stepped.begin(), stepped.end());
    EXPECT_EQ(unique.size(), stepped.size()) << "nothing twice";
    EXPECT_EQ(unique.count(std::to_string(keep.pid())), 1u);
    EXPECT_EQ(unique.count(std::to_string(gone_pid)), 0u);
    EXPECT_EQ(unique.count("thread-self"), 1u);

    // "task" resumes at the thread it stopped at even when an earlier one has gone.
    Child c(3);
    std::vector<std::string> got = names(list_dir(proc_path(c.pid(), "task").c_str(), nullptr, 4, [&](int calls) {
      if (calls == 1) c.end_thread(1);
    }));
    std::vector<std::string> want = {".", "..", std::to_string(c.tids()[0]), std::to_string(c.tids()[1]),
                                     std::to_string(c.tids()[2]), std::to_string(c.tids()[3])};
    EXPECT_EQ(got, want);
  });
}

TEST_F(ProcPid, OwnersFollowTheDumpSetting) {
  run_with_proc(env, [] {
    Child c(0, 1000, 1001);
    struct Case {
      const char* rest;
      kuid_t uid;
      kgid_t gid;
    };
    auto check = [&](const std::vector<Case>& cases, const char* what) {
      for (const Case& k : cases) {
        std::string p = proc_path(c.pid(), k.rest);
        inode_stat st{};
        ASSERT_EQ(stat_path(p.c_str(), &st, false), 0) << p;
        EXPECT_EQ(st.uid, k.uid) << what << " " << p;
        EXPECT_EQ(st.gid, k.gid) << what << " " << p;
      }
    };
    // Not dumpable: the plain 0555 directories show its effective ids, the rest root.
    const std::vector<Case> not_dumpable = {
        {nullptr, 1000, 1001}, {"task", 1000, 1001}, {"net", 1000, 1001}, {"mounts", 0, 0}, {"fd", 0, 0}};
    check(not_dumpable, "not dumpable");
    c.with_dumpable_mm([&] {
      check({{nullptr, 1000, 1001}, {"mounts", 1000, 1001}, {"fd", 1000, 1001}, {"exe", 1000, 1001}}, "dumpable");
    });
    check(not_dumpable, "no longer dumpable");

    // Owners change with the task, never by hand through a mode change.
    dentry* d = dentry_of(proc_path(c.pid(), "mounts").c_str());
    ASSERT_NE(d, nullptr);
    attr_change mode{};
    mode.valid = CHG_MODE;
    mode.new_mode = S_IFREG | 0666;
    inode_lock(d_inode(d));
    EXPECT_EQ(notify_change(d, &mode, nullptr), -EPERM);
    inode_unlock(d_inode(d));
    EXPECT_EQ(d_inode(d)->i_mode, S_IFREG | 0444);
    dput(d);
  });
}

TEST_F(ProcPid, HidepidLevelsDecideWhatOtherUsersSee) {
  run_with_proc(env, [] {
    Child root_owned;
    std::string dir = proc_path(root_owned.pid());
    std::string name = std::to_string(root_owned.pid());
    struct {
      int level;
      kgid_t exempt;
      bool listed;
      int stat_err, enter_err;
    } const cases[] = {
        {0, 0, true, 0, 0},
        {1, 0, true, 0, -EPERM},
        {2, 0, false, -ENOENT, -ENOENT},
        {2, 3000, true, 0, 0},  // the caller's group is exempt
    };
    for (const auto& k : cases) {
      init_pid_ns.hide_pid = k.level;
      init_pid_ns.pid_gid = k.exempt;
      as_user(3001, 3000, [&] {
        std::vector<std::string> root = names(list_dir("/proc"));
        EXPECT_EQ(std::find(root.begin(), root.end(), name) != root.end(), k.listed) << k.level;
        inode_stat st{};
        EXPECT_EQ(stat_path(dir.c_str(), &st), k.stat_err) << k.level;
        EXPECT_EQ(stat_path((dir + "/mounts").c_str(), &st), k.enter_err) << k.level;
        EXPECT_EQ(open_path(dir.c_str(), O_DIRECTORY), k.enter_err) << k.level;
      });
      // The owner and root see everything.
      inode_stat st{};
      EXPECT_EQ(stat_path((dir + "/mounts").c_str(), &st), 0) << k.level;
    }
  });
}

TEST_F(ProcPid, RevalidationLeavesLockFreeWalksAndReapFlushesCachedDirectories) {
  run_with_proc(env, [] {
    Child c(1);
    int thread = c.tids()[1];
    dentry* dir = dentry_of(proc_path(c.pid()).c_str());
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->d_op->d_revalidate(dir, LKF_RCU), -ECHILD);
    EXPECT_EQ(dir->d_op->d_revalidate(dir, 0), 1);

    dentry* in_root = dentry_of(proc_path(thread).c_str());
    dentry* in_task = dentry_of(proc_path(c.pid(), ("task/" + std::to_string(thread)).c_str()).c_str());
    ASSERT_NE(in_root, nullptr);
    ASSERT_NE(in_task, nullptr);
    EXPECT_FALSE(d_unhashed(in_root));
    EXPECT_FALSE(d_unhashed(in_task));
    c.end_thread(1);
    EXPECT_TRUE(d_unhashed(in_root));
    EXPECT_TRUE(d_unhashed(in_task));
    EXPECT_FALSE(d_unhashed(dir)) << "the process lives on";
    EXPECT_EQ(in_task->d_op->d_revalidate(in_task, 0), 0) << "its task is gone";
    dput(in_root);
    dput(in_task);
    dput(dir);
  });
}

int open_net_file(inode* ino, filp* file) { return single_open_net(ino, file, [](seq_file* m, void*) {
    seq_puts(m, m->priv == &init_net ? "init_net\n" : "other\n");
    return 0;
  }); }
const file_operations net_file_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = open_net_file, .release = single_release_net};

TEST_F(ProcPid, NetIsTheTreeOfTheTasksNameSpace) {
  run_with_proc(env, [] {
    int err = 0;
    EXPECT_EQ(link_text("/proc/net", &err), "self/net");
    EXPECT_EQ(err, 0);
    ASSERT_NE(proc_create("probe", 0, init_net.proc_net, &net_file_ops), nullptr);
    ASSERT_NE(proc_create("probe", 0, nullptr, &net_file_ops), nullptr);
    EXPECT_EQ(read_file("/proc/net/probe", &err), "init_net\n");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(open_path("/proc/probe"), -ENXIO) << "its directory names no name space";

    Child c;
    std::vector<std::string> listing = names(list_dir(proc_path(c.pid(), "net").c_str()));
    EXPECT_EQ(listing, (std::vector<std::string>{".", "..", "stat", "probe"}));
    inode_stat st{};
    ASSERT_EQ(stat_path(proc_path(c.pid(), "net").c_str(), &st), 0);
    EXPECT_EQ(st.nlink, init_net.proc_net->nlink);
    EXPECT_EQ(st.nlink, 3u);

    // An exited task has no name spaces left.
    c.end_unreaped();
    (void)list_dir(proc_path(c.pid(), "net").c_str(), &err);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(stat_path(proc_path(c.pid(), "net/stat").c_str(), &st), -ENOENT);
    remove_proc_entry("probe", init_net.proc_net);
    remove_proc_entry("probe", nullptr);
  });
}

}  // namespace
