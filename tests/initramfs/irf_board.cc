#include "irf_board.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <ostream>

#include "host_command.h"
#include "host_errno_off.h"
#include "test_fs.h"
#include <krevo/dcache.h>
#include <krevo/do_mounts.h>
#include <krevo/fs_struct.h>
#include <krevo/initramfs.h>
#include <krevo/mount.h>
#include <krevo/nsproxy.h>
#include <krevo/slab.h>
#include <krevo/namei.h>
#include <krevo/pagemap.h>
#include <krevo/sched.h>
#include <krevo/vmalloc.h>

namespace irf {

namespace {

// The root's instance on the current board.
krevo_test::TestFs g_root;

}  // namespace

RootfsBoard::RootfsBoard() : RootfsBoard(krevo_test::KernelEnv::board_with_ram(96)) {}

RootfsBoard::RootfsBoard(sim::Settings settings) : env_(std::move(settings)) {
  env_.run([] {
    krevo_test::bring_up_tasks();
    krevo_test::bring_up_vfs();
    krevo_test::bring_up_pagecache();
    static bool registered;
    if (!registered) {
      if (krevo::init_rootfs()) std::abort();
      registered = true;
    }
    krevo::rootfs_mount_once = 0;
    krevo::vfsmount* m = krevo::vfs_kern_mount(&krevo::rootfs_fs_type, 0, "rootfs", nullptr);
    if (IS_ERR(m)) std::abort();
    g_root.sb = m->mnt_sb;
    g_root.mnt = krevo::real_mount(m);
    // The first root is the initial name space's root mount.
    auto* ns = static_cast<krevo::mnt_namespace*>(krevo::kzalloc(sizeof(krevo::mnt_namespace), krevo::GFP_KERNEL));
    if (!ns) std::abort();
    atomic_set(&ns->count, 1);
    INIT_LIST_HEAD(&ns->list);
    init_waitqueue_head(&ns->poll);
    ns->user_ns = &krevo::init_user_ns;
    ns->root = g_root.mnt;
    list_add_tail(&g_root.mnt->mnt_list, &ns->list);
    ns->mounts = 1;
    g_root.mnt->mnt_ns = ns;
    krevo::init_nsproxy.mnt_ns = ns;
    krevo_test::give_task_files(g_root, 64);
  });
}

RootfsBoard::~RootfsBoard() {
  env_.run([] {
    krevo_test::tear_down_vfs();
    krevo_test::take_task_files();
    krevo::rootfs_fs_type.fs_supers.first = nullptr;
  });
}

std::ostream& operator<<(std::ostream& os, const Node& n) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "mode %o owner %u:%u size %llu time %ld dev %u:%u", n.mode, n.uid, n.gid,
                static_cast<unsigned long long>(n.size), n.mtime, n.rmajor, n.rminor);
  os << buf;
  if (S_ISLNK(n.mode)) os << " -> " << n.data;
  if (!n.same_inode.empty()) {
    os << " names";
    for (const auto& s : n.same_inode) os << " " << s;
  }
  return os;
}

namespace {

// Fills same_inode from a key per entry that is equal for the names of one inode.
template <class Key>
void group_links(Tree& t, const std::map<std::string, Key>& keys) {
  std::map<Key, std::vector<std::string>> by_key;
  for (const auto& [name, key] : keys) by_key[key].push_back(name);
  for (auto& [key, names] : by_key) {
    if (names.size() < 2) continue;
    std::sort(names.begin(), names.end());
    for (const auto& n : names) t[n].same_inode = names;
  }
}

// A file's contents as its page cache holds them (a missing page reads as zeros).
std::string cached_bytes(krevo::inode* ino) {
  std::string data(static_cast<size_t>(ino->i_size), '\0');
  for (size_t at = 0; at < data.size(); at += krevo::PAGE_SIZE) {
    krevo::page* pg = krevo::find_get_page(ino->i_mapping, at / krevo::PAGE_SIZE);
    if (!pg) continue;
    std::memcpy(&data[at], krevo::page_address(pg), std::min<size_t>(krevo::PAGE_SIZE, data.size() - at));
    krevo::put_page(pg);
  }
  return data;
}

void walk(krevo::dentry* d, const std::string& name, Tree& t, std::map<std::string, const void*>& inodes) {
  krevo::inode* ino = d->d_inode;
  Node n;
  n.mode = ino->i_mode;
  n.uid = ino->i_uid;
  n.gid = ino->i_gid;
  n.mtime = ino->i_mtime.tv_sec;
  if (S_ISREG(ino->i_mode)) {
    n.size = static_cast<uint64_t>(ino->i_size);
    n.data = cached_bytes(ino);
    inodes[name] = ino;
  } else if (S_ISLNK(ino->i_mode)) {
    krevo::deferred_call done;
    krevo::clear_deferred_call(&done);
    const char* text = ino->i_op->get_link(d, ino, &done);
    if (!krevo::IS_ERR_OR_NULL(text)) n.data = text;
    krevo::do_deferred_call(&done);
    n.size = n.data.size();
  } else if (S_ISCHR(ino->i_mode) || S_ISBLK(ino->i_mode)) {
    n.rmajor = krevo::MAJOR(ino->i_rdev);
    n.rminor = krevo::MINOR(ino->i_rdev);
  }
  if (!S_ISDIR(ino->i_mode)) {
    t[name] = n;
    return;
  }
  t[name] = n;
  krevo::dentry* child;
  list_for_each_entry(child, &d->d_subdirs, d_child) {
    // Removed entries still referenced (by a file whose release is queued) are not in
    // the tree any more.
    if (!child->d_inode || krevo::d_unhashed(child)) continue;
    std::string cname(reinterpret_cast<const char*>(child->d_name.name), child->d_name.len);
    walk(child, name == "." ? cname : name + "/" + cname, t, inodes);
  }
}

}  // namespace

