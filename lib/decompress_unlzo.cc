// lzop start-up decompressor: the lzop file format here (big-endian fields), the blocks
// through the LZO library's safe decoder.
#include <krevo/compiler.h>
#include <krevo/decompress/unlzo.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <lzo/lzo1x.h>

namespace krevo {

namespace {

constexpr unsigned char lzop_magic[9] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

constexpr u32 LZO_BLOCK_SIZE = 256u << 10;
constexpr long HEADER_SIZE_MIN = 33;
constexpr long HEADER_SIZE_MAX = 297;  // with the longest file name
constexpr u32 HEADER_HAS_FILTER = 0x00000800;
constexpr u16 VERSION_WITH_LEVEL = 0x0940;
constexpr long BLOCK_HEADER = 12;      // uncompressed length, compressed length, checksum
// One block with its header, and room for reading the file header in two halves.
constexpr long IN_BUF_SIZE = LZO_BLOCK_SIZE + BLOCK_HEADER > 2 * HEADER_SIZE_MAX
                                 ? LZO_BLOCK_SIZE + BLOCK_HEADER
                                 : 2 * HEADER_SIZE_MAX;

inline u32 be32(const unsigned char* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
inline u16 be16(const unsigned char* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// The file header: magic, version, library version, version needed, method, level (from
// version 0x0940), flags (and filter information), mode, modification time (and its
// high half from 0x0940), the file name and the header checksum. Sets *skip to its length.
bool parse_header(const unsigned char* input, long* skip, long in_len) {
  if (in_len < HEADER_SIZE_MIN) return false;
  const unsigned char* parse = input;
  const unsigned char* end = input + in_len;
  for (unsigned char m : lzop_magic)
    if (*parse++ != m) return false;
  u16 version = be16(parse);
  parse += 7;  // version, library version, version needed, method
  if (version >= VERSION_WITH_LEVEL) parse++;
  parse += (be32(parse) & HEADER_HAS_FILTER) ? 8 : 4;
  // Mode, time and the name length must be there.
  if (end - parse < 8 + 1 + 4) return false;
  parse += 8;
  if (version >= VERSION_WITH_LEVEL) parse += 4;
  long name_len = *parse++;
  if (end - parse < name_len + 4) return false;
  parse += name_len + 4;
  *skip = parse - input;
  return true;
}

bool lzo_ready() {
  static bool ready;
  if (!ready) ready = lzo_init() == LZO_E_OK;
  return ready;
}

}  // namespace

int unlzo(unsigned char* input, long in_len, decompress_fill_fn fill, decompress_flush_fn flush,
          unsigned char* output, long* posp, decompress_error_fn error) {
  long skip = 0;
  unsigned char* in_buf = nullptr;
  unsigned char* in_buf_save = nullptr;
  unsigned char* out_buf;
  bool own_in = false, own_out = false;
  int ret = -1;

  if (output) {
    out_buf = output;
  } else if (!flush) {
    error("NULL output pointer and no flush function provided");
    return -1;
  } else {
    out_buf = static_cast<unsigned char*>(kmalloc(LZO_BLOCK_SIZE, GFP_KERNEL));
    if (!out_buf) {
      error("Could not allocate output buffer");
      return -1;
    }
    own_out = true;
  }

  if (input && fill) {
    error("Both input pointer and fill function provided, don't know what to do");
    goto exit;
  } else if (input) {
    in_buf = input;
  } else if (!fill) {
    error("NULL input pointer and missing fill function");
    goto exit;
  } else {
    in_buf = static_cast<unsigned char*>(kmalloc(IN_BUF_SIZE, GFP_KERNEL));
    if (!in_buf) {
      error("Could not allocate input buffer");
      goto exit;
    }
    own_in = true;
  }
  in_buf_save = in_buf;

  if (posp) *posp = 0;
  if (!lzo_ready()) {
    error("Compressed data violation");
    goto exit;
  }

  if (fill) {
    // The header goes to the second half, so that what follows it can move to the start.
    in_buf += HEADER_SIZE_MAX;
    in_len = fill(in_buf, HEADER_SIZE_MAX);
  }
  if (!parse_header(in_buf, &skip, in_len)) {
    error("invalid header");
    goto exit;
  }
  in_buf += skip;
  in_len -= skip;
  if (fill) {
    memmove(in_buf_save, in_buf, in_len);
    in_buf = in_buf_save;
  }
  if (posp) *posp = skip;

  for (;;) {
    // Makes sure n bytes are at in_buf, reading exactly what is missing.
    auto have = [&](long n) {
      if (fill && in_len < n) {
        long got = fill(in_buf + in_len, n - in_len);
        if (got > 0) in_len += got;
      }
      return in_len >= n;
    };

    // Uncompressed length; 0 ends the stream.
    if (!have(4)) {
      error("file corrupted");
      goto exit;
    }
    u32 dst_len = be32(in_buf);
    in_buf += 4;
    in_len -= 4;
    if (dst_len == 0) {
      if (posp) *posp += 4;
      break;
    }
    if (dst_len > LZO_BLOCK_SIZE) {
      error("dest len longer than block size");
      goto exit;
    }

    // Compressed length and the checksum, which is not checked; then the data.
    if (!have(8)) {
      error("file corrupted");
      goto exit;
    }
    u32 src_len = be32(in_buf);
    in_buf += 8;
    in_len -= 8;
    if (src_len == 0 || src_len > dst_len || !have(src_len)) {
      error("file corrupted");
      goto exit;
    }

    if (src_len == dst_len) {
      memcpy(out_buf, in_buf, src_len);  // stored
    } else {
      lzo_uint got = dst_len;
      int r = lzo1x_decompress_safe(in_buf, src_len, out_buf, &got, nullptr);
      if (r != LZO_E_OK || got != dst_len) {
        error("Compressed data violation");
        goto exit;
      }
    }

    if (flush && flush(out_buf, dst_len) != static_cast<long>(dst_len)) goto exit;
    if (output) out_buf += dst_len;
    if (posp) *posp += src_len + BLOCK_HEADER;

    in_buf += src_len;
    in_len -= src_len;
    if (fill) {
      memmove(in_buf_save, in_buf, in_len);
      in_buf = in_buf_save;
    }
  }
  ret = 0;

exit:
  if (own_in) kfree(in_buf_save);
  if (own_out) kfree(out_buf);
  return ret;
}

}  // namespace krevo
