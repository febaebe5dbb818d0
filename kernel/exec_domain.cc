// Execution domains: the personality call and the one-line /proc/execdomains.
#include <krevo/init.h>
#include <krevo/personality.h>
#include <krevo/proc_fs.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/syscalls.h>

namespace krevo {

namespace {

int execdomains_show(seq_file* m, void*) {
  seq_puts(m, "0-0\tKrevo           \t[kernel]\n");
  return 0;
}

int execdomains_open(inode*, filp* f) { return single_open(f, execdomains_show, nullptr); }

const file_operations execdomains_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = execdomains_open,
    .release = single_release,
};

}  // namespace

long sys_personality(unsigned int personality) {
  unsigned old = current->personality;
  if (personality != 0xffffffff) current->personality = personality;
  return static_cast<long>(old);
}

int proc_execdomains_init() {
  (void)proc_create("execdomains", 0444, nullptr, &execdomains_proc_fops);
  return 0;
}
device_initcall(proc_execdomains_init);

}  // namespace krevo
