// The object-identifier registry. The encoded bodies, their offsets and the search table
// (sorted by hash, then length, then bytes from the last one backwards) are computed at
// compile time from the dotted forms.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/oid_registry.h>

namespace krevo {

namespace {

constexpr const char* oid_text[OID__NR] = {
    "1.2.840.10030.4.3", "1.2.840.10040.4.1", "1.2.840.10045.4.1", "1.2.840.10045.2.1",
    "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2", "1.2.840.113549.1.1.3", "1.2.840.113549.1.1.4",
    "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13",
    "1.2.840.113549.1.1.14", "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.9.1",
    "1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.5", "1.2.840.113549.1.9.15",
    "1.2.840.113549.1.9.16.2.11", "1.2.840.113549.2.2", "1.2.840.113549.2.4", "1.2.840.113549.2.5",
    "1.3.6.1.4.1.311.2.1.4", "1.3.6.1.4.1.311.2.1.11", "1.3.6.1.4.1.311.2.1.12",
    "1.3.6.1.4.1.311.2.1.15", "1.3.6.1.4.1.311.2.1.21", "1.3.6.1.4.1.311.16.4",
    "1.3.6.1.5.5.7.1.1", "1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2",
    "2.16.840.1.101.3.4.2.3", "2.16.840.1.101.3.4.2.4", "2.5.4.3", "2.5.4.4", "2.5.4.6", "2.5.4.7",
    "2.5.4.8", "2.5.4.10", "2.5.4.11", "2.5.4.12", "2.5.4.13", "2.5.4.41", "2.5.4.42", "2.5.4.43",
    "2.5.4.44", "2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.18", "2.5.29.19", "2.5.29.31",
    "2.5.29.32", "2.5.29.35", "2.5.29.37",
};

constexpr size_t MAX_DATA = 512;

struct SearchEntry {
  u8 hash;
  u8 oid;
};

// The one-byte hash of an encoded body.
constexpr u8 oid_hash(const u8* octets, size_t len) {
  unsigned hash = static_cast<unsigned>(len - 1);
  for (size_t i = 0; i < len; i++) hash += octets[i] * 33u;
  hash = (hash >> 24) ^ (hash >> 16) ^ (hash >> 8) ^ hash;
  return static_cast<u8>(hash & 0xff);
}

struct Registry {
  u8 data[MAX_DATA]{};
  u16 index[OID__NR + 1]{};
  SearchEntry search[OID__NR]{};

  // Encodes one dotted form at data + pos: the first byte 40 * a + b, then each further
  // component in base 128, most significant group first, with the continuation bit.
  constexpr size_t encode(const char* s, size_t pos) {
    unsigned long comps[16]{};
    unsigned n = 0;
    for (;;) {
      unsigned long v = 0;
      while (*s >= '0' && *s <= '9') v = v * 10 + static_cast<unsigned long>(*s++ - '0');
      comps[n++] = v;
      if (*s != '.') break;
      s++;
    }
    data[pos++] = static_cast<u8>(comps[0] * 40 + comps[1]);
    for (unsigned i = 2; i < n; i++) {
      u8 groups[8]{};
      unsigned g = 0;
      unsigned long v = comps[i];
      do {
        groups[g++] = static_cast<u8>(v & 0x7f);
        v >>= 7;
      } while (v);
      while (g--) data[pos++] = static_cast<u8>(groups[g] | (g ? 0x80 : 0));
    }
    return pos;
  }

  // Search-table order: hash, then length, then bytes from the last one backwards.
  constexpr int compare(u8 oa, u8 ob) const {
    if (search_hash(oa) != search_hash(ob)) return search_hash(oa) < search_hash(ob) ? -1 : 1;
    size_t la = index[oa + 1] - index[oa], lb = index[ob + 1] - index[ob];
    if (la != lb) return la < lb ? -1 : 1;
    while (la > 0) {
      --la;
      u8 a = data[index[oa] + la], b = data[index[ob] + la];
      if (a != b) return a < b ? -1 : 1;
    }
    return 0;
  }
  constexpr u8 search_hash(u8 oid) const { return oid_hash(data + index[oid], index[oid + 1] - index[oid]); }

  constexpr Registry() {
    size_t pos = 0;
    for (unsigned i = 0; i < OID__NR; i++) {
      index[i] = static_cast<u16>(pos);
      pos = encode(oid_text[i], pos);
    }
    index[OID__NR] = static_cast<u16>(pos);
    for (unsigned i = 0; i < OID__NR; i++) search[i] = {search_hash(static_cast<u8>(i)), static_cast<u8>(i)};
    for (unsigned i = 1; i < OID__NR; i++)  // insertion sort
      for (unsigned j = i; j > 0 && compare(search[j - 1].oid, search[j].oid) > 0; j--) {
        SearchEntry t = search[j];
        search[j] = search[j - 1];
        search[j - 1] = t;
      }
  }
};

constexpr Registry registry;
static_assert(registry.index[OID__NR] < MAX_DATA);

}  // namespace

OID look_up_OID(const void* data, size_t datasize) {
  const u8* octets = static_cast<const u8*>(data);
  if (!datasize) return OID__NR;
  u8 hash = oid_hash(octets, datasize);
  size_t i = 0, k = OID__NR;
  while (i < k) {
    size_t j = (i + k) / 2;
    const SearchEntry& e = registry.search[j];
    if (e.hash != hash) {
      if (e.hash > hash) k = j; else i = j + 1;
      continue;
    }
    size_t len = registry.index[e.oid + 1] - registry.index[e.oid];
    if (len != datasize) {
      if (len > datasize) k = j; else i = j + 1;
      continue;
    }
    // Identifiers differ mostly at their ends: compare from the last byte.
    int cmp = 0;
    while (len > 0 && !cmp) {
      --len;
      u8 a = registry.data[registry.index[e.oid] + len], b = octets[len];
      cmp = a < b ? -1 : a > b ? 1 : 0;
    }
    if (!cmp) return static_cast<OID>(e.oid);
    if (cmp > 0) k = j; else i = j + 1;
  }
  return OID__NR;
}

int sprint_oid(const void* data, size_t datasize, char* buffer, size_t bufsize) {
  const u8* v = static_cast<const u8*>(data);
  const u8* end = v + datasize;
  if (v >= end) return -EBADMSG;
  u8 n = *v++;
  int count = snprintf(buffer, bufsize, "%u.%u", n / 40u, n % 40u);
  if (static_cast<size_t>(count) >= bufsize) return -ENOBUFS;
  int ret = count;
  buffer += count;
  bufsize -= static_cast<size_t>(count);
  while (v < end) {
    unsigned long num;
    n = *v++;
    if (!(n & 0x80)) {
      num = n;
    } else {
      num = n & 0x7f;
      do {
        if (v >= end) return -EBADMSG;  // the component is cut short
        n = *v++;
        num = (num << 7) | (n & 0x7f);
      } while (n & 0x80);
    }
    count = snprintf(buffer, bufsize, ".%lu", num);
    if (static_cast<size_t>(count) >= bufsize) return -ENOBUFS;
    ret += count;
    buffer += count;
    bufsize -= static_cast<size_t>(count);
  }
  return ret;
}

int sprint_OID(OID oid, char* buffer, size_t bufsize) {
  BUG_ON(oid >= OID__NR);
  int ret = sprint_oid(registry.data + registry.index[oid], registry.index[oid + 1] - registry.index[oid],
                       buffer, bufsize);
  BUG_ON(ret == -EBADMSG);
  return ret;
}

}  // namespace krevo
