// The command layer between the card layer's wrappers and the SD host driver: one request
// builder per eMMC command, which fills the host's request in flight (pMrq) and starts it, and
// the response parsers, which decode the completed request's response words.
//
// A builder given a null record it needs halts. The parsers test nothing and read whatever the
// response words hold; they run while pMrq still points at the completed request.
#pragma once

#include <cstdint>

#include "KestRTSL_SD.h"

// Bits Start + Size - 1 down to Start of the four response words (most significant first),
// lowest of them in bit 0. 0 <= Start <= 127, 1 <= Size <= 32, Start + Size <= 128.
std::uint32_t UNSTUFF_BITS(const std::uint32_t* pResp, std::int32_t Start, std::int32_t Size);

// ---- Builders ---------------------------------------------------------------------------------
void KestRTSL_SDGoIdleState(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard);                          // CMD0
void KestRTSL_SDSendOpCondCmd1(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t WV,
                               std::uint32_t* pOcr);                                            // CMD1
void KestRTSL_SDAllSendCid(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CID* pCid);        // CMD2
void KestRTSL_SDSendRelativeAddr(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint16_t* Rca); // CMD3
void KestRTSL_SDSwitch(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t Access, std::uint8_t Index,
                       std::uint8_t Value, std::uint8_t CmdSet);                                // CMD6
void KestRTSL_SDSelectCard(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard);                           // CMD7
void KestRTSL_SDSendExtCsd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_EXT_CSD* pExtCsd); // CMD8
void KestRTSL_SDSendCsd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CSD* pCsd);           // CMD9
void KestRTSL_SDSendStatus(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t* Status);    // CMD13
void KestRTSL_SDBusTestR(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t* pBuf,
                         std::int32_t BufLen);                                                  // CMD14
void KestRTSL_SDSetBlockLength(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::int32_t Blklen);  // CMD16
void KestRTSL_SDReadSingleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr,
                                std::uint8_t* pBuf);                                            // CMD17
void KestRTSL_SDReadMultipleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr,
                                  std::int32_t Blocks, std::uint8_t* pBuf);                     // CMD18
void KestRTSL_SDBusTestW(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, const std::uint8_t* pBuf,
                         std::int32_t BufLen);                                                  // CMD19
void KestRTSL_SDWriteBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr,
                           const std::uint8_t* pBuf);                                           // CMD24
void KestRTSL_SDWriteMultipleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr,
                                   std::int32_t Blocks, const std::uint8_t* pBuf);              // CMD25

// ---- Parsers ----------------------------------------------------------------------------------
// The OCR (response bits 39-8) into *pOcr.
void KestRTSL_SDSendOpCondCmd1Done(const std::uint32_t* pResp, std::uint32_t* pOcr);
// CID fields, MMC layout when the card's IsMmc is 1, SD layout otherwise.
void KestRTSL_SDAllSendCidDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CID* pCid);
// Only while *Rca is 0: *Rca = response bits 39-24.
void KestRTSL_SDSendRelativeAddrDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint16_t* Rca);
// CSD fields; the capacity fields by the card's Ccs, the erase bytes for an MMC or SD memory.
void KestRTSL_SDSendCsdDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CSD* pCsd);
// The card's Status and *Status = response bits 39-8.
void KestRTSL_SDSendStatusDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t* Status);
// The R1 card status (response bits 39-8) into the card's Status; other parameters unused.
void KestRTSL_SDSwitchDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t Access, std::uint8_t Index,
                           std::uint8_t Value, std::uint8_t CmdSet);
void KestRTSL_SDSelectCardDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard);
void KestRTSL_SDSendExtCsdDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_EXT_CSD* pExtCsd);
void KestRTSL_SDBusTestRDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t* pBuf, std::int32_t BufLen);
void KestRTSL_SDSetBlockLengthDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::int32_t Blklen);
void KestRTSL_SDReadSingleBlockDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr,
                                    std::uint8_t* pBuf);
void KestRTSL_SDReadMultipleBlockDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr,
                                      std::int32_t Blocks, std::uint8_t* pBuf);
void KestRTSL_SDBusTestWDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, const std::uint8_t* pBuf,
                             std::int32_t BufLen);
// Completes both CMD24 and CMD25.
void KestRTSL_SDWriteBlockDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr,
                               const std::uint8_t* pBuf);
