// The unpacker against cpio: every format of the reference archive and a stream of two
// archives unpack into the tree `cpio -idmu` extracts from them (times of directories and
// symbolic links by the unpacker's own rule), and damaged or cut archives fail cleanly.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_command.h"
#include "irf_board.h"
#include "host_errno_off.h"

namespace {

using irf::archive;
using irf::Bytes;
using irf::Tree;

void expect_same_tree(const Tree& got, const Tree& want, const std::string& what) {
  for (const auto& [name, node] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << what << ": " << name << " missing";
      continue;
    }
    EXPECT_EQ(it->second, node) << what << ": " << name;
  }
  for (const auto& [name, node] : got)
    EXPECT_TRUE(want.count(name)) << what << ": " << name << " not in the reference";
}

Tree reference(const std::vector<std::string>& members) {
  Tree t = irf::cpio_tree(members);
  irf::apply_header_times(t, members);
  return t;
}

// Each format in a fresh root.
TEST(Initramfs, EveryFormatUnpacksAsCpioExtracts) {
  const Tree want = reference({archive("tree.cpio")});
  ASSERT_TRUE(want.count("bin/h1") && want.at("bin/h1").same_inode.size() == 3);
  for (const char* member : {"tree.cpio", "tree.cpio.gz", "tree.cpio.bz2", "tree.cpio.xz", "tree.cpio.lzma",
                             "tree.cpio.lz4", "tree.cpio.lzo"}) {
    Bytes data = irf::read_file(archive(member));
    irf::RootfsBoard board;
    board.env().run([&] {
      EXPECT_EQ(irf::unpack(data), "") << member;
      expect_same_tree(irf::kernel_tree(), want, member);
    });
  }
}

// A plain archive, zero padding, an XZ archive that replaces contents and a mode, zero
// padding: the second's files replace the first's; a directory keeps the time of its first
// entry in the stream.
TEST(Initramfs, StreamOfTwoArchives) {
  const Tree want = reference({archive("tree.cpio"), archive("over.cpio.xz")});
  EXPECT_EQ(want.at("etc/one").data, "replaced, and longer than before\n");
  EXPECT_EQ(want.at("srv").mode, 040750u);
  Bytes data = irf::read_file(archive("stream"));
  irf::RootfsBoard board;
  board.env().run([&] {
    EXPECT_EQ(irf::unpack(data), "");
    expect_same_tree(irf::kernel_tree(), want, "stream");
  });
}

}  // namespace

