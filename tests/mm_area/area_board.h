// The address-space tests' board: the task and file caches up, the area, anon_vma and
// commit-counter set-up of start-up, and the test task running in an address space of
// its own (bottom-up layout from kBase, no resource limit), with a descriptor table and
// a test instance for file mappings. The checker compares an address space with what its
// invariants say. Include after the host's headers and host_errno_off.h.
#pragma once
#include <cstdint>
#include <string>

#include "krevo_test.h"
#include "test_fs.h"
#include <krevo/fs.h>
#include <krevo/mm.h>
#include <krevo/rmap.h>
#include <krevo/sched.h>

namespace area_test {

constexpr unsigned long kBase = 0x10000000ul;  // the test address space's mapping base

class AreaBoard {
 public:
  explicit AreaBoard(sim::Settings settings = krevo_test::KernelEnv::small_board());
  ~AreaBoard();
  AreaBoard(const AreaBoard&) = delete;
  AreaBoard& operator=(const AreaBoard&) = delete;
  krevo_test::KernelEnv& env() { return env_; }

 private:
  krevo_test::KernelEnv env_;
};

// The current task's address space, made by the board (or by new_mm).
krevo::mm_struct* mm();
// A new empty address space (not installed in any task).
krevo::mm_struct* make_mm();
// Replaces the current task's address space by an empty one (the old one's areas are
// dropped) and returns it.
krevo::mm_struct* new_mm();

// What the test file's mapping operation does: the error it returns (0: success), and
// how far it moves the area's start (bytes, may be 0).
struct MmapScript {
  int error = 0;
  long move_start = 0;
  int calls = 0;
};
MmapScript& mmap_script();

// A regular file on the board's instance, opened with the FM_* mode, whose mapping
// operation follows mmap_script (or a file without one when with_mmap is false); the
// caller holds the one reference.
krevo::filp* test_file(unsigned mode = krevo::FM_READ | krevo::FM_WRITE, bool with_mmap = true);
// A new descriptor for the file (handing over the caller's reference).
int install(krevo::filp* f);

// An empty message when the address space keeps every invariant, else what is wrong:
// list and tree hold the same areas in ascending order without overlap, every
// largest_gap is right, the area count and highest end agree, the tree is a valid
// red-black tree, and the file and anonymous interval trees reachable from the areas
// hold exactly their areas with right augmentations.
std::string check(krevo::mm_struct* mm);

// An area record [start, end) linked into mm with insert_vm_struct (flags, page offset
// given: an area with an operation table keeps its offset).
krevo::vm_area_struct* add_area(krevo::mm_struct* mm, unsigned long start, unsigned long end,
                                unsigned long flags = krevo::VM_READ | krevo::VM_WRITE);

// Gives mm a page directory of its own (user slots empty).
void give_directory(krevo::mm_struct* mm);
// The page-table entry of addr in mm, its table made if missing (null: no memory).
krevo::pte_t* entry_of(krevo::mm_struct* mm, unsigned long addr);

}  // namespace area_test
