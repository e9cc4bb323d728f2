# Build step: puts one packed image where the payload assembly includes it.
#   cmake -DNAME=<image> -DSRC=<packed file or empty> -DDST=<file> -P KestFWPROG_CopyImage.cmake
# An empty SRC, or an empty file, makes DST an empty file: the image is absent from the payload.
if(SRC STREQUAL "")
  file(WRITE "${DST}" "")
  return()
endif()
if(NOT EXISTS "${SRC}")
  message(FATAL_ERROR "${NAME} image ${SRC} does not exist")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/KestFWPROG_CheckImage.cmake)
kest_check_packed_image(${NAME} "${SRC}")
file(COPY_FILE "${SRC}" "${DST}")
