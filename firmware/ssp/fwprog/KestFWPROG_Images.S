// The embedded images and the link-time words that locate them.
//
// Each image's packed file (header and body) is included whole. It begins on a 2048-byte
// boundary and is followed by zero bytes up to the next one; its end label lies 256 bytes past
// that boundary, and the next image begins at the 2048-byte boundary after the end label.
// An empty file is an absent image: its begin and end labels coincide and it takes no room.
// The linker script starts the section on a 64 KiB boundary and ends it on a 2048-byte one.
// The files are found through the assembler's include path (the build's image directory).

    .macro KEST_EMBED_IMAGE name, NAME
    .section .fwdata, "a", %progbits
    .balign 2048, 0
    .global __BEGIN_\NAME\()_IMAGE__
    .global __END_\NAME\()_IMAGE__
    .type __BEGIN_\NAME\()_IMAGE__, %object
__BEGIN_\NAME\()_IMAGE__:
piggy_\name:
    .incbin "\name\().fw"
    .if . - piggy_\name
    .balign 2048, 0
    .space 256, 0
    .endif
__END_\NAME\()_IMAGE__:
    .size __BEGIN_\NAME\()_IMAGE__, __END_\NAME\()_IMAGE__ - __BEGIN_\NAME\()_IMAGE__
    .endm

    .section .fwdata, "a", %progbits
    .balign 65536, 0
    KEST_EMBED_IMAGE bst, BST
    KEST_EMBED_IMAGE bld, BLD
    KEST_EMBED_IMAGE pba, PBA
    KEST_EMBED_IMAGE sys, SYS
    KEST_EMBED_IMAGE dsp, DSP
    KEST_EMBED_IMAGE rom, ROM
    KEST_EMBED_IMAGE lnx, LNX
    KEST_EMBED_IMAGE dtb, DTB
    KEST_EMBED_IMAGE rfs, RFS
    .balign 2048, 0

// Read-only words in the code section, one per label; the run reads only these.
    .macro KEST_IMAGE_WORD word, label
    .global \word
    .type \word, %object
    .size \word, 4
\word:
    .word \label
    .endm

    .section .text.fwimage_words, "a", %progbits
    .balign 4
    KEST_IMAGE_WORD begin_bst_image, __BEGIN_BST_IMAGE__
    KEST_IMAGE_WORD end_bst_image,   __END_BST_IMAGE__
    KEST_IMAGE_WORD begin_bld_image, __BEGIN_BLD_IMAGE__
    KEST_IMAGE_WORD end_bld_image,   __END_BLD_IMAGE__
    KEST_IMAGE_WORD begin_pba_image, __BEGIN_PBA_IMAGE__
    KEST_IMAGE_WORD end_pba_image,   __END_PBA_IMAGE__
    KEST_IMAGE_WORD begin_sys_image, __BEGIN_SYS_IMAGE__
    KEST_IMAGE_WORD end_sys_image,   __END_SYS_IMAGE__
    KEST_IMAGE_WORD begin_dsp_image, __BEGIN_DSP_IMAGE__
    KEST_IMAGE_WORD end_dsp_image,   __END_DSP_IMAGE__
    KEST_IMAGE_WORD begin_rom_image, __BEGIN_ROM_IMAGE__
    KEST_IMAGE_WORD end_rom_image,   __END_ROM_IMAGE__
    KEST_IMAGE_WORD begin_lnx_image, __BEGIN_LNX_IMAGE__
    KEST_IMAGE_WORD end_lnx_image,   __END_LNX_IMAGE__
    KEST_IMAGE_WORD begin_dtb_image, __BEGIN_DTB_IMAGE__
    KEST_IMAGE_WORD end_dtb_image,   __END_DTB_IMAGE__
    KEST_IMAGE_WORD begin_rfs_image, __BEGIN_RFS_IMAGE__
    KEST_IMAGE_WORD end_rfs_image,   __END_RFS_IMAGE__

    .section .note.GNU-stack, "", %progbits
