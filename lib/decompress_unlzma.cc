// LZMA start-up decompressor for the classic container: a 13-byte header (properties,
// dictionary size, uncompressed size) and the raw LZMA data: range decoder, adaptive bit
// probabilities, literal, match and repeat coding and the 12-state machine.
#include <krevo/compiler.h>
#include <krevo/decompress/unlzma.h>
#include <krevo/slab.h>
#include <krevo/vmalloc.h>

namespace krevo {

namespace {

constexpr long LZMA_IOBUF_SIZE = 0x10000;

// Range coder.
constexpr u32 RC_TOP = 1u << 24;
constexpr unsigned RC_MODEL_TOTAL_BITS = 11;
constexpr unsigned RC_MOVE_BITS = 5;
constexpr u16 PROB_INIT = 1u << (RC_MODEL_TOTAL_BITS - 1);

// Model layout (entry offsets into the probability array).
constexpr int NUM_POS_BITS_MAX = 4;
constexpr int NUM_STATES = 12;
constexpr int NUM_LIT_STATES = 7;
constexpr int LEN_NUM_LOW_BITS = 3, LEN_NUM_MID_BITS = 3, LEN_NUM_HIGH_BITS = 8;
constexpr int LEN_NUM_LOW_SYMBOLS = 1 << LEN_NUM_LOW_BITS;
constexpr int LEN_NUM_MID_SYMBOLS = 1 << LEN_NUM_MID_BITS;
constexpr int LEN_CHOICE = 0, LEN_CHOICE_2 = 1, LEN_LOW = 2;
constexpr int LEN_MID = LEN_LOW + (LEN_NUM_LOW_SYMBOLS << NUM_POS_BITS_MAX);
constexpr int LEN_HIGH = LEN_MID + (LEN_NUM_MID_SYMBOLS << NUM_POS_BITS_MAX);
constexpr int NUM_LEN_PROBS = LEN_HIGH + (1 << LEN_NUM_HIGH_BITS);
constexpr int MATCH_MIN_LEN = 2;
constexpr int NUM_LEN_TO_POS_STATES = 4;
constexpr int NUM_POS_SLOT_BITS = 6;
constexpr int START_POS_MODEL_INDEX = 4, END_POS_MODEL_INDEX = 14;
constexpr int NUM_FULL_DISTANCES = 1 << (END_POS_MODEL_INDEX >> 1);
constexpr int NUM_ALIGN_BITS = 4;

constexpr int IS_MATCH = 0;
constexpr int IS_REP = IS_MATCH + (NUM_STATES << NUM_POS_BITS_MAX);
constexpr int IS_REP_G0 = IS_REP + NUM_STATES;
constexpr int IS_REP_G1 = IS_REP_G0 + NUM_STATES;
constexpr int IS_REP_G2 = IS_REP_G1 + NUM_STATES;
constexpr int IS_REP_0_LONG = IS_REP_G2 + NUM_STATES;
constexpr int POS_SLOT = IS_REP_0_LONG + (NUM_STATES << NUM_POS_BITS_MAX);
constexpr int SPEC_POS = POS_SLOT + (NUM_LEN_TO_POS_STATES << NUM_POS_SLOT_BITS);
constexpr int ALIGN = SPEC_POS + NUM_FULL_DISTANCES - END_POS_MODEL_INDEX;
constexpr int LEN_CODER = ALIGN + (1 << NUM_ALIGN_BITS);
constexpr int REP_LEN_CODER = LEN_CODER + NUM_LEN_PROBS;
constexpr int LITERAL = REP_LEN_CODER + NUM_LEN_PROBS;
constexpr int LITERAL_CODER_SIZE = 0x300;
static_assert(IS_REP == 192 && IS_REP_G0 == 204 && IS_REP_G1 == 216 && IS_REP_G2 == 228 &&
              IS_REP_0_LONG == 240 && POS_SLOT == 432 && SPEC_POS == 688 && ALIGN == 802 &&
              LEN_CODER == 818 && REP_LEN_CODER == 1332 && LITERAL == 1846 && LEN_MID == 130 &&
              LEN_HIGH == 258);

struct lzma_header {
  u8 pos;
  u32 dict_size;
  u64 dst_size;
};

long nofill(void*, unsigned long) { return -1; }

struct rc {
  unsigned char* buffer;
  unsigned char* ptr;
  unsigned char* buffer_end;
  decompress_fill_fn fill;
  decompress_error_fn error;
  u32 code, range;
  bool eof;  // a refill failed: the buffer is empty for good

