/* The board's own test images: loaded at 0x00100000 and started at their first word. */
ENTRY(_start)
MEMORY { ram (rwx) : ORIGIN = 0x00100000, LENGTH = 0x03CA0000 }
SECTIONS
{
  .text : {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
  } > ram
  .data : { *(.data .data.*) } > ram
  __image_end = .;
  .bss (NOLOAD) : {
    . = ALIGN(8);
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    __bss_end = .;
    . = . + 0x4000;
    __stack_top = .;
  } > ram
  end = .;
  /DISCARD/ : { *(.ARM.exidx* .ARM.attributes .comment) }
}
