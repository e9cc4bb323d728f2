target_sources(vboard PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/machine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cache_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_pages.cpp
)
