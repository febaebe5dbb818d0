// XZ start-up decompressor: buffer management around liblzma's stream decoder (with its
// work memory from the kernel's allocators).
#include <krevo/compiler.h>
#include <krevo/decompress/unxz.h>
#include <krevo/slab.h>
#include <lzma.h>
#include "decompress_mm.h"

namespace krevo {

namespace {

constexpr size_t XZ_IOBUF_SIZE = 4096;

void* xz_alloc(void*, size_t nmemb, size_t size) { return decompress_lib_alloc(nmemb, size); }
void xz_free(void*, void* p) { decompress_lib_free(p); }

const lzma_allocator kernel_allocator = {xz_alloc, xz_free, nullptr};

}  // namespace

int unxz(unsigned char* in, long in_size, decompress_fill_fn fill, decompress_flush_fn flush,
         unsigned char* out, long* in_used, decompress_error_fn error) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret ret;
  bool must_free_in = false, own_out = false;
  bool single_call = !fill && !flush;
  size_t out_size;

  if (in_used) *in_used = 0;
  s.allocator = &kernel_allocator;
  // No memory limit; one stream, every integrity check the library knows.
  ret = lzma_stream_decoder(&s, UINT64_MAX, 0);
  if (ret != LZMA_OK) {
    error("XZ decompressor ran out of memory");
    return -1;
  }

  if (flush) {
    out_size = XZ_IOBUF_SIZE;
    out = static_cast<unsigned char*>(kmalloc(out_size, GFP_KERNEL));
    if (!out) goto error_alloc_out;
    own_out = true;
  } else {
    // Unlimited: everything above the output buffer.
    out_size = static_cast<size_t>(-1) - reinterpret_cast<uintptr_t>(out);
  }
  if (!in) {
    in = static_cast<unsigned char*>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
    if (!in) goto error_alloc_in;
    must_free_in = true;
    in_size = 0;
  }

  s.next_in = in;
  s.avail_in = in_size > 0 ? static_cast<size_t>(in_size) : 0;
  s.next_out = out;
  s.avail_out = out_size;

  if (single_call) {
    // The whole input is here: running out of it is corruption.
    ret = lzma_code(&s, LZMA_FINISH);
    // With room for any output, stopping short means the input ended inside the stream.
    if (ret == LZMA_OK) ret = LZMA_BUF_ERROR;
  } else {
    do {
      if (s.avail_in == 0 && fill) {
        if (in_used) *in_used += s.next_in - in;
        long n = fill(in, XZ_IOBUF_SIZE);
        if (n < 0) {
          ret = LZMA_BUF_ERROR;  // read error
          break;
        }
        s.next_in = in;
        s.avail_in = static_cast<size_t>(n);
      }
      ret = lzma_code(&s, LZMA_RUN);
      // Hand out a full buffer, and what is pending when the decoder stops.
      if (flush && (s.avail_out == 0 || (ret != LZMA_OK && s.next_out != out))) {
        long n = s.next_out - out;
        if (flush(out, n) != n) ret = LZMA_BUF_ERROR;
        s.next_out = out;
        s.avail_out = out_size;
      }
    } while (ret == LZMA_OK);
  }

  if (in_used) *in_used += s.next_in - in;
  lzma_end(&s);
  if (must_free_in) kfree(in);
  if (own_out) kfree(out);

  switch (ret) {
    case LZMA_STREAM_END:
      return 0;
    case LZMA_MEM_ERROR:
      error("XZ decompressor ran out of memory");
      break;
    case LZMA_FORMAT_ERROR:
      error("Input is not in the XZ format (wrong magic bytes)");
      break;
    case LZMA_OPTIONS_ERROR:
      error("Input was encoded with settings that are not supported by this XZ decoder");
      break;
    case LZMA_DATA_ERROR:
    case LZMA_BUF_ERROR:
      error("XZ-compressed data is corrupt");
      break;
    default:
      error("Bug in the XZ decompressor");
      break;
  }
  return -1;

error_alloc_in:
  if (own_out) kfree(out);
error_alloc_out:
  lzma_end(&s);
  error("XZ decompressor ran out of memory");
  return -1;
}

}  // namespace krevo
