// The character-class table.
#include <krevo/ctype.h>

namespace krevo {

namespace {

constexpr u8 classify(unsigned c) {
  u8 m = 0;
  if (c < 32 || c == 127) m |= _C;
  if ((c >= 9 && c <= 13) || c == 32 || c == 160) m |= _S;
  if (c == 32 || c == 160) m |= _SP;
  if ((c >= 'A' && c <= 'Z') || (c >= 192 && c <= 222 && c != 215)) m |= _U;
  if ((c >= 'a' && c <= 'z') || (c >= 223 && c != 247)) m |= _L;
  if (c >= '0' && c <= '9') m |= _D;
  if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) m |= _X;
  // Punctuation: the printable ASCII symbols, and 161-191, 215 and 247 of Latin-1.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126) || (c >= 161 && c <= 191) || c == 215 || c == 247)
    m |= _P;
  return m;
}

struct Table {
  u8 v[256];
  constexpr Table() : v{} {
    for (unsigned c = 0; c < 256; c++) v[c] = classify(c);
  }
};
constexpr Table table;

static_assert(table.v[' '] == (_S | _SP) && table.v[160] == (_S | _SP));
static_assert(table.v['\t'] == (_C | _S) && table.v[0] == _C && table.v[127] == _C);
static_assert(table.v['a'] == (_L | _X) && table.v['G'] == _U && table.v[215] == _P);

}  // namespace

const u8 _ctype[256] = {
#define R(i) table.v[i], table.v[i + 1], table.v[i + 2], table.v[i + 3], \
             table.v[i + 4], table.v[i + 5], table.v[i + 6], table.v[i + 7]
  R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),
  R(64),  R(72),  R(80),  R(88),  R(96),  R(104), R(112), R(120),
  R(128), R(136), R(144), R(152), R(160), R(168), R(176), R(184),
  R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248),
#undef R
};

}  // namespace krevo
