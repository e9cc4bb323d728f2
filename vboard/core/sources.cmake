target_sources(vboard PRIVATE ${CMAKE_CURRENT_LIST_DIR}/clock.cpp)
target_sources(vboard PRIVATE ${CMAKE_CURRENT_LIST_DIR}/faults.cpp)
