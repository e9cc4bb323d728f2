// kestsample: writes LEN deterministic pseudo-random bytes for seed SEED, the body of a sample
// image.   kestsample LEN SEED OUT
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "fwimage.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kestsample LEN SEED OUT\n");
    return 2;
  }
  char* e1 = nullptr;
  char* e2 = nullptr;
  const unsigned long long len = std::strtoull(argv[1], &e1, 0);
  const unsigned long long seed = std::strtoull(argv[2], &e2, 0);
  if (*argv[1] == '\0' || *e1 != '\0' || *argv[2] == '\0' || *e2 != '\0' || len > 0xFFFFFFFFull) {
    std::fprintf(stderr, "kestsample: bad length or seed\n");
    return 2;
  }
  try {
    kest::fwimage::write_file(argv[3], kest::fwimage::pseudo_random(static_cast<std::size_t>(len), seed));
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "kestsample: %s\n", ex.what());
    return 1;
  }
  return 0;
}
