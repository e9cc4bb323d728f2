# sources of models/soc: the chip's own register blocks
target_sources(vboard PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rct.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iomux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/i2s.cpp
  ${CMAKE_CURRENT_LIST_DIR}/l2c310.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fio.cpp
)
