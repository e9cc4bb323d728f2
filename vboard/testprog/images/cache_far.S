/* The routines of cache.S with one more routine 8 KiB further on: the maintenance instructions
   then lie too far apart to share one hook. */
#include "images/cache.S"
        .text
        .space  8192
        .global far_store_clean_dsb
far_store_clean_dsb:
        str     r1, [r0]
        mcr     p15, 0, r0, c7, c10, 1
        dsb     sy
        bx      lr
