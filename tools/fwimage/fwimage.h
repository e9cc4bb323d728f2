// Host-side model of the embedded image container: packed files (256-byte header + body) and
// their placement in the programmer's payload section. Shared by the packer and the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kest::fwimage {

inline constexpr std::uint32_t kHeaderSize = 256;          // header ahead of every body
inline constexpr std::uint32_t kMagic = 0xA324EB90u;       // header word Magic
inline constexpr std::uint32_t kBlock = 2048;              // every image begins on this boundary
inline constexpr std::uint32_t kEndMark = 256;             // end mark past the padded image
inline constexpr std::uint32_t kPayloadAlign = 0x10000;    // the first image's boundary
inline constexpr std::size_t kImageCount = 9;

// Images in payload order; the index is the position in every array of this library.
enum Image : std::size_t { kBst, kBld, kPba, kSys, kDsp, kRom, kLnx, kDtb, kRfs };
// "bst" .. "rfs": the packed file of image i is <name>.fw.
extern const std::array<const char*, kImageCount> kImageNames;

// The seven defined header words, in their on-file order (offsets 0, 4, ... 24).
struct Header {
  std::uint32_t crc32 = 0;
  std::uint32_t ver_num = 0;
  std::uint32_t ver_date = 0;
  std::uint32_t img_len = 0;
  std::uint32_t mem_addr = 0;
  std::uint32_t flag = 0;
  std::uint32_t magic = 0;
};

// What the packer is given besides the body.
struct Fields {
  std::uint32_t ver_num = 0;   // 31-24 major, 23-16 minor, 15-0 patch
  std::uint32_t ver_date = 0;  // 31-16 year, 15-8 month, 7-0 day
  std::uint32_t mem_addr = 0;
  std::uint32_t flag = 0;
};

// The firmware's CRC-32 over a byte range.
std::uint32_t crc32(const std::uint8_t* data, std::size_t len);
std::uint32_t crc32(const std::vector<std::uint8_t>& data);

// roundup(256 + img_len, 2048) + 256: end label minus begin label of a placed image.
std::uint32_t span(std::uint32_t img_len);

// Header + body, the header carrying the body's length and CRC-32, the magic and zero
// reserved words. Throws std::length_error for a body that the header cannot describe.
std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& body, const Fields& fields);

// The header words of a packed file (little-endian). Throws std::runtime_error when the file is
// shorter than a header. No field is checked: that is the caller's business.
Header parse_header(const std::vector<std::uint8_t>& packed);

// The body bytes behind the header, as many as the file holds up to img_len.
std::vector<std::uint8_t> body_of(const std::vector<std::uint8_t>& packed);

// What the programmer would find in a packed file, as `kestpack --show` reports it.
struct Inspection {
  Header header;
  std::size_t body_bytes = 0;      // body bytes the file holds, up to img_len
  std::size_t trailing_bytes = 0;  // bytes after header + img_len (embedded, never read)
  std::uint32_t body_crc32 = 0;    // CRC-32 of the body bytes the file holds
  bool reserved_zero = true;       // header words 7 to 63 all zero
  // Every fault for which the programmer refuses the image: magic, version 0, date 0, a body
  // shorter than img_len, a CRC-32 that differs. Empty for a good file.
  std::vector<std::string> faults;
};
// Throws std::runtime_error when the file is shorter than a header.
Inspection inspect(const std::vector<std::uint8_t>& packed);

struct Placed {
  std::uint32_t begin, end;  // offsets of the begin and end labels in the payload
};

// Lays packed files out exactly as the payload section does, from offset 0 (which stands for
// the 64 KiB boundary where the section starts): each image on a 2048-byte boundary, zero fill,
// its end mark 256 bytes past the padded image, the next image at the 2048-byte boundary after
// the mark, zero fill to a 2048-byte boundary after the last. An empty vector is an absent image:
// its begin equals its end and it takes no room. Placement follows each file's size, as the
// assembler's inclusion of the file does. `placed` may be null.
std::vector<std::uint8_t> layout_payload(const std::array<std::vector<std::uint8_t>, kImageCount>& packed,
                                         std::array<Placed, kImageCount>* placed);

// Whole-file I/O; both throw std::runtime_error naming the path on failure.
std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Deterministic pseudo-random bytes for sample bodies (same seed, same bytes).
std::vector<std::uint8_t> pseudo_random(std::size_t len, std::uint64_t seed);

}  // namespace kest::fwimage
