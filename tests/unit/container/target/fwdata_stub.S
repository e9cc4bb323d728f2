// Minimal stand-in for the start-up code, linked with the embedded images and the image's
// linker script so that a host test can check where everything lands. It never runs.

    .section .vector, "ax", %progbits
    .arm
    .global __vector
__vector:
    b       .
    .rept 15
    nop
    .endr
    .word   __memfwprog_result          // offset 0x40, published for the host tool
    .rept 3
    nop
    .endr
    .word   __memfwprog_command         // offset 0x50
    .rept 3
    nop
    .endr
    ldr     r0, =begin_bst_image        // keeps the image words (and the images) in the link
    ldr     r1, =end_rfs_image
    ldr     r2, =stub_rodata            // and one object of each kind of data
    ldr     r3, =stub_data
    ldr     r4, =stub_noinit
    ldr     r5, =stub_bss
    b       .
    .ltorg

    // A little of each kind of data, with non-zero bytes at the end of the initialised data, so
    // that the fill up to the images is seen to be zero and the regions are not empty.
    .section .rodata.stub, "a", %progbits
stub_rodata:
    .word   0x52444F4E
    .section .data.stub, "aw", %progbits
stub_data:
    .word   0x11223344, 0x55667788, 0xFFFFFFFF
    .section .bss.noinit.stub, "aw", %nobits
    .balign 1024
stub_noinit:
    .space  3 * 1024
    .section .bss.stub, "aw", %nobits
    .balign 4
stub_bss:
    .space  100

    .section .note.GNU-stack, "", %progbits
