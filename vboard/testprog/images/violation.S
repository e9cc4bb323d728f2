/* Transmits one byte with a divisor latch of 0 (a violation the UART records), then leaves a
   successful result record and returns to the loader. */
#include "vectors.inc"
        .syntax unified
        .arm
        vboard_vectors start
start:
        ldr     r0, =0xEC170000
        mov     r1, #13
        str     r1, [r0, #0x38]     @ UART clock divider 13
        ldr     r0, =0xE8005000
        mov     r1, #0x83
        str     r1, [r0, #0x0C]     @ LCR: divisor latch access, 8N1
        mov     r1, #0
        str     r1, [r0, #0x00]     @ DLL = 0
        str     r1, [r0, #0x04]     @ DLM = 0
        mov     r1, #0x03
        str     r1, [r0, #0x0C]
        mov     r1, #'x'
        str     r1, [r0, #0x00]     @ a byte at divisor 0
        ldr     r0, =0x03DA0000
        ldr     r1, =0xB0329AC3
        str     r1, [r0]
        mov     r1, #0
        mov     r2, #4
1:      str     r1, [r0, r2]        @ bad-block mask and the fifteen flag words: 0
        add     r2, r2, #4
        cmp     r2, #68
        blo     1b
        mov     r0, #0
        bx      r0
