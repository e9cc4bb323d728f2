# sources of models/sdhost: target_sources(vboard PRIVATE ${CMAKE_CURRENT_LIST_DIR}/...)
