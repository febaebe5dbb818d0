// One board for the whole test program: the kernel's allocator and other statics
// outlive a single board, so every test runs its kernel code on the same one.
#pragma once
#include <functional>
#include <string>
#include <thread>

#include "krevo_test.h"

namespace containers_test {

krevo_test::KernelEnv& kenv();
// Runs fn in kernel context on simulated CPU 0.
inline void in_kernel(const std::function<void()>& fn) { kenv().run(fn); }
// Starts fn on a host thread acting as simulated CPU 1 in kernel context (its own
// thread information with cpu 1; the task is a stand-in), so that kernel code can run on
// both processors at once.
std::thread start_on_cpu1(std::function<void()> fn);
// Everything the kernel logged since the program started.
std::string klog();
// The number of kernel warnings logged so far that name the given source file.
int warnings_in(const std::string& file);

}  // namespace containers_test
