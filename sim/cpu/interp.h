// The MIPS32 interpreter of one hardware thread: its private caches (data soft-TLB,
// instruction-fetch cache, decoded pages) and the translation services both the
// interpreter and the hw_* calls use.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "sim/cpu.h"
#include "sim/host_area.h"

namespace sim {

// A decoded instruction: handler for normal execution, handler for execution in a
// branch delay slot, operand fields (register indexes into Cpu::R, where a destination
// of register 0 is R_SINK) and an immediate.
struct Op {
  const void* h;
  const void* hds;
  std::uint8_t a, b, d, sa;
  std::uint32_t imm;
};
static_assert(sizeof(Op) == 16, "decoded instructions are four words");

constexpr unsigned kPageOps = 1024;

// The decoded form of one 4 KB page of instructions, keyed by the host address of the
// page (physical + 0x80000000 for RAM, the address itself for the kernel image). Entry
// kPageOps is the page-end marker.
struct DecodedPage {
  std::uint32_t key;       // host address >> 12
  std::uint32_t version;   // the page's code version when decoded
  std::uint32_t gen;       // the generation of the page's cache colour when decoded
  std::uint32_t pad;
  Op ops[kPageOps + 1];
};

enum class Access { kLoad, kStore, kFetch };

// A translation: the host address of the byte (0 for register-window accesses, whose
// physical address is in phys), and the TLB index it came from.
struct Xlate {
  std::uint32_t host;
  std::uint32_t phys;
  std::uint32_t src;
  bool io;
};

// Fault results of a translation: the exception code, with the refill vector flag.
constexpr unsigned kRefill = 0x100;
constexpr unsigned kCeShift = 12;

// Host pages >= 0x80000000 (RAM and the kernel image) have a code version and flags.
constexpr std::uint32_t kHostPageBase = 0x80000u;
constexpr std::uint32_t kHostPages = 0x80000u;

// The instruction cache has 256 sets of 64-byte lines per way: one way spans 16 KB, so
// the lines of a 4 KB page sit in one of four colours of sets, chosen by bits 13:12 of
// its address. An index operation empties lines of one colour only.
constexpr unsigned kCodeColours = 4;
inline unsigned code_colour(std::uint32_t key) { return key & (kCodeColours - 1); }

// The most decoded pages one thread keeps; beyond that, invalidated pages are dropped
// first, then everything.
constexpr std::size_t kMaxDecodedPages = 2048;

struct FetchEntry {
  std::uint32_t vtag;
  std::uint32_t src;
  DecodedPage* page;
  std::uint32_t pad;
};
constexpr unsigned kFetchCache = 64;

// What a board's threads share about code: a version per host page (bumped when the
// page's instructions change), whether a page holds decoded code or gates, a code
// generation per cache colour (bumped by index invalidations of that colour's lines),
// which threads hold an LL link, and the bound gates. Each board has its own (Board::code()), made by make_code_state.
struct CodeState {
  std::atomic<std::uint32_t> version[kHostPages];
  std::atomic<std::uint8_t> has_code[kHostPages];
  std::atomic<std::uint8_t> has_gate[kHostPages];
  std::atomic<std::uint32_t> gen[kCodeColours];
  std::atomic<std::uint32_t> ll_mask;

  // The routine bound at host address `host`: false when there is none; a null routine
  // marks a reserved return address.
  bool gate_lookup(std::uint32_t host, hw_gate_fn* fn);
  // Binds (fn non-null) or unbinds a gate at `addr` for the calling processor's board;
  // false for an address that cannot hold one.
  bool gate_bind(Cpu& caller, std::uint32_t addr, hw_gate_fn fn);

 private:
  friend std::unique_ptr<CodeState> make_code_state();
  std::mutex gate_lock_;
  std::unordered_map<std::uint32_t, hw_gate_fn> gates_;
};
// A board's code state: nothing decoded, no gates but the reserved return addresses.
std::unique_ptr<CodeState> make_code_state();
inline bool host_page_tracked(std::uint32_t key) { return key >= kHostPageBase; }

// The host address that names an unmapped or kernel-image address for gates (0 when
// the address is mapped).
std::uint32_t gate_key(std::uint32_t addr);
// Drops decoded code for host addresses [host, host + len) on every thread of the
// caller's board (the caller at once, the others when they next enter the page).
void invalidate_code_host(Cpu& caller, std::uint32_t host, std::uint32_t len);
// An index operation on the instruction cache at `addr` (its index bits choose the set):
// drops decoded code of every page of that set's colour, on every thread.
void invalidate_code_index(Cpu& caller, std::uint32_t addr);

class Interp {
 public:
  explicit Interp(Cpu& c);
  ~Interp();

