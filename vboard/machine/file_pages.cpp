/*
 * Maps a regular file read-only, checks later whether it has changed, and fills memory from a
 * file, mapping whole pages where alignment allows. open() keeps the fstat result that unchanged()
 * compares with, and the destructor releases whatever open() obtained, even when it failed
 * halfway.
 */
#include "vboard/file_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vboard {

MappedFile::~MappedFile() {
  if (map) ::munmap(const_cast<std::uint8_t*>(map), size);
  if (fd >= 0) ::close(fd);
}

bool MappedFile::open(const std::string& file, std::string* error) {
  path = file;
  fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = "cannot open " + file;
    return false;
  }
  size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file opens with map left null.
  if (size > 0) {
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      if (error) *error = "cannot map " + file + ": " + std::strerror(errno);
      size = 0;
      return false;
    }
    map = static_cast<const std::uint8_t*>(m);
  }
  return true;
}

bool MappedFile::unchanged() const {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_size == st.st_size && now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
}

void MappedFile::release(const std::uint8_t* p, std::size_t n) const {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto b = reinterpret_cast<std::uintptr_t>(p), e = b + n;
  const auto mb = reinterpret_cast<std::uintptr_t>(map), me = mb + size;
  if (!map || e <= mb || b >= me) return;
  // The start rounds up and the end down, so neighbouring bytes keep their pages: with 4096-byte
  // pages, offsets 100 to 9000 give 4096 to 8192. A range that reaches the end of the file may
  // drop the last, partial page too.
  b = (std::max(b, mb) + page - 1) / page * page;
  e = e >= me ? me : e / page * page;
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

PageSpan fill_from_file(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, int fd, std::uint64_t offset) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto d = reinterpret_cast<std::uintptr_t>(dst);
  const std::size_t head = (page - d % page) % page;  // bytes before dst's first whole page
  PageSpan mapped{dst, 0};
  // File pages land only on memory pages, so a dst 256 bytes short of a page boundary needs an
  // offset 256 short of one too. MAP_PRIVATE keeps later writes to dst out of the file.
  if (fd >= 0 && n > head && (offset + head) % page == 0) {
    const std::size_t body = (n - head) / page * page;
    if (body > 0 && ::mmap(dst + head, body, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
                           static_cast<off_t>(offset + head)) != MAP_FAILED)
      mapped = {dst + head, body};
  }
  if (mapped.size == 0) {
    std::memcpy(dst, src, n);
    return mapped;
  }
  const std::size_t before = static_cast<std::size_t>(mapped.begin - dst);
  std::memcpy(dst, src, before);
  const std::size_t after = before + mapped.size;
  std::memcpy(dst + after, src + after, n - after);
  return mapped;
}

}  // namespace vboard
