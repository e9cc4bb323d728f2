/* Memory layout of the programmer image.
 *
 * The host tool loads everything from __BEGIN_FIRMWARE_IMAGE__ (0x00100000) up to
 * __END_FIRMWARE_IMAGE__ and starts it at its first word. Above the loaded image lie, in order,
 * the sector bounce buffers, the zero-initialised data (with the erase, flash I/O and read-back
 * buffers at its start), the mode stacks and the unused heap; the result and command areas for
 * the host tool sit at fixed addresses near the top of RAM. Only the zero-initialised data
 * between __bss_start and __bss_end is cleared at start.
 *
 * The SD host's single-address DMA pauses at every 512 KiB boundary of system memory. No buffer
 * that a transfer uses may straddle one: each is placed inside one 512 KiB window, and the
 * checks at the end refuse a link that breaks that.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(__vector)

/* Code, read-only and initialised data, without the embedded images. Past 64 KiB the payload
 * moves to the next 64 KiB boundary, and a full set of images no longer leaves room for the
 * buffers and stacks below the result area. */
KEST_IMAGE_BUDGET = 64K;

/* The SD host's DMA window: a transfer's buffer lies inside one of these. */
KEST_DMA_WINDOW = 512K;

KEST_SVC_STACK_SIZE = 32K;
KEST_IRQ_STACK_SIZE = 256;
KEST_FIQ_STACK_SIZE = 256;
KEST_UND_STACK_SIZE = 256;
KEST_ABT_STACK_SIZE = 256;
KEST_SYS_STACK_SIZE = 32K;

/* One loadable segment: exactly what the host tool loads. The regions above it are in no
 * segment, so an ELF loader neither zero-fills them nor overwrites the result area. */
PHDRS
{
  image PT_LOAD FLAGS(7);
}

MEMORY
{
  RAM       (rwx) : ORIGIN = 0x00100000, LENGTH = 0x03DA0000 - 0x00100000
  MEMFWPROG (rw)  : ORIGIN = 0x03DA0000, LENGTH = 128K
}

