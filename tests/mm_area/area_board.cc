#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "area_board.h"
#include <krevo/fdtable.h>
#include <krevo/kernel.h>
#include <krevo/percpu_counter.h>
#include <krevo/slab.h>
#include "asm/pgtable.h"

namespace area_test {

using namespace krevo;

namespace {

krevo_test::TestFs g_fs;
MmapScript g_script;
mm_struct* g_mm;

int scripted_mmap(filp*, vm_area_struct* vma) {
  g_script.calls++;
  if (g_script.error) return g_script.error;
  vma->start += static_cast<unsigned long>(g_script.move_start);
  return 0;
}

const file_operations mapped_fops = {.mmap = scripted_mmap};
const file_operations plain_fops = {};

}  // namespace

mm_struct* make_mm() {
  auto* m = new (kzalloc(sizeof(mm_struct), GFP_KERNEL)) mm_struct{};
  atomic_set(&m->mm_users, 1);
  atomic_set(&m->mm_count, 1);
  init_rwsem(&m->mmap_sem);
  INIT_LIST_HEAD(&m->mmlist);
  m->mmap_base = kBase;
  m->get_unmapped_area = arch_get_unmapped_area;
  m->owner = current;
  give_directory(m);
  return m;
}

namespace {

std::string fmt(const char* f, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

// Black height of the subtree, or -1 when it breaks a red-black rule.
int black_height(rb_node* n) {
  if (!n) return 1;
  if (rb_is_red(n) && ((n->left && rb_is_red(n->left)) || (n->right && rb_is_red(n->right)))) return -1;
  if ((n->left && rb_parent(n->left) != n) || (n->right && rb_parent(n->right) != n)) return -1;
  int l = black_height(n->left), r = black_height(n->right);
  if (l < 0 || l != r) return -1;
  return l + (rb_is_black(n) ? 1 : 0);
}

unsigned long last_pgoff(const vm_area_struct* v) { return v->page_offset + ((v->end - v->start) >> PAGE_SHIFT) - 1; }

// Checks an interval tree's augmentation and collects its records in order.
template <typename T, rb_node T::*Link, unsigned long T::*Last>
std::string check_itree(rb_root* root, unsigned long (*last_of)(const T*), unsigned long (*first_of)(const T*),
                        std::vector<const T*>* out) {
  std::string err;
  if (root->node && rb_parent(root->node)) err += "interval tree root has a parent; ";
  if (black_height(root->node) < 0) err += "interval tree is not a valid red-black tree; ";
  auto entry = [](rb_node* n) { return reinterpret_cast<const T*>(reinterpret_cast<char*>(n) - reinterpret_cast<size_t>(&(static_cast<T*>(nullptr)->*Link))); };
  unsigned long prev_first = 0;
  bool first = true;
  for (rb_node* n = rb_first(root); n; n = rb_next(n)) {
    const T* t = entry(n);
    unsigned long want = last_of(t);
    if (n->left && entry(n->left)->*Last > want) want = entry(n->left)->*Last;
    if (n->right && entry(n->right)->*Last > want) want = entry(n->right)->*Last;
    if (t->*Last != want) err += fmt("interval augmentation %lu, should be %lu; ", t->*Last, want);
    if (!first && first_of(t) < prev_first) err += "interval tree out of order; ";
    prev_first = first_of(t);
    first = false;
    out->push_back(t);
  }
  return err;
}

unsigned long vma_first(const vm_area_struct* v) { return v->page_offset; }
unsigned long avc_first(const anon_vma_chain* c) { return c->vma->page_offset; }
unsigned long avc_last(const anon_vma_chain* c) { return last_pgoff(c->vma); }

}  // namespace

AreaBoard::AreaBoard(sim::Settings settings) : env_(std::move(settings)) {
  env_.run([] {
    krevo_test::bring_up_tasks();
    krevo_test::bring_up_vfs();
    g_fs = krevo_test::make_test_fs();
    g_script = {};
    krevo_test::give_task_files(g_fs, 64);
    for (unsigned l : {RLIMIT_AS, RLIMIT_DATA, RLIMIT_MEMLOCK, RLIMIT_STACK})
      current->signal->rlim[l] = {RLIM_INFINITY, RLIM_INFINITY};
    vm_area_cache_init();
    anon_vma_init();
    mmap_init();
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
    sysctl_max_map_count = 65530;
    g_mm = make_mm();
    current->mm = g_mm;
    // A user task's thread: the area cache serves it.
    current->flags &= ~PF_KTHREAD;
    vmacache_flush(current);
  });
}

AreaBoard::~AreaBoard() {
  env_.run([] {
    if (current->mm) exit_mmap(current->mm);
    current->mm = nullptr;
    current->flags |= PF_KTHREAD;
    vmacache_flush(current);
    // The counter's per-processor parts live on this board.
    percpu_counter_destroy(&vm_committed_as);
    krevo_test::tear_down_vfs();
    krevo_test::take_task_files();
  });
}

mm_struct* mm() { return g_mm; }

mm_struct* new_mm() {
  if (current->mm) exit_mmap(current->mm);
  g_mm = make_mm();
  current->mm = g_mm;
  vmacache_flush(current);
  return g_mm;
}

MmapScript& mmap_script() { return g_script; }

filp* test_file(unsigned mode, bool with_mmap) {
  static unsigned serial;
  char name[24];
  std::snprintf(name, sizeof(name), "mapped-%u", ++serial);
  dentry* d = krevo_test::add_entry(g_fs, g_fs.root(), name, S_IFREG | 0644);
  filp* f = krevo_test::open_entry(g_fs, d, mode, with_mmap ? &mapped_fops : &plain_fops);
  dput(d);
  return f;
}

int install(filp* f) {
  int fd = get_unused_fd_flags(0);
  if (fd < 0) {
    fput(f);
    return fd;
  }
  fd_install(static_cast<unsigned>(fd), f);
  return fd;
}

vm_area_struct* add_area(mm_struct* m, unsigned long start, unsigned long end, unsigned long flags) {
  auto* v = static_cast<vm_area_struct*>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
  v->owner = m;
  v->start = start;
  v->end = end;
  v->flags = flags;
  INIT_LIST_HEAD(&v->anon_chains);
  if (insert_vm_struct(m, v)) {
    kmem_cache_free(vm_area_cachep, v);
    return nullptr;
  }
  return v;
}

std::string check(mm_struct* m) {
  std::string err;
  std::vector<vm_area_struct*> list;
  vm_area_struct* prev = nullptr;
  for (vm_area_struct* v = m->mmap; v; v = v->next) {
    if (v->prev != prev) err += fmt("area %#lx: prev link wrong; ", v->start);
    if (v->owner != m) err += fmt("area %#lx: owner wrong; ", v->start);
    if (v->start >= v->end || (v->start & ~PAGE_MASK) || (v->end & ~PAGE_MASK) || v->end > TASK_SIZE)
      err += fmt("area %#lx-%#lx: bad bounds; ", v->start, v->end);
    if (prev && prev->end > v->start) err += fmt("areas %#lx and %#lx overlap; ", prev->start, v->start);
    list.push_back(v);
    prev = v;
    if (list.size() > 200000) return "list does not end";
  }
  std::vector<vm_area_struct*> tree;
  for (rb_node* n = rb_first(&m->mm_rb); n; n = rb_next(n)) tree.push_back(container_of(n, vm_area_struct, tree_node));
  if (tree != list) err += fmt("tree holds %lu areas, list %lu, or in another order; ", tree.size(), list.size());
  if (m->mm_rb.node && rb_parent(m->mm_rb.node)) err += "tree root has a parent; ";
  if (black_height(m->mm_rb.node) < 0) err += "area tree is not a valid red-black tree; ";
  for (vm_area_struct* v : tree) {
    unsigned long want = v->start - (v->prev ? v->prev->end : 0);
    for (rb_node* c : {v->tree_node.left, v->tree_node.right})
      if (c) want = std::max(want, container_of(c, vm_area_struct, tree_node)->largest_gap);
    if (v->largest_gap != want) err += fmt("area %#lx: largest_gap %#lx, should be %#lx; ", v->start, v->largest_gap, want);
  }
  if (m->map_count != static_cast<int>(list.size())) err += fmt("map_count %lu, areas %lu; ", static_cast<unsigned long>(m->map_count), list.size());
  unsigned long highest = list.empty() ? 0 : list.back()->end;
  if (m->highest_vm_end != highest) err += fmt("highest_vm_end %#lx, should be %#lx; ", m->highest_vm_end, highest);

  // The interval trees: every file mapping and anon_vma reachable from the areas.
  std::set<address_space*> mappings;
  std::set<anon_vma*> anons;
  for (vm_area_struct* v : list) {
    if (v->file) mappings.insert(v->file->mapping);
    anon_vma_chain* avc;
    list_for_each_entry(avc, &v->anon_chains, same_vma) {
      if (avc->vma != v) err += "chain link names another area; ";
      anons.insert(avc->anon_vma);
    }
    if (v->anon_root && list_empty(&v->anon_chains)) err += "area with an anon_vma but no chain; ";
  }
  for (address_space* as : mappings) {
    std::vector<const vm_area_struct*> in;
    err += check_itree<vm_area_struct, &vm_area_struct::file_node, &vm_area_struct::file_last>(&as->i_mmap, last_pgoff, vma_first, &in);
    for (vm_area_struct* v : list)
      if (v->file && v->file->mapping == as && std::find(in.begin(), in.end(), v) == in.end())
        err += fmt("area %#lx missing from its file's tree; ", v->start);
  }
  for (anon_vma* av : anons) {
    std::vector<const anon_vma_chain*> in;
    err += check_itree<anon_vma_chain, &anon_vma_chain::rb, &anon_vma_chain::rb_subtree_last>(&av->rb_root_, avc_last, avc_first, &in);
    for (const anon_vma_chain* c : in)
      if (c->anon_vma != av) err += "chain in another anon_vma's tree; ";
  }
  return err;
}

void give_directory(mm_struct* m) {
  unsigned long dir = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
  pgd_init(dir);
  m->pgd = reinterpret_cast<pgd_t*>(dir);
}

pte_t* entry_of(mm_struct* m, unsigned long addr) {
  pgd_t* pgd = pgd_offset(m, addr);
  if (pgd_none(pgd) && __pte_alloc(m, pgd, addr)) return nullptr;
  return pte_offset_map(pgd, addr);
}

}  // namespace area_test

