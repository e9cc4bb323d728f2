# The eMMC device: card model, media storage and command log.
target_sources(vboard PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
)
