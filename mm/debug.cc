// The names of page flags, memory-area flags and allocation flags.
#include <krevo/mmdebug.h>

namespace krevo {

extern const trace_print_flags pageflag_names[] = {
    {0x1, "locked"},          {0x80, "waiters"},       {0x2, "error"},          {0x4, "referenced"},
    {0x8, "uptodate"},        {0x10, "dirty"},         {0x20, "lru"},           {0x40, "active"},
    {0x100, "slab"},          {0x200, "owner_priv_1"}, {0x400, "arch_1"},       {0x800, "reserved"},
    {0x1000, "private"},      {0x2000, "private_2"},   {0x4000, "writeback"},   {0x8000, "head"},
    {0x10000, "mappedtodisk"}, {0x20000, "reclaim"},   {0x40000, "swapbacked"}, {0x80000, "unevictable"},
    {0x100000, "mlocked"},    {0, nullptr},
};

extern const trace_print_flags vmaflag_names[] = {
    {0x1, "read"},            {0x2, "write"},            {0x4, "exec"},            {0x8, "shared"},
    {0x10, "mayread"},        {0x20, "maywrite"},        {0x40, "mayexec"},        {0x80, "mayshare"},
    {0x100, "growsdown"},     {0x200, "uffd_missing"},   {0x400, "pfnmap"},        {0x800, "denywrite"},
    {0x1000, "uffd_wp"},      {0x2000, "locked"},        {0x4000, "io"},           {0x8000, "seqread"},
    {0x10000, "randread"},    {0x20000, "dontcopy"},     {0x40000, "dontexpand"},  {0x80000, "lockonfault"},
    {0x100000, "account"},    {0x200000, "noreserve"},   {0x400000, "hugetlb"},    {0x1000000, "arch_1"},
    {0x2000000, "arch_2"},    {0x4000000, "dontdump"},   {0x10000000, "mixedmap"}, {0x20000000, "hugepage"},
    {0x40000000, "nohugepage"}, {0x80000000, "mergeable"}, {0, nullptr},
};

// Composite names first, so that they are tried first.
extern const trace_print_flags gfpflag_names[] = {
    {0x4342CA, "GFP_TRANSHUGE"},
    {0x342CA, "GFP_TRANSHUGE_LIGHT"},
    {0x14200CA, "GFP_HIGHUSER_MOVABLE"},
    {0x14200C2, "GFP_HIGHUSER"},
    {0x14200C0, "GFP_USER"},
    {0x14000D0, "GFP_TEMPORARY"},
    {0x15000C0, "GFP_KERNEL_ACCOUNT"},
    {0x14000C0, "GFP_KERNEL"},
    {0x1400040, "GFP_NOFS"},
    {0x1080020, "GFP_ATOMIC"},
    {0x1400000, "GFP_NOIO"},
    {0x1000000, "GFP_NOWAIT"},
    {0x1, "GFP_DMA"},
    {0x2, "__GFP_HIGHMEM"},
    {0x4, "GFP_DMA32"},
    {0x20, "__GFP_HIGH"},
    {0x80000, "__GFP_ATOMIC"},
    {0x40, "__GFP_IO"},
    {0x80, "__GFP_FS"},
    {0x100, "__GFP_COLD"},
    {0x200, "__GFP_NOWARN"},
    {0x400, "__GFP_REPEAT"},
    {0x800, "__GFP_NOFAIL"},
    {0x1000, "__GFP_NORETRY"},
    {0x4000, "__GFP_COMP"},
    {0x8000, "__GFP_ZERO"},
    {0x10000, "__GFP_NOMEMALLOC"},
    {0x2000, "__GFP_MEMALLOC"},
    {0x20000, "__GFP_HARDWALL"},
    {0x40000, "__GFP_THISNODE"},
    {0x10, "__GFP_RECLAIMABLE"},
    {0x8, "__GFP_MOVABLE"},
    {0x100000, "__GFP_ACCOUNT"},
    {0x200000, "__GFP_NOTRACK"},
    {0x800000, "__GFP_WRITE"},
    {0x1400000, "__GFP_RECLAIM"},
    {0x400000, "__GFP_DIRECT_RECLAIM"},
    {0x1000000, "__GFP_KSWAPD_RECLAIM"},
    {0, nullptr},
};

}  // namespace krevo

#include <krevo/mm.h>
#include <krevo/printk.h>
#include "page_alloc_internal.h"

namespace krevo {

void dump_page(page* p, const char* reason) { dump_page_badflags(p, reason, 0); }

void dump_page_badflags(page* p, const char* reason, unsigned long badflags) {
  pr_emerg("page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", static_cast<void*>(p), page_ref_count(p),
           atomic_read(&p->_mapcount), static_cast<void*>(p->mapping), p->index);
  unsigned long flags = p->flags & PAGEFLAGS_MASK;
  pr_emerg("flags: %#lx(%pGp)\n", p->flags, &flags);
  if (reason) pr_alert("page dumped because: %s\n", reason);
  badflags &= p->flags;
  if (badflags) pr_alert("bad because of flags: %#lx(%pGp)\n", badflags, &badflags);
}

}  // namespace krevo
