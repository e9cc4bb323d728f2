/* Vector page and start-up of the board's own C test images: a stack, the FPU, zeroed .bss,
   then main. */
#include "vectors.inc"
        .syntax unified
        .arm
        .fpu    neon
        vboard_vectors reset
reset:                              @ 0x60
        ldr     sp, =__stack_top
        mrc     p15, 0, r0, c1, c0, 2       @ full access to coprocessors 10 and 11
        orr     r0, r0, #0x00F00000
        mcr     p15, 0, r0, c1, c0, 2
        isb
        mov     r0, #0x40000000             @ FPEXC.EN
        vmsr    fpexc, r0
        ldr     r0, =__bss_start
        ldr     r1, =__bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        bl      main
        mov     r0, #0
        bx      r0                  @ back to the loader
