# sources of models/sdhost: the SD host controller model
target_sources(vboard PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sdhost.cpp)
