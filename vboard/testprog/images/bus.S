/* Multi-register and doubleword accesses to a register block at r0, as the bus sees them. */
        .syntax unified
        .arm
        .section .vectors, "ax"
        .global _start
_start:
        mov     r2, #0x10
        mov     r3, #0x20
        mov     r4, #0x30
        mov     r5, #0x40
        stmia   r0, {r2-r5}         @ four 32-bit writes at +0, +4, +8, +12
        ldrd    r6, r7, [r0, #8]    @ two 32-bit reads at +8, +12
        strb    r2, [r0, #1]        @ one byte write at +1
        ldrh    r8, [r0, #2]        @ one 16-bit read at +2
        mov     r1, #0
        bx      r1
