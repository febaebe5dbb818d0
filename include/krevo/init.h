// Start-up functions registered by level. Each level's functions are collected in a
// section of their own ("initcall0" ... "initcall7") for the start-up sequence to run in
// order; a function returns 0 or a negative error.
#pragma once
#include <krevo/compiler.h>

namespace krevo {

using initcall_t = int (*)();

}  // namespace krevo

#define __define_initcall(fn, level)                                                   \
  __attribute__((used, section("initcall" #level))) static ::krevo::initcall_t          \
      __initcall_##fn##level = fn

#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
