// Every model of the chip's own register blocks (all but the SD hosts).
#pragma once

#include "vboard/soc_block.h"
#include "vboard/soc_fio.h"
#include "vboard/soc_gpio.h"
#include "vboard/soc_i2s.h"
#include "vboard/soc_l2c.h"
#include "vboard/soc_rct.h"
#include "vboard/soc_uart.h"
#include "vboard/soc_vic.h"
