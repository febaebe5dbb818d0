// bzip2 start-up decompressor: bit reader (most significant bit first), canonical
// Huffman tables, move-to-front and run-length decoding, the inverse Burrows-Wheeler
// transform, the final run-length expansion and the block and stream CRCs.
#include <krevo/compiler.h>
#include <krevo/crc_table.h>
#include <krevo/decompress/bunzip2.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/vmalloc.h>

namespace krevo {

namespace {

// Results.
enum : int {
  RETVAL_OK = 0,
  RETVAL_LAST_BLOCK = -1,
  RETVAL_NOT_BZIP_DATA = -2,
  RETVAL_UNEXPECTED_INPUT_EOF = -3,
  RETVAL_UNEXPECTED_OUTPUT_EOF = -4,
  RETVAL_DATA_ERROR = -5,
  RETVAL_OUT_OF_MEMORY = -6,
  RETVAL_OBSOLETE_INPUT = -7,
};

constexpr long BZIP2_IOBUF_SIZE = 4096;
constexpr int MAX_GROUPS = 6;
constexpr int GROUP_SIZE = 50;   // symbols per selector
constexpr int MAX_HUFCODE_BITS = 20;
constexpr int MAX_SYMBOLS = 258;
constexpr int SYMBOL_RUNA = 0, SYMBOL_RUNB = 1;
constexpr int MAX_SELECTORS = 32768;

constexpr u32 BLOCK_MAGIC_HI = 0x314159, BLOCK_MAGIC_LO = 0x265359;
constexpr u32 END_MAGIC_HI = 0x177245, END_MAGIC_LO = 0x385090;
constexpr u32 STREAM_MAGIC = 0x425A6830;  // "BZh0"

constexpr crc_table<u32> crc32_msb_table = make_msb_crc_table<u32>(0x04C11DB7u);

struct group_data {
  int limit[MAX_HUFCODE_BITS + 2];  // indexed by code length (limit[M + 1] is the sentinel)
  int base[MAX_HUFCODE_BITS + 1];
  int permute[MAX_SYMBOLS];
  int min_len, max_len;
};

struct bunzip_data {
  // Output stage, kept between calls so that output can stop at any byte.
  int write_copies, write_pos, write_run_countdown, write_count, write_current;
  bool in_block;
  // Input.
  decompress_fill_fn fill;
  long inbuf_count, inbuf_pos;
  unsigned char* inbuf;
  u32 inbuf_bits;            // the reservoir; its low inbuf_bit_count bits are unread
  unsigned inbuf_bit_count;
  // CRCs.
  u32 header_crc, total_crc, write_crc;
  // The block.
  u32* dbuf;
  unsigned dbuf_size;
  unsigned char selectors[MAX_SELECTORS];
  group_data groups[MAX_GROUPS];
  int io_error;
  int byte_count[256];
  unsigned char sym_to_byte[256], mtf_symbol[256];
};

long nofill(void*, unsigned long) { return -1; }

// The next n bits (n <= 32), most significant first. Running out of input sets io_error;
// from then on every read yields 0.
u32 get_bits(bunzip_data* bd, unsigned n) {
  u64 acc = bd->inbuf_bits;
  unsigned have = bd->inbuf_bit_count;
  while (have < n) {
    if (bd->inbuf_pos >= bd->inbuf_count) {
      if (!bd->io_error) {
        long got = bd->fill(bd->inbuf, BZIP2_IOBUF_SIZE);
        if (got > 0) {
          bd->inbuf_count = got < BZIP2_IOBUF_SIZE ? got : BZIP2_IOBUF_SIZE;
          bd->inbuf_pos = 0;
        } else {
          bd->io_error = RETVAL_UNEXPECTED_INPUT_EOF;
        }
      }
      if (bd->io_error) {
        bd->inbuf_bit_count = 0;
        return 0;
      }
    }
    acc = (acc << 8) | bd->inbuf[bd->inbuf_pos++];
    have += 8;
  }
  have -= n;
  bd->inbuf_bits = static_cast<u32>(acc);  // bits above `have` are kept for giving back
  bd->inbuf_bit_count = have;
  return static_cast<u32>((acc >> have) & ((u64{1} << n) - 1));
}

// The Huffman table of a group from its code lengths (1-20): codes in increasing length,
// and within a length in increasing symbol order.
void build_group(group_data* g, const unsigned char* length, int sym_count) {
  int min_len = 32, max_len = 0;
  for (int i = 0; i < sym_count; i++) {
    if (length[i] > max_len) max_len = length[i];
    if (length[i] < min_len) min_len = length[i];
  }
  int count[MAX_HUFCODE_BITS + 1] = {};
  for (int i = 0; i < sym_count; i++) count[length[i]]++;
  // The symbol list in code order.
  int pp = 0;
  for (int len = min_len; len <= max_len; len++)
    for (int s = 0; s < sym_count; s++)
      if (length[s] == len) g->permute[pp++] = s;
  int code = 0, shorter = 0;
  for (int len = min_len; len <= max_len; len++) {
    g->base[len] = code - shorter;
    code += count[len];
    shorter += count[len];
    if (len < max_len) g->limit[len] = (code << (max_len - len)) - 1;
    else g->limit[len] = code - 1;
    code <<= 1;
  }
  g->limit[max_len + 1] = 0x7FFFFFFF;
  g->min_len = min_len;
  g->max_len = max_len;
}

// Decodes the next block into dbuf: 0, RETVAL_LAST_BLOCK at the end-of-stream marker, or
// an error.
int get_next_block(bunzip_data* bd) {
  u32* dbuf = bd->dbuf;
  unsigned dbuf_size = bd->dbuf_size;

  u32 hi = get_bits(bd, 24), lo = get_bits(bd, 24);
  bd->header_crc = get_bits(bd, 32);
  if (hi == END_MAGIC_HI && lo == END_MAGIC_LO) return RETVAL_LAST_BLOCK;
  if (hi != BLOCK_MAGIC_HI || lo != BLOCK_MAGIC_LO) return RETVAL_NOT_BZIP_DATA;
  if (get_bits(bd, 1)) return RETVAL_OBSOLETE_INPUT;  // randomised blocks are long gone
  u32 orig_ptr = get_bits(bd, 24);
  if (orig_ptr >= dbuf_size) return RETVAL_DATA_ERROR;

  // Which bytes occur: a word naming the 16-byte ranges, then one word per range.
  int sym_total = 0;
  u32 ranges = get_bits(bd, 16);
  for (int i = 0; i < 16; i++) {
    if (!(ranges & (0x8000u >> i))) continue;
    u32 bytes = get_bits(bd, 16);
    for (int j = 0; j < 16; j++)
      if (bytes & (0x8000u >> j)) bd->sym_to_byte[sym_total++] = static_cast<unsigned char>(16 * i + j);
  }
  if (!sym_total) return RETVAL_DATA_ERROR;

  int group_count = static_cast<int>(get_bits(bd, 3));
  if (group_count < 2 || group_count > MAX_GROUPS) return RETVAL_DATA_ERROR;
  int n_selectors = static_cast<int>(get_bits(bd, 15));
  if (!n_selectors) return RETVAL_DATA_ERROR;
  unsigned char mtf_group[MAX_GROUPS];
  for (int i = 0; i < group_count; i++) mtf_group[i] = static_cast<unsigned char>(i);
  for (int i = 0; i < n_selectors; i++) {
    int j = 0;
    while (get_bits(bd, 1))
      if (++j >= group_count) return RETVAL_DATA_ERROR;
    unsigned char g = mtf_group[j];
    for (; j > 0; j--) mtf_group[j] = mtf_group[j - 1];
    mtf_group[0] = g;
    bd->selectors[i] = g;
  }

  // Code lengths of every group, delta-coded.
  int sym_count = sym_total + 2;
  for (int g = 0; g < group_count; g++) {
    unsigned char length[MAX_SYMBOLS];
    int t = static_cast<int>(get_bits(bd, 5)) - 1;
    for (int s = 0; s < sym_count; s++) {
      for (;;) {
        if (t < 0 || t >= MAX_HUFCODE_BITS) return RETVAL_DATA_ERROR;
        u32 k = get_bits(bd, 2);
        if (k < 2) {
          // Only the first bit belonged to this length.
          if (!bd->io_error) bd->inbuf_bit_count++;
          break;
        }
        t += k == 2 ? 1 : -1;
      }
      length[s] = static_cast<unsigned char>(t + 1);
    }
    build_group(&bd->groups[g], length, sym_count);
  }

  // Symbols: runs of the front byte (RUNA and RUNB, bijective base 2), move-to-front
  // positions, and the end of the block.
  for (int i = 0; i < 256; i++) {
    bd->byte_count[i] = 0;
    bd->mtf_symbol[i] = static_cast<unsigned char>(i);
  }
  unsigned dbuf_count = 0;
  unsigned run_pos = 0, run_len = 0;
  int selector = 0, sym_left = 0;
  const group_data* grp = nullptr;
  for (;;) {
    if (sym_left == 0) {
      if (selector >= n_selectors) return RETVAL_DATA_ERROR;
      grp = &bd->groups[bd->selectors[selector++]];
      sym_left = GROUP_SIZE;
    }
    sym_left--;

    // Take max_len bits ahead, from the reservoir when it holds enough.
    int max_len = grp->max_len;
    int j;
    if (bd->inbuf_bit_count >= static_cast<unsigned>(max_len)) {
      bd->inbuf_bit_count -= max_len;
      j = static_cast<int>((bd->inbuf_bits >> bd->inbuf_bit_count) & ((1u << max_len) - 1));
    } else {
      j = static_cast<int>(get_bits(bd, max_len));
    }
    int len = grp->min_len;
    while (j > grp->limit[len]) len++;
    if (len > max_len) return RETVAL_DATA_ERROR;
    if (!bd->io_error) bd->inbuf_bit_count += max_len - len;  // give back the unused bits
    int idx = (j >> (max_len - len)) - grp->base[len];
    if (idx < 0 || idx >= sym_count) return RETVAL_DATA_ERROR;
    int sym = grp->permute[idx];

    if (sym <= SYMBOL_RUNB) {
      if (!run_pos) {
        run_pos = 1;
        run_len = 0;
      }
      run_len += run_pos << sym;  // RUNA adds 2^k, RUNB 2^(k+1)
      run_pos <<= 1;
      if (run_len > dbuf_size) return RETVAL_DATA_ERROR;
      continue;
    }
    if (run_pos) {
      run_pos = 0;
      if (dbuf_count + run_len > dbuf_size) return RETVAL_DATA_ERROR;
      unsigned char uc = bd->sym_to_byte[bd->mtf_symbol[0]];
      bd->byte_count[uc] += run_len;
      for (; run_len; run_len--) dbuf[dbuf_count++] = uc;
    }
    if (sym > sym_total) break;  // end of block

    if (dbuf_count >= dbuf_size) return RETVAL_DATA_ERROR;
    int i = sym - 1;
    unsigned char m = bd->mtf_symbol[i];
    for (; i > 0; i--) bd->mtf_symbol[i] = bd->mtf_symbol[i - 1];
    bd->mtf_symbol[0] = m;
    unsigned char uc = bd->sym_to_byte[m];
    bd->byte_count[uc]++;
    dbuf[dbuf_count++] = uc;
  }

  // Inverse transform: each entry gets, in its upper 24 bits, the index of the entry that
  // follows it in the original order.
  if (orig_ptr >= dbuf_count) return RETVAL_DATA_ERROR;
  int start = 0;
  for (int i = 0; i < 256; i++) {
    int c = bd->byte_count[i];
    bd->byte_count[i] = start;
    start += c;
  }
  for (unsigned i = 0; i < dbuf_count; i++) {
    unsigned uc = dbuf[i] & 0xFF;
    dbuf[bd->byte_count[uc]++] |= i << 8;
  }

  u32 first = dbuf[orig_ptr];
  bd->write_current = static_cast<int>(first & 0xFF);
  bd->write_pos = static_cast<int>(first >> 8);
  bd->write_run_countdown = 5;
  bd->write_count = static_cast<int>(dbuf_count);
  bd->write_crc = 0xFFFFFFFFu;
  return RETVAL_OK;
}

__always_inline void crc_byte(bunzip_data* bd, unsigned char b) {
  bd->write_crc = (bd->write_crc << 8) ^ crc32_msb_table[(bd->write_crc >> 24) ^ b];
}

// Produces up to len bytes of output: the count, or (when nothing was produced) the
// result that ended the stream.
int read_bunzip(bunzip_data* bd, unsigned char* out, int len) {
  int got = 0;
  if (bd->write_count < 0) return bd->write_count;
  for (;;) {
    while (bd->write_copies > 0) {
      if (got == len) return got;
      unsigned char b = static_cast<unsigned char>(bd->write_current);
      out[got++] = b;
      crc_byte(bd, b);
      bd->write_copies--;
    }
    if (bd->write_count == 0) {
      if (bd->in_block) {
        bd->in_block = false;
        bd->write_crc = ~bd->write_crc;
        bd->total_crc = ((bd->total_crc << 1) | (bd->total_crc >> 31)) ^ bd->write_crc;
        if (bd->write_crc != bd->header_crc) {
          // Stop here as at the last block; bunzip2 then reports the mismatch.
          bd->total_crc = bd->header_crc + 1;
          bd->write_count = RETVAL_LAST_BLOCK;
          return got ? got : RETVAL_LAST_BLOCK;
        }
      }
      int r = get_next_block(bd);
      if (r) {
        bd->write_count = r;
        return got ? got : r;
      }
      bd->in_block = true;
      continue;
    }
    // One entry of the block: a byte, or after four equal bytes a repeat count.
    const u32* dbuf = bd->dbuf;
    int pos = bd->write_pos, current = bd->write_current, countdown = bd->write_run_countdown;
    int left = bd->write_count;
    while (left && got < len) {
      int previous = current;
      u32 entry = dbuf[pos];
      current = static_cast<int>(entry & 0xFF);
      pos = static_cast<int>(entry >> 8);
      left--;
      if (--countdown) {
        if (current != previous) countdown = 4;
        out[got++] = static_cast<unsigned char>(current);
        crc_byte(bd, static_cast<unsigned char>(current));
      } else {
        bd->write_copies = current;
        current = previous;
        countdown = 5;
        break;
      }
    }
    bd->write_pos = pos;
    bd->write_current = current;
    bd->write_run_countdown = countdown;
    bd->write_count = left;
    if (got == len && !bd->write_copies) return got;
  }
}

}  // namespace

int bunzip2(unsigned char* inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
            unsigned char* outbuf, long* pos, decompress_error_fn error) {
  bool own_out = false, own_in = false;
  bunzip_data* bd = nullptr;
  int i;

  if (flush) {
    outbuf = static_cast<unsigned char*>(kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL));
    if (!outbuf) {
      error("Could not allocate output buffer");
      return RETVAL_OUT_OF_MEMORY;
    }
    own_out = true;
  }
  if (!inbuf) {
    inbuf = static_cast<unsigned char*>(kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL));
    if (!inbuf) {
      error("Could not allocate input buffer");
      i = RETVAL_OUT_OF_MEMORY;
      goto exit;
    }
    own_in = true;
    len = 0;
  }

  bd = static_cast<bunzip_data*>(kzalloc(sizeof(*bd), GFP_KERNEL));
  if (!bd) {
    i = RETVAL_OUT_OF_MEMORY;
    goto exit;
  }
  bd->inbuf = inbuf;
  bd->inbuf_count = len > 0 ? len : 0;
  bd->fill = fill ? fill : nofill;

  // Stream header: "BZh" and the block size digit 1-9 (hundreds of kilobytes).
  {
    u32 digit = get_bits(bd, 32) - STREAM_MAGIC;
    if (digit < 1 || digit > 9) {
      i = RETVAL_NOT_BZIP_DATA;
      goto exit;
    }
    bd->dbuf_size = 100000 * digit;
    bd->dbuf = static_cast<u32*>(vmalloc(bd->dbuf_size * sizeof(u32)));
    if (!bd->dbuf) {
      i = RETVAL_OUT_OF_MEMORY;
      goto exit;
    }
  }

  for (;;) {
    i = read_bunzip(bd, outbuf, BZIP2_IOBUF_SIZE);
    if (i <= 0) break;
    if (!flush) {
      outbuf += i;
    } else if (flush(outbuf, i) != i) {
      i = RETVAL_UNEXPECTED_OUTPUT_EOF;
      break;
    }
  }

  if (i == RETVAL_LAST_BLOCK) {
    if (bd->header_crc != bd->total_crc) error("Data integrity error when decompressing.");
    else i = RETVAL_OK;
  } else if (i == RETVAL_UNEXPECTED_OUTPUT_EOF) {
    error("Compressed file ends unexpectedly");
  }

exit:
  if (bd) {
    vfree(bd->dbuf);
    if (pos) *pos = bd->inbuf_pos;
    kfree(bd);
  }
  if (own_out) kfree(outbuf);
  if (own_in) kfree(inbuf);
  return i;
}

}  // namespace krevo
