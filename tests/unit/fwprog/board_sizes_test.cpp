// The board's size table is checked when it is compiled: the board source, with one size
// changed, must fail to build when the partition table would not start at sector 4 or its
// partition would not hold both records (sectors 4 to 15), and must build otherwise.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string kSource = KEST_BOARD_SIZE_SOURCE;
const std::string kMessage = "the bootstrap partition must be 4 sectors";

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Build {
  int status;
  std::string output;
};

// Compiles the board source with the size of partition `id` replaced by `size`.
Build CompileWithSize(int id, long size, const std::string& tag) {
  // The table's rows, one per partition id in id order, each "    <size>,  // <name>", between
  // the line that opens the table and the line that closes it.
  std::istringstream lines(ReadFile(kSource));
  std::string out;
  int index = -1;
  for (std::string line; std::getline(lines, line);) {
    if (index < 0 && line.find("KestFW_PartitionSize[") != std::string::npos &&
        line.find('{') != std::string::npos) {
      index = 0;
    } else if (index >= 0 && line.rfind("};", 0) == 0) {
      index = -2 - index;  // closed: remember the count
    } else if (index >= 0) {
      const std::size_t first = line.find_first_not_of(" \t");
      const std::size_t comma = line.find(',', first);
      if (index == id) {
        line = line.substr(0, first) + std::to_string(size) + line.substr(comma);
      }
      index++;
    }
    out += line + "\n";
  }
  index = -2 - index;
  EXPECT_EQ(index, 15) << "the board source's table rows were not found";

  const auto dir = std::filesystem::temp_directory_path() / ("kest_bsp_" + std::to_string(::getpid()) + "_" + tag);
  std::filesystem::create_directories(dir);
  const auto src = dir / "KestBSP_PartitionSize.cpp";
  std::ofstream(src) << out;
  const auto log = dir / "build.log";
  std::string cmd = std::string(KEST_CXX) + " -std=c++20 -fsyntax-only -Werror";
  std::istringstream includes(KEST_FW_INCLUDES);
  for (std::string inc; std::getline(includes, inc, '|');) {
    cmd += " -I" + inc;
  }
  cmd += " " + src.string() + " >" + log.string() + " 2>&1";
  const int st = std::system(cmd.c_str());
  Build b{WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadFile(log)};
  std::filesystem::remove_all(dir);
  return b;
}

TEST(BoardSizes, TableMustKeepTheRecordSectors) {
  struct Case {
    const char* name;
    int id;
    long size;
    bool builds;
  };
  const Case cases[] = {
      {"AsConfigured", 0, 2048, true},
      {"BootstrapOfPartialSectors", 0, 1600, true},  // still 4 sectors
      {"BootstrapOfEightSectors", 0, 4096, false},   // the table would be written at sector 8
      {"BootstrapOfThreeSectors", 0, 1536, false},
      {"NoBootstrapPartition", 0, 0, false},
      {"TableHoldsBothRecordsExactly", 1, 6144, true},  // sectors 4 to 15
      {"TableWithoutRoomForTheMeta", 1, 5632, false},
      {"TableOfTheTableAlone", 1, 4096, false},
      {"NoTablePartition", 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Build b = CompileWithSize(c.id, c.size, c.name);
    if (c.builds) {
      EXPECT_EQ(b.status, 0) << b.output;
    } else {
      EXPECT_NE(b.status, 0);
      EXPECT_NE(b.output.find(kMessage), std::string::npos) << b.output;
    }
  }
}

}  // namespace