  // Refills the input buffer.
  __attribute__((noinline)) void read() {
    long n = fill(buffer, LZMA_IOBUF_SIZE);
    if (n <= 0) {
      error("unexpected EOF");
      n = 0;
      eof = true;
    } else if (n > LZMA_IOBUF_SIZE) {
      n = LZMA_IOBUF_SIZE;
    }
    ptr = buffer;
    buffer_end = buffer + n;
  }

  // The next input byte; 0 once the input has run out.
  __always_inline u8 next_byte() {
    if (unlikely(ptr >= buffer_end)) {
      if (!eof) read();
      if (ptr >= buffer_end) return 0;
    }
    return *ptr++;
  }

  // The final normalisation: takes the byte it would shift in when the input holds one
  // (refilling once), without reporting its absence.
  void finish() {
    if (range >= RC_TOP) return;
    if (ptr >= buffer_end && !eof) {
      long n = fill(buffer, LZMA_IOBUF_SIZE);
      if (n <= 0) {
        eof = true;
        return;
      }
      ptr = buffer;
      buffer_end = buffer + (n > LZMA_IOBUF_SIZE ? LZMA_IOBUF_SIZE : n);
    }
    if (ptr < buffer_end) {
      range <<= 8;
      code = (code << 8) | *ptr++;
    }
  }

  void init() {
    range = 0xFFFFFFFFu;
    code = 0;
    for (int i = 0; i < 5; i++) code = (code << 8) | next_byte();
  }

  __always_inline void normalize() {
    if (range < RC_TOP) {
      range <<= 8;
      code = (code << 8) | next_byte();
    }
  }

  __always_inline int get_bit(u16* p) {
    normalize();
    u32 bound = (range >> RC_MODEL_TOTAL_BITS) * *p;
    if (code < bound) {
      range = bound;
      *p = static_cast<u16>(*p + (((1u << RC_MODEL_TOTAL_BITS) - *p) >> RC_MOVE_BITS));
      return 0;
    }
    range -= bound;
    code -= bound;
    *p = static_cast<u16>(*p - (*p >> RC_MOVE_BITS));
    return 1;
  }

  __always_inline int direct_bit() {
    normalize();
    range >>= 1;
    if (code >= range) {
      code -= range;
      return 1;
    }
    return 0;
  }

  // A bit tree of num_bits levels: the symbol, 0 to 2^num_bits - 1.
  __always_inline u32 bit_tree(u16* p, int num_bits) {
    u32 m = 1;
    for (int i = 0; i < num_bits; i++) m = (m << 1) + get_bit(p + m);
    return m - (1u << num_bits);
  }

  // A bit tree read least significant bit first.
  __always_inline u32 reverse_bit_tree(u16* p, int num_bits) {
    u32 m = 1, sym = 0;
    for (int i = 0; i < num_bits; i++) {
      int bit = get_bit(p + m);
      m = (m << 1) + bit;
      sym |= static_cast<u32>(bit) << i;
    }
    return sym;
  }
};

// The output window: the caller's buffer (holding the whole output) or a ring of the
// dictionary size handed to flush (or dropped, when there is no flush) each time it fills.
struct writer {
  unsigned char* buffer;
  u32 buffer_pos;
  u32 dict_size;
  u64 global_pos;  // bytes before the buffer's start
  bool ring;
  decompress_flush_fn flush;
  const lzma_header* header;
  bool failed;

  u64 pos() const { return global_pos + buffer_pos; }

  // The byte dist (1-based) back from the current position; dist never exceeds the
  // bytes produced nor the dictionary.
  __always_inline u8 peek(u32 dist) const {
    if (!ring) return buffer[buffer_pos - dist];
    u32 p = buffer_pos >= dist ? buffer_pos - dist : buffer_pos + dict_size - dist;
    return buffer[p];
  }