  enum class Stop { kReturnAddr, kEret };
  // Interprets on the calling host thread's processor until the PC reaches
  // HW_RETURN_ADDR or, in kEret mode, until the first eret.
  static void run(Stop mode);

  // Translation caches.
  void flush_all();
  void flush_mapped();
  void tlb_index_changed(unsigned idx);

  // Translates `va` as an access in kernel or user mode; 0 or a fault (see kRefill).
  // No side effects; fault_regs sets what the exception shows.
  unsigned translate(std::uint32_t va, unsigned size, Access acc, bool kernel, Xlate* x);
  void fault_regs(std::uint32_t va, unsigned fault);

  // Data accesses the soft-TLB did not serve; 0 or a fault with the registers set.
  unsigned load_slow(std::uint32_t va, unsigned size, std::uint32_t* out);
  unsigned store_slow(std::uint32_t va, unsigned size, std::uint32_t value);

  // A store of native or interpreted code to host address `host` (len bytes): drops
  // decoded code there and breaks the other threads' links to it.
  void note_store(std::uint32_t host, std::uint32_t len);

  // The other thread.
  void start_thread(std::function<void()> body);
  // Stops the thread and joins it: it parks at its next checkpoint or poll point, or
  // has already parked (a fatal error, the board's halt).
  void stop_thread();
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
  // Ends this processor's thread where it stands (a requested stop, a fatal error, the
  // board's halt); parked() is true from then on.
  [[noreturn]] void park();
  bool parked() const { return parked_.load(std::memory_order_acquire); }
  // Processors of this board whose threads run (CPU 0, and thread 1 once started
  // until it parks).
  unsigned runnable_cpus() const;

  // Instructions completed so far on this thread (an instruction that raises an
  // exception does not complete; a gate is native code, no instruction). Exact whenever
  // the interpreter is not running on the thread.
  std::uint64_t executed() const { return executed_; }
  // Instruction words this thread has decoded, and the decoded pages it holds.
  std::uint64_t decoded_words() const { return decoded_; }
  std::size_t decoded_pages() const { return pages_.size(); }

  StlbEntry stlb[2][kStlbSize];    // [kernel mode]
  FetchEntry fetch[2][kFetchCache];

 private:
  friend void invalidate_code_host(Cpu&, std::uint32_t, std::uint32_t);
  friend void invalidate_code_all(Cpu&);
  friend void invalidate_code_index(Cpu&, std::uint32_t);
  // The interpreter loop behind run(). With `tables` it only hands out its handler
  // tables (tables[0] normal, tables[1] delay slot, indexed by Kind) and returns.
  static void loop(Stop mode, const void* const** tables);
  // Puts a translation that allowed a load (or store) into the soft-TLB.
  void remember(bool kernel, std::uint32_t va, const Xlate& x, bool write);
  DecodedPage* page_for(std::uint32_t key);
  void reset_page(DecodedPage* p);
  // Whether `p` still holds what its page's code is (no store, flush or index
  // invalidation since it was decoded).
  bool page_current(const DecodedPage* p) const;
  // Makes the page the loop runs in (the last one fetch_page handed out) see a change of
  // colour `colour` at once; other pages are redone when next entered.
  void reset_running_page(unsigned colour);
  // Finds the decoded page for `pc` (taking the fetch exception if there is none);
  // null when an exception was taken instead.
  DecodedPage* fetch_page(std::uint32_t pc, bool kernel, bool in_ds);
  // Counts `n` more completed instructions and moves board time with them (one
  // processor cycle each under the virtual clock).
  void retire(std::int32_t n);
  // Between instructions: the other thread's TLB changes, a requested stop (parks),
  // interrupts. Returns true when an interrupt was taken.
  bool checkpoint();
  void drop_tlb_dirty();

  Cpu& c_;
  CodeState& code_;
  // The handler tables of loop(), constant for the life of the process.
  const void* const* handlers_ = nullptr;
  const void* const* handlers_ds_ = nullptr;
  std::unordered_map<std::uint32_t, std::unique_ptr<DecodedPage>> pages_;
  DecodedPage* running_ = nullptr;  // the page fetch_page last handed out
  std::uint64_t executed_ = 0;
  std::uint64_t decoded_ = 0;
  std::uint64_t charged_ns_ = 0;  // board time charged for executed_ so far
  std::atomic<bool> stop_{false};
  std::atomic<bool> parked_{false};
  // Marks the thread parked; the virtual clock stops counting it.
  void mark_parked();
  HostThread thread_;
};

// The MIPS decoder: fills the operand fields of `op` from instruction word `w` and
// returns the instruction kind (an index into the interpreter's handler tables).
unsigned decode(std::uint32_t w, Op& op);

}  // namespace sim
