/*
 * Builds, reads back and checks packed images, and lays them out one after another in a payload.
 * pack() puts a little-endian header in front of a body; parse_header() and body_of() take the two
 * apart again, and inspect() uses both to list what is wrong with a file. layout_payload() works
 * on whole packed files and looks just at their sizes, not at their headers. Bad input and failed
 * file access are reported by exceptions, whereas inspect() returns faults in the contents as
 * text.
 */
#include "fwimage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "KestUtility.h"

namespace kest::fwimage {

// The order must match the Image enum, because the same index is used for names, packed files and
// placements.
const std::array<const char*, kImageCount> kImageNames = {"bst", "bld", "pba", "sys", "dsp",
                                                          "rom", "lnx", "dtb", "rfs"};

namespace {

// Exact multiples stay as they are: with 2048, 2048 gives 2048 and 2049 gives 4096. The 64-bit
// type keeps the addition from wrapping for 32-bit lengths.
constexpr std::uint64_t roundup(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// Shifting the value out byte by byte gives the same file on hosts of either byte order.
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Largest body whose span still fits a 32-bit address word.
constexpr std::uint64_t kMaxBody = 0xFFFFFFFFull - kHeaderSize - kBlock - kEndMark;

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t len) {
  // The firmware's CRC takes a 32-bit length; larger inputs continue the same register
  // through the table, which KestUtility_Crc32 cannot do in one call.
  if (len > 0xFFFFFFFFu) throw std::length_error("crc32: input longer than 4 GiB");
  // The check above guarantees that this cast does not shorten the length.
  return KestUtility_Crc32(data, static_cast<std::uint32_t>(len));
}

std::uint32_t crc32(const std::vector<std::uint8_t>& data) { return crc32(data.data(), data.size()); }

// A body of 1792 bytes fills one block with its header and spans 2048 + 256 = 2304 bytes; one byte
// more needs a second block and spans 4352. pack() limits bodies to kMaxBody so that their span
// fits the 32-bit result.
std::uint32_t span(std::uint32_t img_len) {
  return static_cast<std::uint32_t>(roundup(std::uint64_t{kHeaderSize} + img_len, kBlock) + kEndMark);
}

std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& body, const Fields& fields) {
  if (body.size() > kMaxBody) throw std::length_error("pack: body too long for a 32-bit image span");
  // The zero fill also provides the reserved header bytes 28 to 255, which are not written again
  // below.
  std::vector<std::uint8_t> out(kHeaderSize + body.size(), 0);
  const auto len = static_cast<std::uint32_t>(body.size());
  // The CRC covers the body alone, so the other header words can change without affecting it.
  put_le32(&out[0], crc32(body));
  put_le32(&out[4], fields.ver_num);
  put_le32(&out[8], fields.ver_date);
  put_le32(&out[12], len);
  put_le32(&out[16], fields.mem_addr);
  put_le32(&out[20], fields.flag);
  put_le32(&out[24], kMagic);
  std::copy(body.begin(), body.end(), out.begin() + kHeaderSize);
  return out;
}

Header parse_header(const std::vector<std::uint8_t>& packed) {
  if (packed.size() < kHeaderSize) throw std::runtime_error("parse_header: shorter than an image header");
  const std::uint8_t* p = packed.data();
  Header h;
  h.crc32 = get_le32(p + 0);
  h.ver_num = get_le32(p + 4);
  h.ver_date = get_le32(p + 8);
  h.img_len = get_le32(p + 12);
  h.mem_addr = get_le32(p + 16);
  h.flag = get_le32(p + 20);
  h.magic = get_le32(p + 24);
  return h;
}

std::vector<std::uint8_t> body_of(const std::vector<std::uint8_t>& packed) {
  const Header h = parse_header(packed);
  // The sum is made in 64 bits because an img_len near the 32-bit limit would wrap to an end
  // inside the header. A 300-byte file that claims 100 body bytes yields the 44 it has; one that
  // claims 20 yields 20.
  const std::uint64_t end = std::min<std::uint64_t>(packed.size(), std::uint64_t{kHeaderSize} + h.img_len);
  return {packed.begin() + kHeaderSize, packed.begin() + static_cast<std::ptrdiff_t>(end)};
}

Inspection inspect(const std::vector<std::uint8_t>& packed) {
  Inspection r;
  r.header = parse_header(packed);
  const std::vector<std::uint8_t> body = body_of(packed);
  r.body_bytes = body.size();
  // This cannot go below zero: parse_header() has ensured a full header, and body_of() returns no
  // more than what follows it.
  r.trailing_bytes = packed.size() - kHeaderSize - body.size();
  r.body_crc32 = crc32(body);
  // Byte 28 is the first after the seven defined words. A non-zero byte clears the flag for good
  // but is not added to the faults.
  for (std::size_t i = 28; i < kHeaderSize; ++i) r.reserved_zero = r.reserved_zero && packed[i] == 0;
  char b[128];
  if (r.header.magic != kMagic) {
    std::snprintf(b, sizeof b, "magic 0x%08X is not 0x%08X: not a packed image", r.header.magic, kMagic);
    r.faults.push_back(b);
  }
  if (r.header.ver_num == 0) r.faults.push_back("version 0 marks an invalid image");
  if (r.header.ver_date == 0) r.faults.push_back("date 0 marks an invalid image");
  // A short body is reported by its length alone. Its CRC is compared just when all the bytes are
  // there, since a mismatch would otherwise merely repeat the first fault.
  if (r.body_bytes < r.header.img_len) {
    std::snprintf(b, sizeof b, "the file holds %zu body bytes, the header says %u", r.body_bytes, r.header.img_len);
    r.faults.push_back(b);
  } else if (r.body_crc32 != r.header.crc32) {
    std::snprintf(b, sizeof b, "body CRC-32 0x%08X differs from the header's 0x%08X", r.body_crc32, r.header.crc32);
    r.faults.push_back(b);
  }
  return r;
}

std::vector<std::uint8_t> layout_payload(const std::array<std::vector<std::uint8_t>, kImageCount>& packed,
                                         std::array<Placed, kImageCount>* placed) {
  // The size is added up in 64 bits and checked before anything is copied, so the 32-bit offsets
  // below cannot overflow.
  std::uint64_t total = 0;
  for (const auto& f : packed) {
    if (!f.empty()) total += roundup(f.size(), kBlock) + kBlock;
  }
  if (total > 0xFFFFFFFFull) throw std::length_error("layout_payload: payload exceeds 4 GiB");

  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < kImageCount; ++i) {
    const auto& f = packed[i];
    // Each image adds whole blocks to out, so its size here is a multiple of 2048 and the next
    // image needs no padding in front.
    const auto begin = static_cast<std::uint32_t>(out.size());
    std::uint32_t end = begin;
    if (!f.empty()) {
      out.insert(out.end(), f.begin(), f.end());
      const auto padded = begin + static_cast<std::uint32_t>(roundup(f.size(), kBlock));
      // For a 300-byte file at offset 0, padded is 2048, end is 2304 and the next image begins at
      // 4096.
      end = padded + kEndMark;
      out.resize(padded + kBlock, 0);  // zero fill, end mark, zero fill up to the next image
    }
    if (placed) (*placed)[i] = Placed{begin, end};
  }
  // The fill after the last image's end mark already reaches a 2048-byte boundary.
  return out;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // The stream was opened at its end, so the position is the file size; a failed query gives -1.
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error("cannot size " + path);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  if (!in || in.gcount() != size) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a late failure such as a full disk shows in the stream
  // state tested next. The destructor would hide it.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> pseudo_random(std::size_t len, std::uint64_t seed) {
  // splitmix64: small, well mixed, and the same on every host.
  std::vector<std::uint8_t> out(len);
  std::uint64_t state = seed;
  // Each round makes eight bytes, taken low byte first whatever the host's byte order. A length of
  // 10 uses two bytes of the second value, and a shorter run is a prefix of a longer one with the
  // same seed.
  for (std::size_t i = 0; i < len; i += 8) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && i + k < len; ++k) out[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
  }
  return out;
}

}  // namespace kest::fwimage
