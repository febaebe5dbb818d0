// The /proc/sys/fs entries of the open-file, descriptor, entry and inode caches, which
// sysctl_init registers into the "fs" directory.
#include <krevo/dcache.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/sysctl.h>

namespace krevo {

namespace {
constexpr int sysctl_mount_max_min = 1;
constexpr int zero = 0, one = 1;
}

ctl_table fs_sysctl_table[] = {
    {"inode-nr", &inodes_stat, 2 * sizeof(unsigned long), 0444, nullptr, proc_nr_inodes, nullptr, nullptr,
     nullptr},
    {"inode-state", &inodes_stat, 7 * sizeof(unsigned long), 0444, nullptr, proc_nr_inodes, nullptr, nullptr,
     nullptr},
    {"file-nr", &files_stat, 3 * sizeof(unsigned long), 0444, nullptr, proc_nr_files, nullptr, nullptr, nullptr},
    {"file-max", &files_stat.max_files, sizeof(unsigned long), 0644, nullptr, proc_doulongvec_minmax, nullptr,
     nullptr, nullptr},
    {"nr_open", &sysctl_nr_open, sizeof(unsigned), 0644, nullptr, proc_dointvec_minmax, nullptr,
     const_cast<unsigned*>(&sysctl_nr_open_min), const_cast<unsigned*>(&sysctl_nr_open_max)},
    {"mount-max", &sysctl_mount_max, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     const_cast<int*>(&sysctl_mount_max_min), nullptr},
    {"protected_hardlinks", &sysctl_protected_hardlinks, sizeof(int), 0600, nullptr, proc_dointvec_minmax, nullptr,
     const_cast<int*>(&zero), const_cast<int*>(&one)},
    {"dentry-state", &dentry_stat, 6 * sizeof(unsigned long), 0444, nullptr, proc_nr_dentry, nullptr, nullptr,
     nullptr},
    {"pipe-max-size", &pipe_max_size, sizeof(int), 0644, nullptr, pipe_proc_fn, nullptr,
     const_cast<unsigned*>(&pipe_min_size), nullptr},
    {"pipe-user-pages-hard", &pipe_user_pages_hard, sizeof(unsigned long), 0644, nullptr, proc_doulongvec_minmax,
     nullptr, nullptr, nullptr},
    {"pipe-user-pages-soft", &pipe_user_pages_soft, sizeof(unsigned long), 0644, nullptr, proc_doulongvec_minmax,
     nullptr, nullptr, nullptr},
    {},
};

}  // namespace krevo