  __always_inline void write(u8 b) {
    buffer[buffer_pos++] = b;
    if (ring && buffer_pos == dict_size) {
      if (flush && flush(buffer, dict_size) != static_cast<long>(dict_size)) failed = true;
      global_pos += dict_size;
      buffer_pos = 0;
    }
  }
};

struct decoder_state {
  int state;
  u32 rep0, rep1, rep2, rep3;
  u8 previous_byte;
};

// The length of a match or repeat: 0 to 271 (the length minus 2).
__always_inline u32 decode_len(rc* r, u16* p, int pos_state) {
  if (!r->get_bit(p + LEN_CHOICE)) return r->bit_tree(p + LEN_LOW + (pos_state << LEN_NUM_LOW_BITS), LEN_NUM_LOW_BITS);
  if (!r->get_bit(p + LEN_CHOICE_2))
    return LEN_NUM_LOW_SYMBOLS + r->bit_tree(p + LEN_MID + (pos_state << LEN_NUM_MID_BITS), LEN_NUM_MID_BITS);
  return LEN_NUM_LOW_SYMBOLS + LEN_NUM_MID_SYMBOLS + r->bit_tree(p + LEN_HIGH, LEN_NUM_HIGH_BITS);
}

}  // namespace

int unlzma(unsigned char* buf, long in_len, decompress_fill_fn fill, decompress_flush_fn flush,
           unsigned char* output, long* posp, decompress_error_fn error) {
  lzma_header header{};
  rc r{};
  writer wr{};
  decoder_state cst{};
  u16* p = nullptr;
  int lc, pb, lp;
  u32 pos_state_mask, literal_pos_mask;
  int ret = -1;
  bool own_in = false, own_out = false;

  r.fill = fill ? fill : nofill;
  r.error = error;
  if (buf) {
    r.buffer = buf;
    in_len = in_len > 0 ? in_len : 0;
  } else {
    r.buffer = static_cast<unsigned char*>(kmalloc(LZMA_IOBUF_SIZE, GFP_KERNEL));
    if (!r.buffer) {
      error("Could not allocate input buffer");
      return -1;
    }
    own_in = true;
    in_len = 0;
  }
  r.ptr = r.buffer;
  r.buffer_end = r.buffer + in_len;

  {
    u8 h[13];
    for (u8& b : h) {
      if (r.ptr >= r.buffer_end && !r.eof) r.read();
      if (r.ptr >= r.buffer_end) goto exit;
      b = *r.ptr++;
    }
    header.pos = h[0];
    header.dict_size = h[1] | static_cast<u32>(h[2]) << 8 | static_cast<u32>(h[3]) << 16 | static_cast<u32>(h[4]) << 24;
    header.dst_size = 0;
    for (int i = 0; i < 8; i++) header.dst_size |= static_cast<u64>(h[5 + i]) << (8 * i);
  }
  if (header.pos >= 9 * 5 * 5) {
    error("bad header");
    goto exit;
  }
  lc = header.pos % 9;
  lp = (header.pos / 9) % 5;
  pb = header.pos / 45;
  pos_state_mask = (1u << pb) - 1;
  literal_pos_mask = (1u << lp) - 1;
  if (header.dict_size == 0) header.dict_size = 1;

  wr.header = &header;
  wr.flush = flush;
  wr.dict_size = header.dict_size;
  if (output) {
    wr.buffer = output;
    wr.ring = flush != nullptr;
  } else {
    u64 size = header.dict_size < header.dst_size ? header.dict_size : header.dst_size;
    wr.buffer = size ? static_cast<unsigned char*>(vmalloc(static_cast<unsigned long>(size))) : nullptr;
    if (!wr.buffer && size) goto exit;
    own_out = true;
    wr.ring = true;  // also without flush: the output is then only checked
  }

  {
    u32 num_probs = LITERAL + (static_cast<u32>(LITERAL_CODER_SIZE) << (lc + lp));
    p = static_cast<u16*>(vmalloc(num_probs * sizeof(u16)));
    if (!p) goto exit;
    for (u32 i = 0; i < num_probs; i++) p[i] = PROB_INIT;
  }
  r.init();

  cst.rep0 = cst.rep1 = cst.rep2 = cst.rep3 = 1;
  ret = 0;
  while (wr.pos() < header.dst_size) {
    u64 out_pos = wr.pos();
    int pos_state = static_cast<int>(out_pos & pos_state_mask);
    if (!r.get_bit(p + IS_MATCH + (cst.state << NUM_POS_BITS_MAX) + pos_state)) {
      // A literal.
      u16* prob = p + LITERAL +
                  LITERAL_CODER_SIZE * static_cast<int>(((out_pos & literal_pos_mask) << lc) +
                                                        (cst.previous_byte >> (8 - lc)));
      u32 sym = 1;
      if (cst.state >= NUM_LIT_STATES) {
        // After a match: follow the byte at the last distance while the bits agree.
        u32 match_byte = wr.peek(cst.rep0);
        do {
          u32 match_bit = (match_byte >> 7) & 1;
          match_byte <<= 1;
          int bit = r.get_bit(prob + 0x100 + (match_bit << 8) + sym);
          sym = (sym << 1) | bit;
          if (match_bit != static_cast<u32>(bit)) break;
        } while (sym < 0x100);
      }
      while (sym < 0x100) sym = (sym << 1) | r.get_bit(prob + sym);
      cst.previous_byte = static_cast<u8>(sym);
      wr.write(cst.previous_byte);
      cst.state = cst.state < 4 ? 0 : cst.state < 10 ? cst.state - 3 : cst.state - 6;
    } else {
      u32 len;
      if (!r.get_bit(p + IS_REP + cst.state)) {
        // A new match.
        cst.rep3 = cst.rep2;
        cst.rep2 = cst.rep1;
        cst.rep1 = cst.rep0;
        len = decode_len(&r, p + LEN_CODER, pos_state);
        cst.state = cst.state < NUM_LIT_STATES ? 7 : 10;
        int len_state = len < NUM_LEN_TO_POS_STATES - 1 ? static_cast<int>(len) : NUM_LEN_TO_POS_STATES - 1;
        u32 pos_slot = r.bit_tree(p + POS_SLOT + (len_state << NUM_POS_SLOT_BITS), NUM_POS_SLOT_BITS);
        u32 dist;
        if (pos_slot < START_POS_MODEL_INDEX) {
          dist = pos_slot;
        } else {
          int num_direct = static_cast<int>(pos_slot >> 1) - 1;
          dist = (2 | (pos_slot & 1)) << num_direct;
          if (pos_slot < END_POS_MODEL_INDEX) {
            dist += r.reverse_bit_tree(p + SPEC_POS + dist - pos_slot - 1, num_direct);
          } else {
            u32 direct = 0;
            for (int i = 0; i < num_direct - NUM_ALIGN_BITS; i++) direct = (direct << 1) | r.direct_bit();
            dist += direct << NUM_ALIGN_BITS;
            dist += r.reverse_bit_tree(p + ALIGN, NUM_ALIGN_BITS);
          }
        }
        if (dist == 0xFFFFFFFFu) break;  // the end marker
        cst.rep0 = dist + 1;
      } else if (!r.get_bit(p + IS_REP_G0 + cst.state)) {
        if (!r.get_bit(p + IS_REP_0_LONG + (cst.state << NUM_POS_BITS_MAX) + pos_state)) {
          // One byte at the last distance.
          cst.state = cst.state < NUM_LIT_STATES ? 9 : 11;
          if (cst.rep0 > out_pos) {
            error("LZMA data is corrupt");
            ret = -1;
            break;
          }
          cst.previous_byte = wr.peek(cst.rep0);
          wr.write(cst.previous_byte);
          goto step_done;
        }
        len = decode_len(&r, p + REP_LEN_CODER, pos_state);
        cst.state = cst.state < NUM_LIT_STATES ? 8 : 11;
      } else {
        u32 dist;
        if (!r.get_bit(p + IS_REP_G1 + cst.state)) {
          dist = cst.rep1;
        } else {
          if (!r.get_bit(p + IS_REP_G2 + cst.state)) {
            dist = cst.rep2;
          } else {
            dist = cst.rep3;
            cst.rep3 = cst.rep2;
          }
          cst.rep2 = cst.rep1;
        }
        cst.rep1 = cst.rep0;
        cst.rep0 = dist;
        len = decode_len(&r, p + REP_LEN_CODER, pos_state);
        cst.state = cst.state < NUM_LIT_STATES ? 8 : 11;
      }
      // The distance may reach back neither past the dictionary nor past the start.
      if (cst.rep0 > header.dict_size || cst.rep0 > out_pos) {
        error("LZMA data is corrupt");
        ret = -1;
        break;
      }
      len += MATCH_MIN_LEN;
      do {
        cst.previous_byte = wr.peek(cst.rep0);
        wr.write(cst.previous_byte);
      } while (--len && wr.pos() < header.dst_size && !wr.failed);
    }
  step_done:
    if (wr.failed) {
      error("LZMA data is corrupt");
      ret = -1;
      break;
    }
    if (r.eof && r.ptr >= r.buffer_end) {
      ret = -1;
      break;
    }
  }
  if (r.eof) ret = -1;  // a byte the output needed was missing (read reported it)
  // Otherwise the output is complete (the declared size is out, or the end marker was
  // read): the coder's last normalisation byte belongs to the stream and is consumed when
  // it is there, but nothing is decoded with it, so a stream cut just before it is whole.
  if (ret == 0) r.finish();

  if (posp) *posp = r.ptr - r.buffer;
  if (ret == 0 && flush && wr.buffer_pos && flush(wr.buffer, wr.buffer_pos) != static_cast<long>(wr.buffer_pos))
    ret = -1;

exit:
  vfree(p);
  if (own_out) vfree(wr.buffer);
  if (own_in) kfree(r.buffer);
  return ret;
}

}  // namespace krevo
