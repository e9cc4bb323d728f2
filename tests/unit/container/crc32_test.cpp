// The firmware's CRC-32 against the published check values and an independent bitwise CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KestUtility.h"
#include "fwimage.h"

namespace {

namespace fw = kest::fwimage;

// Bit-at-a-time reference, written from the polynomial alone.
std::uint32_t bitwise_crc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return n == 0 ? 0u : crc ^ 0xFFFFFFFFu;
}

std::uint32_t crc_of(const std::string& s) {
  return KestUtility_Crc32(s.data(), static_cast<std::uint32_t>(s.size()));
}

TEST(Crc32, PublishedCheckValues) {
  struct Case {
    std::string input;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xCBF43926u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc_of(c.input), c.crc) << "input of " << c.input.size() << " bytes";
  }
}

TEST(Crc32, EmptyBufferIsZeroAndNotRead) {
  EXPECT_EQ(KestUtility_Crc32(nullptr, 0), 0u);
  const std::uint8_t byte = 0x5A;
  EXPECT_EQ(KestUtility_Crc32(&byte, 0), 0u);
}

TEST(Crc32, TableIsTheReflectedPolynomialRemainders) {
  // Spot values that a wrong polynomial, a non-reflected table or a shifted row would break.
  EXPECT_EQ(_KestCrc32Table[0x00], 0x00000000u);
  EXPECT_EQ(_KestCrc32Table[0x01], 0x77073096u);
  EXPECT_EQ(_KestCrc32Table[0x80], 0xEDB88320u);
  EXPECT_EQ(_KestCrc32Table[0xFF], 0x2D02EF8Du);
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    for (int b = 0; b < 8; ++b) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    EXPECT_EQ(_KestCrc32Table[i], r) << "entry " << i;
  }
}

TEST(Crc32, MatchesBitwiseReferenceAtEveryAlignmentAndLength) {
  const auto data = fw::pseudo_random(4096 + 8, 0xC0FFEE);
  for (std::size_t offset : {0u, 1u, 2u, 3u}) {
    for (std::size_t len : {1u, 2u, 3u, 4u, 7u, 255u, 256u, 2048u, 4096u}) {
      EXPECT_EQ(KestUtility_Crc32(data.data() + offset, static_cast<std::uint32_t>(len)),
                bitwise_crc(data.data() + offset, len))
          << "offset " << offset << " length " << len;
    }
  }
}

TEST(Crc32, HeaderCoversTheBodyOnlyNotHeaderOrFill) {
  const auto body = fw::pseudo_random(3000, 7);
  const auto a = fw::pack(body, {0x01000000, 0x07E3041E, 0x00100000, 0x0});
  const auto b = fw::pack(body, {0x02030004, 0x07E40101, 0xC0008000, 0x01027400});
  EXPECT_EQ(fw::parse_header(a).crc32, fw::crc32(body));
  EXPECT_EQ(fw::parse_header(b).crc32, fw::crc32(body));

  // Laid out in the payload, the body sits between header and zero fill; the CRC over the
  // ImgLen bytes after the header is the header's, whatever surrounds it.
  std::array<std::vector<std::uint8_t>, fw::kImageCount> files{};
  files[fw::kSys] = b;
  std::array<fw::Placed, fw::kImageCount> at{};
  const auto payload = fw::layout_payload(files, &at);
  const std::uint8_t* placed_body = payload.data() + at[fw::kSys].begin + fw::kHeaderSize;
  EXPECT_EQ(KestUtility_Crc32(placed_body, static_cast<std::uint32_t>(body.size())), fw::parse_header(b).crc32);
  // Including one byte of the fill changes it, so a reader must stop at ImgLen.
  EXPECT_NE(KestUtility_Crc32(placed_body, static_cast<std::uint32_t>(body.size() + 1)), fw::parse_header(b).crc32);
}

}  // namespace
