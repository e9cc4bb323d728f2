/* Tiny images for the machine's stop tests. The first word selects the case through r0, which
   the test sets before starting at `entry_<case>`. */
#include "vectors.inc"
        .syntax unified
        .arm
        vboard_vectors to_zero
        .text
        .global to_zero, unmapped_read, unmapped_write, breakpoint, invalid, spin, poll_forever
to_zero:                            @ registers set, then the loader's address 0
        mov     r0, #0x11
        mov     r1, #0x22
        mov     r2, #0
        bx      r2
unmapped_read:
        ldr     r1, =0x50000000
        mov     r2, #0x33
        ldr     r0, [r1]
        b       .
unmapped_write:
        ldr     r1, =0x60000010
        mov     r0, #0x44
        str     r0, [r1]
        b       .
breakpoint:
        mov     r0, #0x55
        bkpt    #0x1234
        b       .
invalid:
        .word   0xE730F211          @ udiv r0, r1, r2: not on this core
        b       .
spin:
        b       .
poll_forever:                       @ r0 = a register address
        ldr     r1, [r0]
        b       poll_forever
        .global supervisor_call
supervisor_call:
        svc     #0x10
        b       .
        .global vfp_unenabled, vfp_enabled
        .fpu    vfpv3-d16
vfp_unenabled:                      @ the loader leaves the FPU off
        vmov    s0, r0
        b       .
vfp_enabled:                        @ coprocessor access, barrier, FPEXC.EN, then FP works
        mrc     p15, 0, r1, c1, c0, 2
        orr     r1, r1, #0x00F00000
        mcr     p15, 0, r1, c1, c0, 2
        isb
        mov     r1, #0x40000000
        vmsr    fpexc, r1
        mov     r0, #0x3F800000     @ 1.0f
        vmov    s0, r0
        vadd.f32 s1, s0, s0
        vmov    r0, s1              @ 2.0f
        mov     r1, #0
        bx      r1
