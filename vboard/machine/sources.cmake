# sources of machine: target_sources(vboard PRIVATE ${CMAKE_CURRENT_LIST_DIR}/...)
