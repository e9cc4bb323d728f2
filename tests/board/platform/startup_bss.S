// The whole zero-initialised region of a start-up variant: KEST_TEST_BSS_LENGTH bytes.
    .section .bss.startup_test, "aw", %nobits
    .balign 4
    .global startup_test_bss
startup_test_bss:
    .space  KEST_TEST_BSS_LENGTH
    .size   startup_test_bss, KEST_TEST_BSS_LENGTH

    .section .note.GNU-stack, "", %progbits
