/* Functions that break the calling convention on purpose. */
        .syntax unified
        .arm
        .text
        .global clobber_r5, clobber_sp, thumb_add
clobber_r5:
        mov     r5, #0x5555
        bx      lr
clobber_sp:
        sub     sp, sp, #8
        bx      lr
        .thumb
        .thumb_func
thumb_add:
        adds    r0, r0, r1
        bx      lr
