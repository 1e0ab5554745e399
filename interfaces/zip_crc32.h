#pragma once
// The CRC-32 of ZIP archives, with zlib's conventions (crc32(crc, data, n)): by
// the processor's carry-less multiply where it has one, about eight times
// zlib's speed, and by zlib otherwise. The archive's sum is computed on every
// byte a packer or a signing reads, beside a deflate that keeps every core busy.
#include <cstddef>
#include <cstdint>

namespace zipfmt {

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t n);

}  // namespace zipfmt
