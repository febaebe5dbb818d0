// The common calling convention of the start-up decompressors.
//
//   input, len  the compressed data, or none (then fill supplies it)
//   fill        (buffer, size) -> bytes placed in buffer; 0 or negative at the end or on error
//   flush       (buffer, len) -> bytes accepted; anything but len is a failure
//   output      where to write the data, or none (then flush receives it block by block);
//               without flush it must hold the whole output
//   posp        receives the number of input bytes consumed (see each decompressor)
//   error       called once with a fixed text before a failure is returned
// Result: 0 on success, negative on failure.
#pragma once
#include <krevo/types.h>

namespace krevo {

using decompress_fill_fn = long (*)(void* buffer, unsigned long size);
using decompress_flush_fn = long (*)(void* buffer, unsigned long len);
using decompress_error_fn = void (*)(const char* message);

using decompress_fn = int (*)(unsigned char* input, long len, decompress_fill_fn fill,
                              decompress_flush_fn flush, unsigned char* output, long* posp,
                              decompress_error_fn error);

// The decompressor for the format whose magic bytes start the input, and its name;
// none (and no name) when the input is shorter than two bytes or of no known format.
decompress_fn decompress_method(const unsigned char* input, long len, const char** name);

}  // namespace krevo
