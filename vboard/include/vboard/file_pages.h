// Files in memory without a copy: a regular file mapped read-only, and memory filled from a file
// where the pages allow. A file's pages, mapped copy-on-write, share the page cache's memory
// until they are written, so a large image costs neither a copy nor freshly zeroed memory.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vboard {

// A regular file, open and mapped read-only for as long as the object lives (an empty file is
// open, with nothing mapped).
struct MappedFile {
  std::string path;
  int fd = -1;
  const std::uint8_t* map = nullptr;
  std::size_t size = 0;
  struct stat st {};

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // False, with "cannot open PATH" or "cannot map PATH: why" in `error`, for anything but a
  // regular file that maps.
  bool open(const std::string& file, std::string* error);
  std::span<const std::uint8_t> bytes() const { return {map, size}; }
  // Whether the file still holds what it held when it was opened: not written since (its
  // modification time and size; removing or renaming it changes neither).
  bool unchanged() const;
  // Lets the mapping's whole pages inside [p, p + n) go; they stay in the page cache.
  void release(const std::uint8_t* p, std::size_t n) const;
};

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
