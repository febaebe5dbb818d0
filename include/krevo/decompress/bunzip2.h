// bzip2 start-up decompressor.
#pragma once
#include <krevo/decompress/generic.h>

namespace krevo {

[[nodiscard]] int bunzip2(unsigned char* input, long len, decompress_fill_fn fill,
                          decompress_flush_fn flush, unsigned char* output, long* posp,
                          decompress_error_fn error);

}  // namespace krevo
