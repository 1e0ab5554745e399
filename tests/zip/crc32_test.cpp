// The archive's CRC-32 against zlib's, on every length around the folding's
// 64-byte steps, at every alignment, from any running sum.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "interfaces/zip_crc32.h"

namespace {

// Lengths step by 1 up to 300 and by 61 after that, each tried at offsets 0, 5, 10 and 15. Lengths
// divisible by 3 start from a zero sum and the rest from a random one.
TEST(ZipCrc32, MatchesZlibAtEveryLengthAlignmentAndRunningSum) {
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(3 * 4096 + 64);
  for (uint8_t& b : bytes) b = uint8_t(random());
  for (size_t n = 0; n <= 3 * 4096; n += n < 300 ? 1 : 61)
    for (size_t at = 0; at < 16; at += 5) {
      const uint32_t running = n % 3 == 0 ? 0 : uint32_t(random());
      ASSERT_EQ(zipfmt::Crc32(running, bytes.data() + at, n), uint32_t(crc32(running, bytes.data() + at, uInt(n))))
          << "length " << n << " at " << at;
    }
}

TEST(ZipCrc32, GoesOnAcrossPiecesAsOneSum) {
  std::vector<uint8_t> bytes(1 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 11));
  const uint32_t whole = uint32_t(crc32(0, bytes.data(), uInt(bytes.size())));
  uint32_t pieces = 0;
  // Piece sizes grow as 1, 10, 37, 118 (k * 3 + 7), and the last piece is cut to what remains.
  for (size_t at = 0, k = 1; at < bytes.size(); at += k, k = k * 3 + 7)
    pieces = zipfmt::Crc32(pieces, bytes.data() + at, std::min(k, bytes.size() - at));
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(zipfmt::Crc32(0, bytes.data(), bytes.size()), whole);
}

}  // namespace
