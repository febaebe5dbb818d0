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

// One record: position 0 only.
void* single_start(seq_file*, loff_t* pos) { return *pos == 0 ? reinterpret_cast<void*>(1) : nullptr; }
void* single_next(seq_file*, void*, loff_t* pos) {
  ++*pos;
  return nullptr;
}
void single_stop(seq_file*, void*) {}

const seq_operations execdomains_op = {single_start, single_stop, single_next, execdomains_show};

int execdomains_open(inode*, file* f) { return seq_open(f, &execdomains_op); }

const file_operations execdomains_proc_fops = {
    .open = execdomains_open,
    .read = seq_read,
    .write = nullptr,
    .llseek = seq_lseek,
    .release = seq_release,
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
