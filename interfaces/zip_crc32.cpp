#include "interfaces/zip_crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

uint32_t ZlibCrc(uint32_t crc, const uint8_t* p, size_t n) {
  // zlib counts in unsigned int.
  constexpr size_t kMost = size_t(1) << 30;
  for (; n > kMost; p += kMost, n -= kMost) crc = uint32_t(crc32(crc, p, unsigned(kMost)));
  return uint32_t(crc32(crc, p, unsigned(n)));
}

#if defined(__x86_64__)
// Folding: the data in 128-bit lanes, bit-reflected as the sum reads it, each
// lane carried over the distance to the next lane it meets with two carry-less
// products by the remainders of x^(D+63) and x^(D-1) modulo the polynomial
// (reflected, in the upper half of a quadword). The folded lane's own sum then
// goes by zlib, with the few bytes left over.
constexpr uint64_t kFold512Lo = 0x653d982200000000u, kFold512Hi = 0xcad38e8f00000000u;
constexpr uint64_t kFold128Lo = 0x65673b4600000000u, kFold128Hi = 0x9ba54c6f00000000u;

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i v, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_clmulepi64_si128(v, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) uint32_t FoldedCrc(uint32_t crc, const uint8_t* p, size_t n) {
  const size_t whole = n / 64 * 64;
  auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  // The running sum enters as the first 32 bits of the data.
  __m128i v0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(~crc)));
  __m128i v1 = load(p + 16), v2 = load(p + 32), v3 = load(p + 48);
  const __m128i k512 = _mm_set_epi64x(int64_t(kFold512Hi), int64_t(kFold512Lo));
  for (size_t at = 64; at < whole; at += 64) {
    v0 = _mm_xor_si128(Fold(v0, k512), load(p + at));
    v1 = _mm_xor_si128(Fold(v1, k512), load(p + at + 16));
    v2 = _mm_xor_si128(Fold(v2, k512), load(p + at + 32));
    v3 = _mm_xor_si128(Fold(v3, k512), load(p + at + 48));
  }
  const __m128i k128 = _mm_set_epi64x(int64_t(kFold128Hi), int64_t(kFold128Lo));
  __m128i v = _mm_xor_si128(Fold(v0, k128), v1);
  v = _mm_xor_si128(Fold(v, k128), v2);
  v = _mm_xor_si128(Fold(v, k128), v3);
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), v);
  // The lane's sum from a register of zero, in zlib's terms, then the rest.
  return ZlibCrc(ZlibCrc(0xFFFFFFFFu, last, sizeof last), p + whole, n - whole);
}

bool HasCarrylessMultiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

namespace zipfmt {

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t n) {
#if defined(__x86_64__)
  if (n >= 64 && HasCarrylessMultiply()) return FoldedCrc(crc, data, n);
#endif
  return ZlibCrc(crc, data, n);
}

}  // namespace zipfmt
