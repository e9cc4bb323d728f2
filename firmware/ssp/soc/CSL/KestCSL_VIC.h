// The vectored interrupt controller: 96 inputs in three banks of 32, each bank its own register
// block. The by-number registers take the number of an interrupt within its bank in bits 4-0.
#pragma once

#include <cstddef>
#include <cstdint>

// Interrupt numbers 0 to 95: bank = number / 32, position in the bank = number mod 32.
typedef enum _KEST_VIC_INT_ID_e_ : std::uint8_t {
  KEST_VIC_INT_ID10_GPIO0 = 10,
  KEST_VIC_INT_ID11_GPIO1 = 11,
  KEST_VIC_INT_ID29_GPIO3 = 29,
  KEST_VIC_INT_ID30_GPIO2 = 30,
  KEST_NUM_VIC_INTERRUPT = 96,
} KEST_VIC_INT_ID_e;

typedef enum _KEST_VIC_INT_CONFIG_e_ : std::uint8_t {
  KEST_VIC_INT_HIGH_LEVEL_TRIGGER = 0,
  KEST_VIC_INT_LOW_LEVEL_TRIGGER = 1,
  KEST_VIC_INT_RISING_EDGE_TRIGGER = 2,
  KEST_VIC_INT_FALLING_EDGE_TRIGGER = 3,
  KEST_VIC_INT_BOTH_EDGE_TRIGGER = 4,
} KEST_VIC_INT_CONFIG_e;

#define KEST_NUM_VIC_BANK 3
#define KEST_VIC_INTS_PER_BANK 32u
#define KEST_VIC_NUM_PRIORITY_WORD 6
#define KEST_VIC_PRIORITIES_PER_WORD 6u

// By-number registers: the interrupt's number within its bank.
#define KEST_VIC_INT_NUM_MASK 0x1Fu
// VicIntRePrioritizeEn.
#define KEST_VIC_INT_RE_PRIORITIZE 0x1u
// One 5-bit priority field of a VicIntPriority word.
#define KEST_VIC_PRIORITY_FIELD_BITS 5u
#define KEST_VIC_PRIORITY_MASK 0x1Fu

typedef struct _KEST_VIC_REG_s_ {
  std::uint32_t Reserved0[17];                  // 0x00-0x40: status, select and enable maps, soft interrupts, protection
  volatile std::uint32_t VicIntEnINT;           // 0x44: enable the interrupt of this number
  std::uint32_t Reserved1[3];                   // 0x48-0x50
  volatile std::uint32_t VicIntSenseInt;        // 0x54: level-sensitive
  volatile std::uint32_t VicIntSenseClrInt;     // 0x58: edge-sensitive
  volatile std::uint32_t VicIntBothEdgeInt;     // 0x5C: both edges
  volatile std::uint32_t VicIntBothEdgeClrInt;  // 0x60: one edge
  volatile std::uint32_t VicIntEvtInt;          // 0x64: high level or rising edge
  volatile std::uint32_t VicIntEvtClrInt;       // 0x68: low level or falling edge
  std::uint32_t Reserved2;                      // 0x6C
  volatile std::uint32_t VicIntRePrioritizeEn;  // 0x70: bit 0 IntRePrioitize
  volatile std::uint32_t VicIntPriority[KEST_VIC_NUM_PRIORITY_WORD];  // 0x74: six 5-bit fields a word
} KEST_VIC_REG_s;

static_assert(offsetof(KEST_VIC_REG_s, VicIntEnINT) == 0x44);
static_assert(offsetof(KEST_VIC_REG_s, VicIntSenseInt) == 0x54);
static_assert(offsetof(KEST_VIC_REG_s, VicIntEvtClrInt) == 0x68);
static_assert(offsetof(KEST_VIC_REG_s, VicIntRePrioritizeEn) == 0x70);
static_assert(offsetof(KEST_VIC_REG_s, VicIntPriority) == 0x74);

// The three banks, at 0xE0003000, 0xE0010000 and 0xE001C000.
extern KEST_VIC_REG_s* const _pKestVIC_Reg[KEST_NUM_VIC_BANK];

// Sets the 5-bit priority of an interrupt (bits above the field are dropped), then pulses the
// reprioritise bit. Always 0.
int KestCSL_VicIntSetPriority(KEST_VIC_INT_ID_e IntID, std::uint32_t Priority);
// Sets an interrupt's trigger type; a type above 4 writes nothing. Always 0.
int KestCSL_VicIntConfig(KEST_VIC_INT_ID_e IntID, KEST_VIC_INT_CONFIG_e IntConfig);
