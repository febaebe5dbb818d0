// The pipe kind of the I/O vector iterator (used by iov_iter.cc).
#pragma once
#include <krevo/uio.h>

namespace krevo {

unsigned long pipe_alignment(const iov_iter* i);
int pipe_npages(const iov_iter* i, int maxpages);
size_t copy_pipe_to_iter(const void* addr, size_t bytes, iov_iter* i);
size_t pipe_zero(size_t bytes, iov_iter* i);
size_t copy_page_to_iter_pipe(page* pg, size_t offset, size_t bytes, iov_iter* i);
void pipe_advance(iov_iter* i, size_t size);
void pipe_revert(iov_iter* i, size_t unroll);
ssize_t pipe_get_pages(iov_iter* i, page** pages, size_t maxsize, unsigned maxpages, size_t* start);
ssize_t pipe_get_pages_alloc(iov_iter* i, page*** pages, size_t maxsize, size_t* start);

}  // namespace krevo