Tree kernel_tree() {
  Tree t;
  std::map<std::string, const void*> inodes;
  walk(current->fs->root.dentry, ".", t, inodes);
  group_links(t, inodes);
  return t;
}

Tree host_tree(const std::string& dir) {
  Tree t;
  std::map<std::string, std::pair<dev_t, ino_t>> inodes;
  auto add = [&](const std::string& rel, const std::string& full) {
    struct stat st;
    if (lstat(full.c_str(), &st)) std::abort();
    Node n;
    n.mode = st.st_mode;
    n.uid = st.st_uid;
    n.gid = st.st_gid;
    n.mtime = st.st_mtime;
    if (S_ISREG(st.st_mode)) {
      n.size = static_cast<uint64_t>(st.st_size);
      Bytes b = read_file(full);
      n.data.assign(b.begin(), b.end());
      inodes[rel] = {st.st_dev, st.st_ino};
    } else if (S_ISLNK(st.st_mode)) {
      n.data = std::filesystem::read_symlink(full).string();
      n.size = n.data.size();
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      n.rmajor = major(st.st_rdev);
      n.rminor = minor(st.st_rdev);
    }
    t[rel] = n;
  };
  add(".", dir);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    add(e.path().lexically_relative(dir).string(), e.path().string());
  group_links(t, inodes);
  return t;
}

namespace {

std::string decompressor(const std::string& member) {
  auto ends = [&](const char* s) {
    size_t n = std::strlen(s);
    return member.size() > n && member.compare(member.size() - n, n, s) == 0;
  };
  if (ends(".gz")) return "gzip -dc";
  if (ends(".bz2")) return "bzip2 -dc";
  if (ends(".xz") || ends(".lzma")) return "xz -dc";
  if (ends(".lz4")) return "lz4 -dc";
  if (ends(".lzo")) return "lzop -dc";
  return "cat";
}

}  // namespace

Tree cpio_tree(const std::vector<std::string>& members) {
  char tmpl[] = "/tmp/irf-cpio-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  std::string dir = tmpl;
  for (const auto& m : members)
    (void)krevo_test::host_tool_output("cd '" + dir + "' && " + decompressor(m) + " '" + m +
                                       "' | cpio -idmu --quiet 2>&1");
  Tree t = host_tree(dir);
  std::filesystem::remove_all(dir);
  return t;
}

void apply_header_times(Tree& t, const std::vector<std::string>& members) {
  std::map<std::string, long> first_dir, last_link;
  unsigned long root_mode = 0;
  for (const auto& m : members) {
    std::string text = krevo_test::host_tool_output(decompressor(m) + " '" + m + "'");
    size_t at = 0;
    while (at + 110 <= text.size() && text.compare(at, 6, "070701") == 0) {
      auto field = [&](int i) { return std::stoul(text.substr(at + 6 + 8 * i, 8), nullptr, 16); };
      unsigned long mode = field(1), mtime = field(5), size = field(6), namesize = field(11);
      std::string name = text.substr(at + 110, namesize - 1);
      if (name == "TRAILER!!!") break;
      if (name.rfind("./", 0) == 0) name.erase(0, 2);
      if (S_ISDIR(mode)) first_dir.emplace(name, mtime);
      if (name == ".") root_mode = mode;
      if (S_ISLNK(mode)) last_link[name] = static_cast<long>(mtime);
      at = (at + 110 + namesize + 3) & ~size_t{3};
      at = (at + size + 3) & ~size_t{3};
    }
  }
  if (root_mode) t.at(".").mode = static_cast<unsigned>(root_mode);
  for (const auto* times : {&first_dir, &last_link}) {
    for (const auto& [name, time] : *times) {
      auto it = t.find(name);
      if (it == t.end())
        ADD_FAILURE() << name << " is in the archives but not in cpio's tree";
      else
        it->second.mtime = time;
    }
  }
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string archive(const std::string& name) { return std::string(KREVO_IRF_ARCHIVES) + "/" + name; }

std::string unpack(const Bytes& data) {
  auto* buf = static_cast<char*>(krevo::vmalloc(data.size() ? data.size() : 1));
  if (!buf) std::abort();
  std::memcpy(buf, data.data(), data.size());
  const char* msg = krevo::unpack_to_rootfs(buf, data.size());
  krevo::vfree(buf);
  return msg ? msg : "";
}

}  // namespace irf