namespace {

// A hand-made newc entry (name_size overrides the name's length plus its zero).
struct Entry {
  std::string name;
  unsigned mode;
  std::string data;
  unsigned ino = 0, nlink = 1;
  long name_size = -1;
  unsigned mtime = 1234567890;
};

Bytes newc(const std::vector<Entry>& entries) {
  std::string out;
  auto add = [&](const Entry& e) {
    std::string name = e.name + '\0';
    unsigned long ns = e.name_size >= 0 ? static_cast<unsigned long>(e.name_size) : name.size();
    char h[111];
    std::snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08lX%08X", e.ino, e.mode, 0,
                  0, e.nlink, e.mtime, static_cast<unsigned>(e.data.size()), 0, 0, 0, 0, ns, 0);
    out += h;
    // The name area the size gives: ((size + 1) rounded down to a multiple of 4) + 2.
    name.resize(((ns + 1) & ~3ul) + 2, '\0');
    out += name;
    out += e.data;
    while (out.size() % 4) out += '\0';
  };
  for (const auto& e : entries) add(e);
  add({"TRAILER!!!", 0, ""});
  return Bytes(out.begin(), out.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Unpacks into a fresh root: the message and the tree.
std::pair<std::string, Tree> unpack_fresh(const Bytes& data) {
  irf::RootfsBoard board;
  std::pair<std::string, Tree> r;
  board.env().run([&] {
    r.first = irf::unpack(data);
    r.second = irf::kernel_tree();
  });
  return r;
}

constexpr unsigned REG = 0100644, DIR = 040755, LNK = 0120777;

// Damaged and cut streams: each stops with its message (or none where the format gives
// none), reading nothing beyond its end.
TEST(Initramfs, DamagedAndCutArchivesFailCleanly) {
  const Bytes plain = irf::read_file(archive("tree.cpio"));
  Bytes bad_magic = plain;
  bad_magic[5] = '2';
  struct Case {
    const char* what;
    Bytes data;
    const char* message;  // null: any decompressor's own message
  };
  const std::vector<Case> cases = {
      {"old portable format", irf::read_file(archive("tree.odc")), "incorrect cpio method used: use -H newc option"},
      {"no magic", bad_magic, "no cpio magic"},
      {"garbage after a compressed archive", cat({irf::read_file(archive("tree.cpio.xz")), text("garbage!")}),
       "junk in compressed archive"},
      {"archive at an offset not a multiple of 4",
       cat({irf::read_file(archive("tree.cpio.xz")), text(std::string(1, '\0')), plain}),
       "junk in compressed archive"},
      {"junk in the padding", cat({plain, text(std::string(1, '\0') + "Z")}), "broken padding"},
      {"cut in a header", cut(plain, 300), ""},
      {"cut in a name", cut(plain, 112 + 110 + 2), ""},
      {"cut in a file's data", cut(plain, plain.size() / 2), ""},
      {"name running past the end", cut(newc({{"x", REG, "", 0, 1, 4000}}), 120), ""},
      {"cut gzip", cut(irf::read_file(archive("tree.cpio.gz")), 100000), nullptr},
      {"cut bzip2", cut(irf::read_file(archive("tree.cpio.bz2")), 100000), nullptr},
      {"cut xz", cut(irf::read_file(archive("tree.cpio.xz")), 100000), nullptr},
      {"cut lzma", cut(irf::read_file(archive("tree.cpio.lzma")), 100000), nullptr},
      {"cut lz4", cut(irf::read_file(archive("tree.cpio.lz4")), 100000), nullptr},
      {"cut lzo", cut(irf::read_file(archive("tree.cpio.lzo")), 100000), nullptr},
  };
  for (const Case& c : cases) {
    auto [msg, tree] = unpack_fresh(c.data);
    if (c.message)
      EXPECT_EQ(msg, c.message) << c.what;
    else
      EXPECT_NE(msg, "") << c.what;
  }
}

// Entries the unpacker skips, with those after them still unpacked: a name whose last
// byte is not the zero its size says (it would run on into the data), name sizes 0 and
// above 4096, a symbolic link's target above 4096 bytes. A target of exactly 4096 bytes
// is taken (the file already at its name is cleared) but is too long for the link call,
// whose text must fit 4096 bytes with its zero; one of 4095 bytes becomes a link.
TEST(Initramfs, UnusableNamesAreSkipped) {
  std::string long_name(4096, 'n');
  auto [msg, tree] = unpack_fresh(newc({
      {"abcd", REG, "data", 0, 1, 3},
      {"zero", REG, "", 0, 1, 0},
      {long_name, REG, "x"},
      {"far", REG, "kept"},
      {"far", LNK, std::string(4097, 't')},
      {"near", REG, "cleared"},
      {"near", LNK, std::string(4096, 't')},
      {"longest", LNK, std::string(4095, 't')},
      {"after", REG, "still here"},
  }));
  EXPECT_EQ(msg, "");
  EXPECT_EQ(tree.size(), 4u);  // ".", "far", "longest" and "after"
  ASSERT_TRUE(tree.count("after"));
  EXPECT_EQ(tree.at("after").data, "still here");
  ASSERT_TRUE(tree.count("far"));
  EXPECT_EQ(tree.at("far").mode, REG);
  EXPECT_EQ(tree.at("far").data, "kept");
  EXPECT_FALSE(tree.count("near"));
  ASSERT_TRUE(tree.count("longest"));
  EXPECT_EQ(tree.at("longest").mode, LNK);
  EXPECT_EQ(tree.at("longest").data, std::string(4095, 't'));
}

// Replacements across types in a second archive, hard links only within one archive, and
// a directory whose contents come later keeping its own time.
TEST(Initramfs, LaterArchivesReplaceAcrossTypes) {
  Bytes first = newc({{"f", REG, "file"},
                      {"d", DIR, ""},
                      {"d/inner", REG, "in d", 0, 1, -1, 42},
                      {"l", REG, "was a file"},
                      {"h1", REG, "", 7, 2}});
  Bytes second = newc({{"f", DIR, ""},
                       {"f/x", REG, "x"},
                       {"l", LNK, "f/x"},
                       {"h2", REG, "second", 7, 2}});
  auto [msg, tree] = unpack_fresh(cat({first, second}));
  EXPECT_EQ(msg, "");
  EXPECT_EQ(tree.at("f").mode, DIR);
  EXPECT_EQ(tree.at("f/x").data, "x");
  // d is not empty, so the unpacker's rmdir fails and the file cannot be made: d stays.
  EXPECT_EQ(tree.at("l").mode, LNK);
  EXPECT_EQ(tree.at("l").data, "f/x");
  EXPECT_TRUE(tree.at("h1").same_inode.empty());
  EXPECT_TRUE(tree.at("h2").same_inode.empty());
  EXPECT_EQ(tree.at("h2").data, "second");
  EXPECT_EQ(tree.at("d").mtime, 1234567890);
  EXPECT_EQ(tree.at("d/inner").mtime, 42);
}

}  // namespace
