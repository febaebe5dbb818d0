// The board's own part of the kernel's half of the host address space.
//
// Kernel code takes every address at or above 0x80000000 for kernel memory and every
// address below it for user memory, so nothing the kernel is handed as its own memory,
// and no stack it runs on, may come from where the host puts its stack, heap, shared
// libraries and mappings (which can lie anywhere below 0x80000000, depending on the host's
// layout or an emulator). The board therefore keeps an area of its own above 0x80000000,
// outside the RAM windows and the kernel's mapped windows (0xD0000000-0xDF7FFFFF):
//
//   0xDF800000-0xDF9FFFFF  four stacks of the board's host threads that run kernel code
//                          (the firmware's power-on thread, thread 1's processor thread)
//   0xDFA00000-0xDFFFFFFF  the test arena: kernel memory for test fixtures
//                          (tests/support/kernel_memory.h)
//
// The area is mapped once per process, before anything else can land there, and lives
// as long as the process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim {

constexpr std::uint32_t kHostAreaBase = 0xDF800000u, kHostAreaEnd = 0xE0000000u;
constexpr std::uint32_t kHostStackBase = kHostAreaBase;
constexpr std::uint32_t kHostStackBytes = 512u << 10;  // each, its lowest page a guard
constexpr unsigned kHostStackSlots = 4;
constexpr std::uint32_t kTestArenaBase = kHostStackBase + kHostStackSlots * kHostStackBytes;
constexpr std::uint32_t kTestArenaEnd = kHostAreaEnd;

// A host thread of the board that may run kernel code: its stack is a slot of the host
// area. At most kHostStackSlots run at a time; `join` waits for the body to return and
// frees the slot.
class HostThread {
 public:
  HostThread() = default;
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  void start(std::function<void()> body);
  bool joinable() const { return running_; }
  void join();
  // Lets the thread go on alone: its stack slot stays taken for the life of the process.
  void detach();

  // Ends the calling thread for good where it stands. A HostThread's body returns from
  // there (whatever native or interpreted frames lie between are dropped), so that the
  // thread can be joined; any other thread blocks forever.
  [[noreturn]] static void park();

 private:
  static void* entry(void* self);
  std::function<void()> body_;
  unsigned long tid_ = 0;
  int slot_ = -1;
  bool running_ = false;
};

}  // namespace sim
