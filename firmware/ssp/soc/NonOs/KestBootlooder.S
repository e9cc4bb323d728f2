// Start-up code: the first thing in the program image and the first code that runs.
//
// The host tool loads the whole image at 0x00100000 and starts it at its first word. Every core
// that starts runs the reset handler: each processor mode gets its stack, the floating-point
// unit is enabled, every core but core 0 is parked, and core 0 clears the zero-initialised data
// and branches to main. Nothing here touches the MMU, the caches or the vector base; exceptions
// are never handled (each entry is a breakpoint) and interrupts stay masked.
//
// Nothing before init_vfpv3 may use a floating-point instruction: the unit is off until then.

    .syntax unified
    .arm

// ---- The vector page, at image offset 0 ------------------------------------------------------
    .section .vector, "ax", %progbits
    .global __vector
    .type   __vector, %function
__vector:
    b       _KestResetHandler           // 0x00 reset, the image's entry
    b       Undefined_Addr              // 0x04 undefined instruction
    b       SWI_Addr                    // 0x08 supervisor call
    b       Prefetch_Addr               // 0x0C prefetch abort
    b       Abort_Addr                  // 0x10 data abort
    b       .                           // 0x14 reserved
    ldr     pc, IrqVectorWord           // 0x18 IRQ
    ldr     pc, FiqVectorWord           // 0x1C FIQ
    .rept 8                             // 0x20 .. 0x3C
    nop
    .endr

// Published for the host tool, which reads the result record at this address after the run.
    .global memfwprog_result_address
memfwprog_result_address:
    .word   __memfwprog_result          // 0x40
    .rept 3                             // 0x44 .. 0x4C
    nop
    .endr

// Published for the host tool; the programmer itself never uses the command area.
    .global memfwprog_command_address
memfwprog_command_address:
    .word   __memfwprog_command         // 0x50
    .rept 3                             // 0x54 .. 0x5C
    nop
    .endr

// ---- Reset handler, at offset 0x60 -----------------------------------------------------------
    .global _KestResetHandler
    .global __KestProgramStart
    .type   _KestResetHandler, %function
    .type   __KestProgramStart, %function
