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

# A file that is not a packed image still gets embedded (the programmer refuses it at run time
# and says why), but say so now: it is almost always a wrong setting.
file(SIZE "${SRC}" size)
if(size EQUAL 0)
  # nothing to check: an absent image
elseif(size LESS 256)
  message(WARNING "${NAME} image ${SRC}: ${size} bytes, shorter than an image header")
else()
  file(READ "${SRC}" head LIMIT 28 HEX)
  # Little-endian word at byte offset OFF of the header.
  macro(header_word OFF VAR)
    set(${VAR} "")
    foreach(i 3 2 1 0)
      math(EXPR pos "(${OFF} + ${i}) * 2")
      string(SUBSTRING "${head}" ${pos} 2 byte)
      string(APPEND ${VAR} "${byte}")
    endforeach()
  endmacro()
  header_word(12 img_len_hex)
  header_word(24 magic_hex)
  math(EXPR img_len "0x${img_len_hex}")
  if(NOT magic_hex STREQUAL "a324eb90")
    message(WARNING "${NAME} image ${SRC}: header magic is 0x${magic_hex}, not 0xa324eb90")
  endif()
  math(EXPR expect "256 + ${img_len}")
  if(NOT size EQUAL expect)
    message(WARNING "${NAME} image ${SRC}: ${size} bytes, but its header gives 256 + ${img_len}")
  endif()
endif()
file(COPY_FILE "${SRC}" "${DST}")
