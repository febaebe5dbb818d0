#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "exec_board.h"
#include "walk_fs.h"
#include <krevo/binfmts.h>
#include <krevo/kmod.h>
#include <krevo/mm.h>
#include <krevo/rmap.h>
#include <krevo/namei.h>
#include <krevo/pagemap.h>
#include <krevo/percpu.h>
#include <krevo/radix-tree.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include "asm/bootinfo.h"
#include "asm/cpu-info.h"
#include "asm/kmap_coherent.h"
#include "asm/tlbflush.h"
#include "asm/uaccess.h"

using namespace krevo;

namespace exec_test {

namespace {

Seen g_seen;

struct contents {
  size_t size;
  char bytes[];
};

krevo::ssize_t content_read(filp* f, char __user* buf, size_t count, loff_t* pos) {
  auto* c = static_cast<contents*>(file_inode(f)->i_private);
  if (*pos < 0) return -EINVAL;
  if (static_cast<size_t>(*pos) >= c->size) return 0;
  size_t n = count < c->size - static_cast<size_t>(*pos) ? count : c->size - static_cast<size_t>(*pos);
  if (copy_to_user(buf, c->bytes + *pos, n)) return -EFAULT;
  *pos += static_cast<loff_t>(n);
  return static_cast<krevo::ssize_t>(n);
}

// A page of the contents, zero past their end, for the page cache (so the file maps).
int content_readpage(filp*, page* pg) {
  auto* c = static_cast<contents*>(pg->mapping->host->i_private);
  size_t off = static_cast<size_t>(pg->index) << PAGE_SHIFT;
  size_t n = off < c->size ? (c->size - off < PAGE_SIZE ? c->size - off : PAGE_SIZE) : 0;
  char* kaddr = static_cast<char*>(page_address(pg));
  std::memcpy(kaddr, c->bytes + off, n);
  std::memset(kaddr + n, 0, PAGE_SIZE - n);
  page_endio(pg, false, 0);
  return 0;
}

const file_operations content_fops = {.read = content_read, .mmap = generic_file_mmap};
const address_operations content_aops = {.readpage = content_readpage};

// The strings between the string top and the top of the area, read through the new
// address space's pages.
std::vector<std::string> stack_strings(binprm* bprm) {
  std::vector<std::string> out;
  std::string cur;
  for (unsigned long a = bprm->p; a < bprm->vma->end - sizeof(void*); a++) {
    page* pg = nullptr;
    if (get_user_pages_remote(current, bprm->mm, a & PAGE_MASK, 1, FOLL_FORCE, &pg, nullptr, nullptr) != 1) break;
    char c = static_cast<const char*>(page_address(pg))[a & ~PAGE_MASK];
    put_page(pg);
    if (c) {
      cur += c;
    } else {
      out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

int load_recorded(binprm* bprm) {
  if (std::memcmp(bprm->buf, "\x7fTST", 4) != 0) return -ENOEXEC;
  Seen& s = g_seen;
  s.calls++;
  s.argc = bprm->argc;
  s.envc = bprm->envc;
  s.strings = stack_strings(bprm);
  s.filename = bprm->filename;
  s.interp = bprm->interp;
  s.depth = bprm->recursion_depth;
  s.interp_flags = bprm->interp_flags;
  inode* ino = file_inode(bprm->file);
  s.writes_denied = get_write_access(ino) == -ETXTBSY;
  if (!s.writes_denied) put_write_access(ino);
  return kRecorded;
}

binfmt recorded_format = {{nullptr, nullptr}, nullptr, load_recorded, nullptr, nullptr, 0};

int record_request(const char* name) {
  g_seen.module_requests.push_back(name);
  return g_seen.request_answer;
}

const char* const* kernel_vector(const std::vector<std::string>& v) {
  auto** a = static_cast<const char**>(kmalloc((v.size() + 1) * sizeof(char*), GFP_KERNEL));
  for (size_t i = 0; i < v.size(); i++) {
    char* s = static_cast<char*>(kmalloc(v[i].size() + 1, GFP_KERNEL));
    std::memcpy(s, v[i].c_str(), v[i].size() + 1);
    a[i] = s;
  }
  a[v.size()] = nullptr;
  return a;
}

void free_vector(const char* const* a) {
  if (!a) return;
  for (const char* const* p = a; *p; p++) kfree(*p);
  kfree(a);
}

}  // namespace

Seen& seen() { return g_seen; }

ExecBoard::ExecBoard(sim::Settings settings) : FsBoard(std::move(settings)) {
  env().run([] {
    g_seen = Seen{};
    // The page cache, which the programs' files are mapped through.
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) *per_cpu_ptr(radix_tree_preloads, cpu) = {};
    radix_tree_init();
    pagecache_init();
    setup_zero_pages();
    (void)init_zero_pfn();
    cpu_probe();
    cpu_cache_init();
    build_tlb_refill_handler();
    vm_area_cache_init();
    anon_vma_init();
    mmap_init();
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
    sysctl_max_map_count = 65530;
    for (unsigned l : {RLIMIT_AS, RLIMIT_DATA, RLIMIT_MEMLOCK, RLIMIT_NPROC})
      current->signal->rlim[l] = {RLIM_INFINITY, RLIM_INFINITY};
    walk_test::adopt_root(fs_test::fs());
    (void)init_script_binfmt();
    (void)init_elf_binfmt();
    register_binfmt(&recorded_format);
    request_module_hook = record_request;
    current->signal->rlim[RLIMIT_STACK] = {8u << 20, RLIM_INFINITY};
  });
}

ExecBoard::~ExecBoard() {
  env().run([] {
    request_module_hook = nullptr;
    unregister_binfmt(&recorded_format);
    exit_elf_binfmt();
    exit_script_binfmt();
  });
}

dentry* put_file(const std::string& name, const std::string& data, umode_t mode, dentry* dir) {
  const krevo_test::TestFs& fs = fs_test::fs();
  dentry* d = walk_test::mkfile(fs, dir ? dir : fs.root(), name.c_str(), mode);
  auto* c = static_cast<contents*>(kmalloc(sizeof(contents) + data.size(), GFP_KERNEL));
  c->size = data.size();
  std::memcpy(c->bytes, data.data(), data.size());
  d->d_inode->i_private = c;
  d->d_inode->i_size = static_cast<loff_t>(data.size());
  d->d_inode->i_fop = &content_fops;
  d->d_inode->i_mapping->a_ops = &content_aops;
  return d;
}

std::string recorded_program() { return std::string("\x7fTST", 4) + std::string(60, 'x'); }

int exec(const char* path, const std::vector<std::string>& argv, const std::vector<std::string>& envp,
         bool null_argv) {
  const char* const* a = null_argv ? nullptr : kernel_vector(argv);
  const char* const* e = null_argv ? nullptr : kernel_vector(envp);
  mm_segment_t old = get_fs();
  set_fs(KERNEL_DS);
  int r = do_execve(getname_kernel(path), reinterpret_cast<const char __user* const __user*>(a),
                    reinterpret_cast<const char __user* const __user*>(e));
  set_fs(old);
  free_vector(a);
  free_vector(e);
  return r;
}

int execat(int fd, const char* path, const std::vector<std::string>& argv, int flags) {
  const char* const* a = kernel_vector(argv);
  mm_segment_t old = get_fs();
  set_fs(KERNEL_DS);
  int r = do_execveat(fd, getname_kernel(path), reinterpret_cast<const char __user* const __user*>(a), nullptr,
                      flags);
  set_fs(old);
  free_vector(a);
  return r;
}

}  // namespace exec_test
