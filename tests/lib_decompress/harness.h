// Running the start-up decompressors on the board in each of their input and output
// modes, with the callbacks recording what they get.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "krevo_test.h"
#include <krevo/decompress/generic.h>

namespace lib_decompress {

using Bytes = std::vector<unsigned char>;

// A fixture file (made at build time with the standard tools).
Bytes fixture(const std::string& name);

enum class In { Buffer, Fill };
enum class Out { Buffer, Flush };

struct Outcome {
  int result = 0;
  long pos = -12345;
  Bytes out;
  size_t flushed = 0;
  std::vector<std::string> errors;
};

struct Options {
  In in = In::Buffer;
  Out out = Out::Flush;
  // Flush accepts at most this many bytes of each block offered (-1: all).
  long flush_accepts = -1;
  // Fill hands out at most this many bytes in all (-1: the whole input).
  long fill_limit = -1;
  // Size of the output buffer when Out::Buffer.
  size_t out_size = 0;
  // Flush only counts the bytes (Outcome::out stays empty) and refuses more than this many
  // in all.
  bool count_only = false;
  size_t flush_limit = 0;
};

// Runs fn on the data (on the board's CPU 0, in kernel context), on a board of its own
// or on the given one.
Outcome run(krevo::decompress_fn fn, const Bytes& data, const Options& o = {});
Outcome run(krevo_test::KernelEnv& env, krevo::decompress_fn fn, const Bytes& data, const Options& o = {});

}  // namespace lib_decompress