_KestResetHandler:
__KestProgramStart:
    // Core number (MPIDR bits 1-0) selects the core's row of the stack table. r0 and r1 are not
    // banked in any mode, so they survive the mode changes below.
    mrc     p15, 0, r0, c0, c0, 5
    and     r0, r0, #3
    adr     r1, Core0UndStack
    add     r1, r1, r0, lsl #4          // rows of six words: 16 r0 + 8 r0
    add     r1, r1, r0, lsl #3

    // Each mode in turn, IRQ and FIQ masked, ARM state; the flags stay as the loader left them.
    msr     cpsr_c, #0xD1               // FIQ
    ldr     sp, [r1, #12]
    msr     cpsr_c, #0xD2               // IRQ
    ldr     sp, [r1, #8]
    msr     cpsr_c, #0xD7               // abort
    ldr     sp, [r1, #4]
    msr     cpsr_c, #0xDB               // undefined
    ldr     sp, [r1, #0]
    msr     cpsr_c, #0xDF               // system
    ldr     sp, [r1, #20]
    msr     cpsr_c, #0xD3               // supervisor, for the rest of the run
    ldr     sp, [r1, #16]

    bl      init_vfpv3

    cmp     r0, #0
    beq     ContinueCore0Init

// Any other core waits for a release flag that nothing in the system writes, so it stays here
// for good and never uses a stack or writes memory. The flag is an aligned word of the loaded
// image (initialised data), so it holds its image value, not whatever memory held.
    .global Core1Waiting
Core1Waiting:
    ldr     r1, =KestCoreReleaseFlag
1:  ldr     r2, [r1]
    cmp     r2, #0xA5
    bne     1b
    mov     r1, #0
    ldr     r1, [r1]                    // released: jump to the address held at address 0
    bx      r1

// Core 0: zero the zero-initialised data, ten registers (40 bytes) at a time while at least 40
// bytes remain, then word by word. Both bounds are word-aligned.
ContinueCore0Init:
    ldr     r0, BSS_START
    ldr     r1, BSS_END
    mov     r2, #0
    mov     r3, #0
    mov     r4, #0
    mov     r5, #0
    mov     r6, #0
    mov     r7, #0
    mov     r8, #0
    mov     r9, #0
    mov     r10, #0
    mov     r11, #0
BssZeroInit:
    sub     r12, r1, r0
    cmp     r12, #40
    blo     BssZeroInitRemain
    stmia   r0!, {r2-r11}
    b       BssZeroInit
BssZeroInitRemain:
    cmp     r0, r1
    bhs     BssInitDone
    str     r2, [r0], #4
    b       BssZeroInitRemain

// main takes no arguments and normally never returns (it leaves through address 0). Its one
// early return lands in stop, a defined halt, rather than back in this sequence.
BssInitDone:
    ldr     lr, =stop
    b       main

// Full access to coprocessors 10 and 11, then the unit on with flush-to-zero and default NaN,
// rounding to nearest and no traps. Uses no stack.
    .type   init_vfpv3, %function
init_vfpv3:
    mrc     p15, 0, r1, c1, c0, 2       // CPACR
    orr     r1, r1, #0x00F00000
    mcr     p15, 0, r1, c1, c0, 2
    mov     r1, #0
    mcr     p15, 0, r1, c7, c5, 4       // instruction synchronisation barrier
    mov     r1, #0x40000000
    vmsr    fpexc, r1
    mov     r1, #0x03000000
    vmsr    fpscr, r1
    bx      lr

// Halts the core: twelve breakpoints, then the exception entries' own.
    .global stop
    .type   stop, %function
stop:
    .rept 12
    bkpt    #0
    .endr
    .global Undefined_Addr, SWI_Addr, Prefetch_Addr, Abort_Addr, IRQ_Addr, FIQ_Addr
    .type   Undefined_Addr, %function
    .type   SWI_Addr, %function
    .type   Prefetch_Addr, %function
    .type   Abort_Addr, %function
    .type   IRQ_Addr, %function
    .type   FIQ_Addr, %function
Undefined_Addr:
    bkpt    #0
SWI_Addr:
    bkpt    #0
Prefetch_Addr:
    bkpt    #0
Abort_Addr:
    bkpt    #0
IRQ_Addr:
    bkpt    #0
FIQ_Addr:
    bkpt    #0

// Literal words of the vector page and the reset handler.
IrqVectorWord:
    .word   IRQ_Addr
FiqVectorWord:
    .word   FIQ_Addr
BSS_START:
    .word   __bss_start
BSS_END:
    .word   __bss_end

// Stack table: one row per core of six stack tops (undefined, abort, IRQ, FIQ, supervisor,
// system). Only core 0 has a row; the other cores never use a stack.
    .global Core0UndStack, Core0AbtStack, Core0IrqStack, Core0FiqStack, Core0SvcStack, Core0SysStack
Core0UndStack:
    .word   __und_stack_end
Core0AbtStack:
    .word   __abt_stack_end
Core0IrqStack:
    .word   __irq_stack_end
Core0FiqStack:
    .word   __fiq_stack_end
Core0SvcStack:
    .word   __svc_stack_end
Core0SysStack:
    .word   __sys_stack_end
    .ltorg

// The release flag of the parked cores: initialised data, never written.
    .section .data.KestCoreReleaseFlag, "aw", %progbits
    .balign 4
    .global KestCoreReleaseFlag
    .type   KestCoreReleaseFlag, %object
KestCoreReleaseFlag:
    .word   0
    .size   KestCoreReleaseFlag, 4

    .section .note.GNU-stack, "", %progbits
