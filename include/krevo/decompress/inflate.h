// gzip (deflate) start-up decompressor.
#pragma once
#include <krevo/decompress/generic.h>

namespace krevo {

[[nodiscard]] int gunzip(unsigned char* input, long len, decompress_fill_fn fill,
                         decompress_flush_fn flush, unsigned char* output, long* posp,
                         decompress_error_fn error);
// The same with a limit on the output buffer (0: unlimited).
[[nodiscard]] int __gunzip(unsigned char* input, long len, decompress_fill_fn fill,
                           decompress_flush_fn flush, unsigned char* output, long out_len,
                           long* posp, decompress_error_fn error);

}  // namespace krevo
