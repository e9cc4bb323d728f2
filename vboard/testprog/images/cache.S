/* Tiny routines for the cache-protocol tests: each stores r1 to the word at r0 (a CPU write),
   or not, then maintains the line at r0 in one way or another. */
#include "vectors.inc"
        .syntax unified
        .arm
        vboard_vectors store_clean_dsb
        .text
        .global store_only, store_clean_dsb, store_clean_st, store_clean_ish, store_clean_pou_dsb
        .global store_clean_dmb, store_clean_cp15_dsb, store_clean_if_ne, store_cleaninv_dsb
        .global inval_dsb, inval_setway_dsb, inval_dmb, cleaninv_dsb, inval_if_eq
store_only:
        str     r1, [r0]
        bx      lr
store_clean_dsb:
        str     r1, [r0]
        mcr     p15, 0, r0, c7, c10, 1      @ DCCMVAC
        dsb     sy
        bx      lr
store_clean_st:
        str     r1, [r0]
        mcr     p15, 0, r0, c7, c10, 1
        dsb     st
        bx      lr
store_clean_ish:
        str     r1, [r0]
        mcr     p15, 0, r0, c7, c10, 1
        dsb     ish                         @ inner shareable only: not the DMA's domain
        bx      lr
store_clean_pou_dsb:
        str     r1, [r0]
        mcr     p15, 0, r0, c7, c11, 1      @ DCCMVAU
        dsb     sy
        bx      lr
store_clean_dmb:
        str     r1, [r0]
        mcr     p15, 0, r0, c7, c10, 1
        dmb     sy
        bx      lr
store_clean_cp15_dsb:
        str     r1, [r0]
        mcr     p15, 0, r0, c7, c10, 1
        mov     r2, #0
        mcr     p15, 0, r2, c7, c10, 4      @ the CP15 form of DSB
        bx      lr
store_clean_if_ne:                          @ the clean's condition fails (Z set)
        str     r1, [r0]
        cmp     r0, r0
        mcrne   p15, 0, r0, c7, c10, 1
        dsb     sy
        bx      lr
store_cleaninv_dsb:
        str     r1, [r0]
        mcr     p15, 0, r0, c7, c14, 1      @ DCCIMVAC
        dsb     sy
        bx      lr
inval_dsb:
        mcr     p15, 0, r0, c7, c6, 1       @ DCIMVAC
        dsb     sy
        bx      lr
inval_setway_dsb:
        mcr     p15, 0, r0, c7, c6, 2       @ DCISW with the address as its operand
        dsb     sy
        bx      lr
inval_dmb:
        mcr     p15, 0, r0, c7, c6, 1
        dmb     sy
        bx      lr
cleaninv_dsb:
        mcr     p15, 0, r0, c7, c14, 1
        dsb     sy
        bx      lr
inval_if_eq:                                @ the invalidation's condition holds (Z set)
        cmp     r0, r0
        mcreq   p15, 0, r0, c7, c6, 1
        dsb     sy
        bx      lr
