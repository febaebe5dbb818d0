// The built-in archive: the standard tools accept it and list exactly the manifest it was
// made from; populate_rootfs unpacks it into the tree cpio extracts from it; a RAM disk
// handed over by the boot loader is unpacked after it, its error only logged.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_command.h"
#include "irf_board.h"
#include "log_capture.h"
#include "host_errno_off.h"
#include <krevo/initramfs.h>
#include <krevo/init.h>
#include <krevo/initrd.h>
#include <krevo/vmalloc.h>

namespace {

using irf::Tree;

// The "ls -l" form of a mode.
std::string mode_string(unsigned mode) {
  std::string s = "?";
  switch (mode & 0170000) {
    case 0040000: s = "d"; break;
    case 0100000: s = "-"; break;
    case 0120000: s = "l"; break;
    case 0020000: s = "c"; break;
    case 0060000: s = "b"; break;
    case 0010000: s = "p"; break;
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  if (mode & 04000) s[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) s[6] = (mode & 010) ? 's' : 'S';
  if (mode & 01000) s[9] = (mode & 01) ? 't' : 'T';
  return s;
}

// One listed entry: mode string, link count, owner, size or device, name and target, as
// "cpio -itv --numeric-uid-gid" prints them (its date left out).
std::string listing_line(const std::string& line) {
  std::istringstream in(line);
  std::string perm, nlink, uid, gid, size, d1, d2, d3, rest;
  in >> perm >> nlink >> uid >> gid >> size;
  if (perm[0] == 'c' || perm[0] == 'b') {
    std::string minor;
    in >> minor;
    size += minor;
  }
  in >> d1 >> d2 >> d3;
  std::getline(in >> std::ws, rest);
  return perm + " " + nlink + " " + uid + ":" + gid + " " + size + " " + rest;
}

std::string file_size(const std::string& path) { return std::to_string(irf::read_file(path).size()); }

TEST(BuiltinArchive, StandardToolsListTheManifest) {
  const std::string built = KREVO_IRF_BUILT;
  krevo_test::host_tool_output("xz -t '" + built + "'");
  std::vector<std::string> got;
  std::istringstream listing(krevo_test::host_tool_output("xz -dc '" + built + "' | cpio -itv --numeric-uid-gid --quiet"));
  for (std::string line; std::getline(listing, line);) got.push_back(listing_line(line));

  std::vector<std::string> want;
  irf::Bytes list = irf::read_file(KREVO_IRF_LIST);
  std::istringstream manifest(std::string(list.begin(), list.end()));
  for (std::string line; std::getline(manifest, line);) {
    std::istringstream f(line);
    std::string kind, name, a, b, c, d;
    f >> kind >> name >> a >> b >> c >> d;
    if (kind.empty() || kind[0] == '#') continue;
    name.erase(0, name.find_first_not_of('/'));
    unsigned mode = kind == "link" ? 0777 : std::stoul(a, nullptr, 8);
    if (kind == "dir") want.push_back(mode_string(040000 | mode) + " 2 0:0 0 " + name);
    if (kind == "node")
      want.push_back(mode_string((b == "c" ? 020000 : 060000) | mode) + " 1 0:0 " + c + "," + d + " " + name);
    if (kind == "file") want.push_back(mode_string(0100000 | mode) + " 1 0:0 " + file_size(b) + " " + name);
    if (kind == "link")
      want.push_back(mode_string(0120777) + " 1 0:0 " + std::to_string(a.size()) + " " + name + " -> " + a);
  }
  EXPECT_EQ(got, want);
  // The archive the box boots: /init, a shell for it, and the console node.
  auto has = [&](const std::string& s) {
    for (const auto& g : got)
      if (g.size() >= s.size() && g.compare(g.size() - s.size(), s.size(), s) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has(" init"));
  EXPECT_TRUE(has(" dev/console"));
  EXPECT_TRUE(has(" bin/sh -> busybox")) << "the build found no busybox-static for mipsel (see its log)";
}

TEST(BuiltinArchive, PopulateRootfsUnpacksWhatCpioExtracts) {
  const std::vector<std::string> members = {KREVO_IRF_BUILT};
  Tree want = irf::cpio_tree(members);
  irf::apply_header_times(want, members);
  irf::RootfsBoard board;
  board.env().run([&] {
    krevo::initrd_start = 0;
    EXPECT_EQ(krevo::populate_rootfs(), 0);
    Tree got = irf::kernel_tree();
    // The archive has no entry for the root itself.
    got.erase(".");
    want.erase(".");
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [name, node] : want) {
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_EQ(got.at(name), node) << name;
    }
  });
}

// A RAM disk in the old format: logged, start-up goes on, the range is cleared (its pages
// kept, as "retain_initrd" asks, since a test's buffer is not the page allocator's).
TEST(BuiltinArchive, RamDiskErrorIsLogged) {
  irf::Bytes odc = irf::read_file(irf::archive("tree.odc"));
  irf::RootfsBoard board;
  board.env().run([&] {
    auto* rd = static_cast<char*>(krevo::vmalloc(odc.size()));
    std::memcpy(rd, odc.data(), odc.size());
    krevo::initrd_start = reinterpret_cast<unsigned long>(rd);
    krevo::initrd_end = krevo::initrd_start + odc.size();
    krevo::do_retain_initrd = true;
    LogCapture log;
    EXPECT_EQ(krevo::populate_rootfs(), 0);
    EXPECT_NE(log.text().find("Unpacking initramfs...\n"), std::string::npos);
    EXPECT_NE(log.text().find("Initramfs unpacking failed: incorrect cpio method used: use -H newc option\n"),
              std::string::npos);
    EXPECT_EQ(krevo::initrd_start, 0u);
    EXPECT_EQ(krevo::initrd_end, 0u);
    EXPECT_TRUE(irf::kernel_tree().count("init"));
    krevo::do_retain_initrd = false;
    krevo::vfree(rd);
  });
}

// The board's --initrd: the file lies at the documented place and the boot flags name
// it, so the options start-up parses hand it to populate_rootfs, which unpacks it after
// the built-in archive.
TEST(BuiltinArchive, BoardLoadsTheRamDisk) {
  sim::Settings settings = krevo_test::KernelEnv::board_with_ram(96);
  settings.initrd = irf::archive("tree.cpio.gz");
  settings.env["BOOT_FLAGS"] = "console=ttyS0,115200";
  irf::Bytes file = irf::read_file(settings.initrd);
  irf::RootfsBoard board(settings);
  char flags[128];
  std::snprintf(flags, sizeof flags, "console=ttyS0,115200 rd_start=0x83000000 rd_size=%zu", file.size());
  EXPECT_EQ(board.env().board().settings().env.at("BOOT_FLAGS"), flags);
  Tree want = irf::cpio_tree({KREVO_IRF_BUILT, irf::archive("tree.cpio")});
  board.env().run([&] {
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(0x83000000u), file.data(), file.size()), 0);
    krevo::initrd_start = krevo::initrd_end = 0;
    krevo::parse_early_options(flags);
    EXPECT_EQ(krevo::initrd_start, 0x83000000u);
    EXPECT_EQ(krevo::initrd_end, 0x83000000u + file.size());
    krevo::do_retain_initrd = true;
    LogCapture log;
    EXPECT_EQ(krevo::populate_rootfs(), 0);
    EXPECT_EQ(log.text().find("Initramfs unpacking failed"), std::string::npos) << log.text();
    krevo::do_retain_initrd = false;
    Tree got = irf::kernel_tree();
    for (const char* name : {"init", "bin/busybox", "etc/deep/er/five-thousand", "bin/large"}) {
      ASSERT_TRUE(got.count(name) && want.count(name)) << name;
      EXPECT_EQ(got.at(name).data, want.at(name).data) << name;
    }
  });
}

}  // namespace
