#include "vboard/file_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace vboard {

PageSpan fill_from_file(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, int fd, std::uint64_t offset) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto d = reinterpret_cast<std::uintptr_t>(dst);
  const std::size_t head = (page - d % page) % page;  // bytes before dst's first whole page
  PageSpan mapped{dst, 0};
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
