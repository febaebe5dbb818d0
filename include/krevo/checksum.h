// The Internet checksum primitives: 32-bit ones'-complement partial sums (additions with
// end-around carry). Folding a partial sum to 16 bits gives the ones'-complement sum of
// the data read as 16-bit little-endian words from its first byte; folding and
// complementing are the callers' business.
#pragma once
#include <krevo/types.h>

namespace krevo {

using __wsum = u32;

__wsum csum_partial(const void* buffer, int len, __wsum sum);

// Copies len bytes and returns their partial sum added to sum (memory that cannot fault).
__wsum csum_partial_copy_nocheck(const void* src, void* dst, int len, __wsum sum);

// The same with user memory on one side (or, for the kernel form, kernel addresses
// while the address limit is 0). On a source fault the readable bytes before it are
// copied and summed, the rest of the destination is cleared, *err_ptr = -EFAULT and the
// sum so far is returned; on a destination fault *err_ptr = -EFAULT and the result is
// 0xFFFFFFFF. *err_ptr is left alone on success.
__wsum __csum_partial_copy_from_user(const void* src, void* dst, int len, __wsum sum, int* err_ptr);
__wsum __csum_partial_copy_to_user(const void* src, void* dst, int len, __wsum sum, int* err_ptr);
__wsum __csum_partial_copy_kernel(const void* src, void* dst, int len, __wsum sum, int* err_ptr);

}  // namespace krevo
