// The programming run: its result record, its globals and the platform seams it ends through.
#pragma once

#include <cstdint>

#include "KestFWPROG.h"

#define KEST_FWPROG_RESULT_MAGIC 0xB0329AC3u

// Left in the result area for the host tool: 68 bytes, little-endian, no gaps.
typedef struct _KEST_FWPROG_RESULT_ {
  std::uint32_t Magic;         // KEST_FWPROG_RESULT_MAGIC
  std::uint32_t BadBlockInfo;  // bit p: partition p returned -6 (bad block)
  std::uint32_t Flag[15];      // per partition id: bits 31-24 |result|, bits 23-0 the image's span
} KEST_FWPROG_RESULT_s;

static_assert(sizeof(KEST_FWPROG_RESULT_s) == 68, "result record is 68 bytes");

// Copies of the link-time image words, taken once by the run before it builds its image table.
extern std::uint32_t BstImageBegin, BldImageBegin, PbaImageBegin, SysImageBegin, DspImageBegin,
    RomImageBegin, LnxImageBegin, DtbImageBegin, RfsImageBegin;
extern std::uint32_t BstImageEnd, BldImageEnd, PbaImageEnd, SysImageEnd, DspImageEnd, RomImageEnd,
    LnxImageEnd, DtbImageEnd, RfsImageEnd;

// Base added to every image start; nothing sets it, so images are used where they were linked.
extern std::uint32_t FirmwareStart;

// "\r\nprogram ok\n\n" for 0 or more, "\r\nfailed\n" for a negative code.
void OutputFailure(int ErrCode);

// One report line: the name padded to 26, then "success" or "FAILED!" from bits 31-24 of Flag.
void OutputReport(const char* pName, std::uint32_t Flag);

// The run's one call into the partition programmer.
int KestFWPROG_ProgPart(int PartID, KEST_IMG_HEADER* pImage, std::uint32_t Len);

extern "C" {
// The result area (a linker symbol on the chip), where the host tool reads the result record.
extern std::uint8_t __memfwprog_result[];

// The last act of a run: an absolute branch to address 0, back into the chip's USB download
// mode, without a return address and without cache maintenance.
[[noreturn]] void KestFWPROG_BranchToZero(void);
}

#if defined(KEST_HOST_BUILD)
// On the host the run is entered under this name, so that it does not clash with a test
// runner's main.
int KestFWPROG_Main(void);
#endif
