// Running the machine's LLVM tools on the test programs: a command's standard output.
#pragma once
#include <cstdio>
#include <string>

namespace thread_test {

inline std::string run_tool(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace thread_test
