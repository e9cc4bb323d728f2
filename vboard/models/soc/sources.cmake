# sources of models/soc: target_sources(vboard PRIVATE ${CMAKE_CURRENT_LIST_DIR}/...)
