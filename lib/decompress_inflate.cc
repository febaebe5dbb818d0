// gzip start-up decompressor: the gzip member header here, the deflate data through zlib
// (with its work memory from the kernel's allocators).
#include <krevo/compiler.h>
#include <krevo/decompress/inflate.h>
#include <krevo/slab.h>
#include <zlib.h>
#include "decompress_mm.h"

namespace krevo {

namespace {

constexpr long GZIP_IOBUF_SIZE = 16u << 10;
constexpr long GZIP_OUTBUF_SIZE = 32u << 10;
constexpr unsigned GZIP_HEADER = 10;
constexpr unsigned char FLAG_NAME = 0x08;

long nofill(void*, unsigned long) { return -1; }

voidpf zalloc(voidpf, uInt items, uInt size) { return decompress_lib_alloc(items, size); }
void zfree(voidpf, voidpf p) { decompress_lib_free(p); }

}  // namespace

int __gunzip(unsigned char* buf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
             unsigned char* out_buf, long out_len, long* pos, decompress_error_fn error) {
  unsigned char* zbuf = buf;
  z_stream* strm = nullptr;
  int rc = -1;
  bool own_out = false, own_in = false, inited = false;
  if (!fill) fill = nofill;

  if (flush) {
    out_len = GZIP_OUTBUF_SIZE;
    out_buf = static_cast<unsigned char*>(kmalloc(out_len, GFP_KERNEL));
    if (!out_buf) {
      error("Out of memory while allocating output buffer");
      return -1;
    }
    own_out = true;
  } else if (!out_len) {
    // Unlimited: everything above the output buffer.
    out_len = static_cast<long>(static_cast<uintptr_t>(-1) - reinterpret_cast<uintptr_t>(out_buf));
    if (out_len < 0) out_len = static_cast<long>(~0ul >> 1);
  }

  if (!zbuf) {
    zbuf = static_cast<unsigned char*>(kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL));
    if (!zbuf) {
      error("Out of memory while allocating input buffer");
      goto out;
    }
    own_in = true;
    len = 0;
  }

  strm = static_cast<z_stream*>(kzalloc(sizeof(*strm), GFP_KERNEL));
  if (!strm) {
    error("Out of memory while allocating z_stream");
    goto out;
  }
  strm->zalloc = zalloc;
  strm->zfree = zfree;

  if (len <= 0) len = fill(zbuf, GZIP_IOBUF_SIZE);

  // A member header of 10 bytes: magic 1F 8B, method 8 (deflate), flags, time, extra
  // flags, system.
  if (len < static_cast<long>(GZIP_HEADER) || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
    if (pos) *pos = 0;
    error("Not a gzip file");
    goto out;
  }
  strm->next_in = zbuf + GZIP_HEADER;
  strm->avail_in = static_cast<uInt>(len - GZIP_HEADER);
  if (zbuf[3] & FLAG_NAME) {
    // Skip the zero-terminated original file name.
    for (;;) {
      if (strm->avail_in == 0) {
        error("header error");
        goto out;
      }
      strm->avail_in--;
      if (*strm->next_in++ == 0) break;
    }
  }

  strm->next_out = out_buf;
  strm->avail_out = static_cast<uInt>(out_len);
  // Raw deflate data: the gzip header and trailer are handled here.
  if (inflateInit2(strm, -MAX_WBITS) != Z_OK) {
    error("Out of memory while allocating workspace");
    goto out;
  }
  inited = true;

  rc = Z_OK;
  while (rc == Z_OK) {
    if (strm->avail_in == 0) {
      len = fill(zbuf, GZIP_IOBUF_SIZE);
      if (len < 0) {
        rc = -1;
        error("read error");
        break;
      }
      strm->next_in = zbuf;
      strm->avail_in = static_cast<uInt>(len);
    }
    rc = inflate(strm, Z_NO_FLUSH);
    if (flush && strm->next_out > out_buf) {
      long l = strm->next_out - out_buf;
      if (flush(out_buf, l) != l) {
        rc = -1;
        error("write error");
        break;
      }
      strm->next_out = out_buf;
      strm->avail_out = static_cast<uInt>(out_len);
    }
    if (rc == Z_STREAM_END) {
      rc = 0;
      break;
    }
    if (rc != Z_OK) {
      error("uncompression error");
      rc = -1;
    }
  }
  // The trailer (CRC-32 and length) is skipped unchecked.
  if (pos) *pos = static_cast<long>(strm->next_in - zbuf) + 8;

out:
  if (inited) inflateEnd(strm);
  kfree(strm);
  if (own_in) kfree(zbuf);
  if (own_out) kfree(out_buf);
  return rc;
}

int gunzip(unsigned char* input, long len, decompress_fill_fn fill, decompress_flush_fn flush,
           unsigned char* output, long* posp, decompress_error_fn error) {
  return __gunzip(input, len, fill, flush, output, 0, posp, error);
}

}  // namespace krevo
