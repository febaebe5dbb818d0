// LZ4 start-up decompressor: the legacy LZ4 frame (magic, then chunks of a little-endian
// 32-bit compressed size and the data, each up to 8 MB decompressed), the chunks through
// the LZ4 library's safe decoder.
#include <krevo/compiler.h>
#include <krevo/decompress/unlz4.h>
#include <krevo/vmalloc.h>
#include <lz4.h>

namespace krevo {

namespace {

constexpr u32 ARCHIVE_MAGICNUMBER = 0x184C2102;
constexpr long UNCOMP_CHUNK_SIZE = 8u << 20;
// The worst-case compressed size of a chunk.
constexpr long COMP_CHUNK_MAX = UNCOMP_CHUNK_SIZE + UNCOMP_CHUNK_SIZE / 255 + 16;
static_assert(COMP_CHUNK_MAX == 0x808090);

inline u32 le32(const unsigned char* p) {
  return p[0] | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[3]) << 24;
}

}  // namespace

int unlz4(unsigned char* input, long in_len, decompress_fill_fn fill, decompress_flush_fn flush,
          unsigned char* output, long* posp, decompress_error_fn error) {
  int ret = -1;
  unsigned char* inp = nullptr;
  unsigned char* inp_start = nullptr;
  unsigned char* outp;
  bool own_in = false, own_out = false;
  long size = in_len;

  if (output) {
    outp = output;
  } else if (!flush) {
    error("NULL output pointer and no flush function provided");
    return -1;
  } else {
    outp = static_cast<unsigned char*>(vmalloc(UNCOMP_CHUNK_SIZE));
    if (!outp) {
      error("Could not allocate output buffer");
      return -1;
    }
    own_out = true;
  }

  if (input && fill) {
    error("Both input pointer and fill function provided,");
    goto exit;
  } else if (input) {
    inp = input;
  } else if (!fill) {
    error("NULL input pointer and missing fill function");
    goto exit;
  } else {
    inp = static_cast<unsigned char*>(vmalloc(COMP_CHUNK_MAX));
    if (!inp) {
      error("Could not allocate input buffer");
      goto exit;
    }
    own_in = true;
  }
  inp_start = inp;

  if (posp) *posp = 0;
  if (fill) {
    size = fill(inp, 4);
    if (size < 4) {
      error("data corrupted");
      goto exit;
    }
  }
  if (size < 4 || le32(inp) != ARCHIVE_MAGICNUMBER) {
    error("invalid header");
    goto exit;
  }
  if (!fill) {
    inp += 4;
    size -= 4;
  }
  if (posp) *posp += 4;

  for (;;) {
    if (fill) {
      size = fill(inp, 4);
      if (size == 0) break;
      if (size < 4) {
        error("data corrupted");
        goto exit;
      }
    } else if (size == 0) {
      break;  // the input is used up exactly
    } else if (size < 4) {
      error("data corrupted");
      goto exit;
    }
    u32 chunksize = le32(inp);
    if (chunksize == ARCHIVE_MAGICNUMBER) {
      // The next frame.
      if (!fill) {
        inp += 4;
        size -= 4;
      }
      if (posp) *posp += 4;
      continue;
    }
    if (posp) *posp += 4;

    if (!fill) {
      inp += 4;
      size -= 4;
      if (chunksize > static_cast<unsigned long>(size)) {
        error("data corrupted");
        goto exit;
      }
    } else {
      if (chunksize > static_cast<unsigned long>(COMP_CHUNK_MAX)) {
        error("chunk length is longer than allocated");
        goto exit;
      }
      size = fill(inp, chunksize);
      if (size < static_cast<long>(chunksize)) {
        error("data corrupted");
        goto exit;
      }
    }

    int dest_len = LZ4_decompress_safe(reinterpret_cast<const char*>(inp), reinterpret_cast<char*>(outp),
                                       static_cast<int>(chunksize), static_cast<int>(UNCOMP_CHUNK_SIZE));
    if (dest_len < 0) {
      error("Decoding failed");
      goto exit;
    }
    if (flush && flush(outp, dest_len) != dest_len) goto exit;
    if (output) outp += dest_len;
    if (posp) *posp += chunksize;

    if (!fill) {
      size -= chunksize;
      if (size == 0) break;
      inp += chunksize;
    }
  }
  ret = 0;

exit:
  if (own_in) vfree(inp_start);
  if (own_out) vfree(outp);
  return ret;
}

}  // namespace krevo