SECTIONS
{
  /* The vector page comes first: the image is entered at its first word. */
  .text :
  {
    __BEGIN_FIRMWARE_IMAGE__ = .;
    KEEP(*(.vector))
    *(.text .text.* .gnu.linkonce.t.*)
    *(.init .fini)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    . = ALIGN(4);
  } > RAM :image

  .rodata : ALIGN(4)
  {
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  } > RAM

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > RAM
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > RAM

  /* Nothing runs constructors or destructors: every global is constant-initialised, and the
   * image must have none of these tables. */
  .preinit_array :
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
  } > RAM
  .init_array :
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > RAM
  .fini_array :
  {
    __fini_array_start = .;
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array))
    __fini_array_end = .;
  } > RAM
  .ctors :
  {
    __ctors_start = .;
    KEEP(*(SORT(.ctors.*)))
    KEEP(*(.ctors))
    __ctors_end = .;
  } > RAM
  .dtors :
  {
    __dtors_start = .;
    KEEP(*(SORT(.dtors.*)))
    KEEP(*(.dtors))
    __dtors_end = .;
  } > RAM

  /* Initialised data is used where it is loaded. The zero fill up to the 64 KiB boundary is
   * part of this section (which therefore always has file contents), so it is in the loaded
   * image as zeros. */
  .data (TYPE = SHT_PROGBITS) : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    __data_end = .;
    . = ALIGN(64K);
  } > RAM

  /* The embedded images, the last part of the loaded image. */
  .fwdata : ALIGN(64K)
  {
    __fwdata_start = .;
    KEEP(*(.fwdata))
    . = ALIGN(2048);
    __END_FIRMWARE_IMAGE__ = .;
  } > RAM

  /* The storage driver's sector bounce buffers, 1 KiB each on 1 KiB boundaries (so each lies
   * inside one DMA window); not zeroed at start. */
  .bss.noinit (NOLOAD) :
  {
    __noinit_start = .;
    *(.bss.noinit .bss.noinit.*)
    __noinit_end = .;
  } > RAM :NONE

  /* Zero-initialised data, from __bss_start to __bss_end, cleared at start in 40-byte blocks,
   * then words. It begins with the DMA buffers, each in a section of its own on a boundary of
   * its size rounded up to a power of two, so that it lies inside one DMA window: the 256 KiB
   * erase buffer, the 512 KiB flash I/O buffer (right after it, so that the erase buffer fills
   * the space below the flash I/O buffer's window whenever it can), the 16 KiB read-back buffer
   * and the card layer's 1 KiB register buffer (EXT_CSD and the self-check). A section without
   * its buffer takes no space. The alignment gaps are zeroed with the rest, and so is the flash
   * I/O buffer, though nothing needs that. */
  __bss_start = .;
  .bss.dma.erase (NOLOAD) : ALIGN(256K) { *(.bss.*EraseFwBuf*) } > RAM :NONE
  .bss.dma.fio (NOLOAD) : ALIGN(KEST_DMA_WINDOW) { *(.bss.g_FioBuf) } > RAM :NONE
  .bss.dma.check (NOLOAD) : ALIGN(16K) { *(.bss.*CheckBuf*) } > RAM :NONE
  .bss.dma.regs (NOLOAD) : ALIGN(1K) { *(.bss.*g_SdChk*) } > RAM :NONE
  .bss (NOLOAD) :
  {
    *(.bss .bss.* .gnu.linkonce.b.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM :NONE

  /* Mode stacks, each growing down from its end; not zeroed. The supervisor stack holds the
   * storage driver's small on-stack DMA buffers, so it moves to the next DMA window when it
   * would straddle a boundary. */
  .stack (NOLOAD) : ALIGN(8)
  {
    . = (. / KEST_DMA_WINDOW != (. + KEST_SVC_STACK_SIZE - 1) / KEST_DMA_WINDOW) ? ALIGN(KEST_DMA_WINDOW) : .;
    __svc_stack_start = .;
    . += KEST_SVC_STACK_SIZE;
    __svc_stack_end = .;
    __irq_stack_start = .;
    . += KEST_IRQ_STACK_SIZE;
    __irq_stack_end = .;
    __fiq_stack_start = .;
    . += KEST_FIQ_STACK_SIZE;
    __fiq_stack_end = .;
    __und_stack_start = .;
    . += KEST_UND_STACK_SIZE;
    __und_stack_end = .;
    __abt_stack_start = .;
    . += KEST_ABT_STACK_SIZE;
    __abt_stack_end = .;
    __sys_stack_start = .;
    . += KEST_SYS_STACK_SIZE;
    __sys_stack_end = .;
  } > RAM :NONE

  /* The C library heap starts here; the programmer never allocates. */
  end = __sys_stack_end;
  PROVIDE(_end = end);

  /* Result record for the host tool, then the command area, which nothing uses. */
  .memfwprog (NOLOAD) :
  {
    __memfwprog_result = .;
    . += 64K;
    __memfwprog_command = .;
    . += 64K;
  } > MEMFWPROG :NONE
}

ASSERT(__BEGIN_FIRMWARE_IMAGE__ == 0x00100000, "the image must start at its load address")
ASSERT(__vector == __BEGIN_FIRMWARE_IMAGE__, "the vector page must be the first thing in the image")
ASSERT(__data_end - __BEGIN_FIRMWARE_IMAGE__ <= KEST_IMAGE_BUDGET,
       "code, read-only and initialised data exceed the 64 KiB image budget")
ASSERT(__init_array_end == __init_array_start, "static constructors or destructors are never run")
ASSERT(__preinit_array_end == __preinit_array_start, "pre-initialisation functions are never run")
ASSERT(__fini_array_end == __fini_array_start, "static destructors are never run")
ASSERT(__ctors_end == __ctors_start, "constructor tables (.ctors) are never run")
ASSERT(__dtors_end == __dtors_start, "destructor tables (.dtors) are never run")
ASSERT(__fwdata_start % 64K == 0, "the embedded images must start on a 64 KiB boundary")
ASSERT(__noinit_start == __END_FIRMWARE_IMAGE__, "the sector bounce buffers must follow the loaded image")
ASSERT(__bss_start == __noinit_end, "the zero-initialised data must follow the sector bounce buffers")
ASSERT(SIZEOF(.bss.dma.erase) == 0 ||
       ADDR(.bss.dma.erase) / KEST_DMA_WINDOW == (ADDR(.bss.dma.erase) + SIZEOF(.bss.dma.erase) - 1) / KEST_DMA_WINDOW,
       "the erase buffer straddles a 512 KiB DMA boundary")
ASSERT(SIZEOF(.bss.dma.fio) == 0 ||
       ADDR(.bss.dma.fio) / KEST_DMA_WINDOW == (ADDR(.bss.dma.fio) + SIZEOF(.bss.dma.fio) - 1) / KEST_DMA_WINDOW,
       "the flash I/O buffer straddles a 512 KiB DMA boundary")
ASSERT(SIZEOF(.bss.dma.check) == 0 ||
       ADDR(.bss.dma.check) / KEST_DMA_WINDOW == (ADDR(.bss.dma.check) + SIZEOF(.bss.dma.check) - 1) / KEST_DMA_WINDOW,
       "the read-back buffer straddles a 512 KiB DMA boundary")
ASSERT(SIZEOF(.bss.dma.regs) == 0 ||
       ADDR(.bss.dma.regs) / KEST_DMA_WINDOW == (ADDR(.bss.dma.regs) + SIZEOF(.bss.dma.regs) - 1) / KEST_DMA_WINDOW,
       "the card layer's register buffer straddles a 512 KiB DMA boundary")
ASSERT(__svc_stack_start / KEST_DMA_WINDOW == (__svc_stack_end - 1) / KEST_DMA_WINDOW,
       "the supervisor stack straddles a 512 KiB DMA boundary")
ASSERT(__sys_stack_end <= 0x03DA0000, "the system stack ends past the result area")
ASSERT(end <= __memfwprog_result, "images, buffers and stacks run into the result area")
ASSERT(__memfwprog_result == 0x03DA0000, "the result area address is published to the host tool")
ASSERT(__memfwprog_command == 0x03DB0000, "the command area address is published to the host tool")
