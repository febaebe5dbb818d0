// Our /init reads STARTUP (outside input) as plain key=value lines: its reading function,
// run by the host's shell, takes the three keys verbatim and runs nothing it reads.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "host_command.h"

namespace {

TEST(InitScript, StartupFileIsReadNeverRun) {
  const std::string dir = std::filesystem::temp_directory_path() / ("irf-init-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string startup = dir + "/STARTUP", marker = dir + "/ran";
  {
    std::ofstream f(startup, std::ios::binary);
    f << "# comment\r\n"
      << "root=/dev/mmcblk0p2 $(touch " << marker << ")\r\n"
      << "rootfstype=ext4;touch " << marker << "\n"
      << "touch " << marker << "\n"
      << "rootsubdir=`touch " << marker << "` *\n"
      << "other=1\n"
      << "root=ubi0:second";  // the last line has no line end; later keys win
  }
  // The function as /init defines it, then its settings, one per line.
  const std::string script = std::string(KREVO_SOURCE_DIR) + "/usr/init";
  std::string out = krevo_test::host_tool_output(
      "cr=$(printf '\\r'); eval \"$(sed -n '/^read_startup() {/,/^}/p' '" + script + "')\"; root= rootsubdir= "
      "rootfstype=ubifs; read_startup '" + startup + "'; printf '%s\\n' \"$root\" \"$rootsubdir\" \"$rootfstype\"");
  EXPECT_EQ(out, "ubi0:second\n`touch " + marker + "` *\next4;touch " + marker + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

}  // namespace
