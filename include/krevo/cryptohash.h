// Block functions of message digests. Each processes one block into a caller-held
// state; padding, length encoding and finalisation are the callers' business.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr unsigned SHA_DIGEST_WORDS = 5;
constexpr unsigned SHA_MESSAGE_BYTES = 64;
constexpr unsigned SHA_WORKSPACE_WORDS = 16;
constexpr unsigned MD5_DIGEST_WORDS = 4;
constexpr unsigned MD5_MESSAGE_BYTES = 64;

// Sets the SHA-1 initial values.
void sha_init(u32* digest);
// One SHA-1 compression step over a 64-byte block read big-endian (it may be unaligned).
// The workspace of SHA_WORKSPACE_WORDS words is left holding schedule words derived
// from the block: clearing it is the caller's business.
void sha_transform(u32* digest, const char* data, u32* workspace);

// One MD5 compression step; the block is 16 words in the machine's (little-endian) order.
void md5_transform(u32* hash, const u32* in);

// The shortened MD4 of directory-name hashing: updates the four-word state with an
// eight-word block and returns the new second word.
u32 half_md4_transform(u32 buf[4], const u32 in[8]);

}  // namespace krevo
