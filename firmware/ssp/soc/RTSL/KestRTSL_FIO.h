// The flash I/O block: reset and random-read mode.
#pragma once

void KestRTSL_FioResetAll(void);
void KestRTSL_FioExitRandomMode(void);
