// Memory filled from a file without a copy where the pages allow: a file's pages, mapped
// copy-on-write, share the page cache's memory until they are written, so a large image costs
// neither a copy nor freshly zeroed memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vboard {

// The whole private, writable pages of [dst, dst + n).
struct PageSpan {
  std::uint8_t* begin;
  std::size_t size;
};

// Makes dst[0, n) hold bytes [offset, offset + n) of the open file `fd`, whose bytes `src` points
// at (a read-only mapping of it). Whole pages that line up with the file's pages are mapped from
// the file copy-on-write (MAP_PRIVATE | MAP_FIXED over dst's own private writable mapping); the
// rest is copied, and so is everything when the two do not line up or the mapping fails.
// Returns the span that was mapped (size 0 when everything was copied).
PageSpan fill_from_file(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, int fd, std::uint64_t offset);

}  // namespace vboard
