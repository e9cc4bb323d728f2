# Which packed images the programmer embeds, and the rules that bring them into the build.
#
# One setting per image, KEST_IMAGE_BST .. KEST_IMAGE_RFS, each the path of a packed file
# (header + body, as made by kestpack). With none set, the sample set of the host build
# (KEST_HOST_BUILD_DIR/fwimages) is embedded. With any set, exactly those are embedded and the
# others are absent.
#
# The chosen files are copied to ${CMAKE_BINARY_DIR}/ssp/fwprog/.temp/<name>.fw (an empty file
# for an absent image), where KestFWPROG_Images.S includes them. The first line of
# ${CMAKE_BINARY_DIR}/kest_image_set.txt names the set in use (scripts/run prints it).
#
# The tests need the sample set whatever is chosen: kest_fwprog_sample.elf and .bin always hold
# it (a second link when an own set is chosen, a copy of the programmer image otherwise).
if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()

set(KEST_FWIMAGE_NAMES bst bld pba sys dsp rom lnx dtb rfs)
set(kest_fwimage_tmp ${CMAKE_BINARY_DIR}/ssp/fwprog/.temp)
file(MAKE_DIRECTORY ${kest_fwimage_tmp})

set(kest_user_images FALSE)
foreach(name IN LISTS KEST_FWIMAGE_NAMES)
  string(TOUPPER ${name} NAME)
  set(KEST_IMAGE_${NAME} "" CACHE FILEPATH
      "Packed ${name} image to embed. Any KEST_IMAGE_* set: only those are embedded; none set: the host build's sample set")
  if(NOT KEST_IMAGE_${NAME} STREQUAL "")
    set(kest_user_images TRUE)
  endif()
endforeach()
if(NOT kest_user_images AND "${KEST_HOST_BUILD_DIR}" STREQUAL "")
  message(FATAL_ERROR "No KEST_IMAGE_* set and no KEST_HOST_BUILD_DIR for the sample set")
endif()

# Copies the nine chosen files (SRC_<name>, empty for absent) to DIR; OUT receives the copies.
function(kest_stage_images dir out)
  file(MAKE_DIRECTORY ${dir})
  set(files)
  foreach(name IN LISTS KEST_FWIMAGE_NAMES)
    set(src "${SRC_${name}}")
    set(dst ${dir}/${name}.fw)
    if(src STREQUAL "")
      set(deps)
      set(what "absent")
    else()
      set(deps "${src}")
      set(what "${src}")
    endif()
    add_custom_command(OUTPUT ${dst}
      COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DSRC=${src} -DDST=${dst}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/KestFWPROG_CopyImage.cmake
      DEPENDS ${deps} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/KestFWPROG_CopyImage.cmake
              ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/KestFWPROG_CheckImage.cmake
      COMMENT "Image ${name} for ${dir}: ${what}"
      VERBATIM)
    list(APPEND files ${dst})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

foreach(name IN LISTS KEST_FWIMAGE_NAMES)
  string(TOUPPER ${name} NAME)
  if(kest_user_images)
    set(SRC_${name} "${KEST_IMAGE_${NAME}}")
    if(NOT SRC_${name} STREQUAL "")
      get_filename_component(SRC_${name} "${SRC_${name}}" ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
      if(NOT EXISTS "${SRC_${name}}")
        message(FATAL_ERROR "KEST_IMAGE_${NAME}: ${SRC_${name}} does not exist")
      endif()
    endif()
  else()
    set(SRC_${name} "${KEST_HOST_BUILD_DIR}/fwimages/${name}.fw")
  endif()
endforeach()

# An own set: say at every configure what is wrong with it, and which set is in use.
include(${CMAKE_CURRENT_LIST_DIR}/KestFWPROG_CheckImage.cmake)
if(kest_user_images)
  set(present)
  set(absent)
  foreach(name IN LISTS KEST_FWIMAGE_NAMES)
    if(SRC_${name} STREQUAL "")
      list(APPEND absent ${name})
    else()
      kest_check_packed_image(${name} "${SRC_${name}}")
      list(APPEND present "${name} ${SRC_${name}}")
    endif()
  endforeach()
  # The device tree is written into the end of the kernel partition, as part of programming the
  # kernel; without a kernel image nothing writes it.
  if(NOT SRC_dtb STREQUAL "" AND SRC_lnx STREQUAL "")
    message(WARNING "KEST_IMAGE_DTB is set but KEST_IMAGE_LNX is not: the device tree is programmed "
                    "together with the kernel only, so this image set leaves it off the device")
  endif()
  list(JOIN present ", " present)
  list(JOIN absent " " absent)
  set(kest_image_set_text "your own set (KEST_IMAGE_* of the target build): ${present}; absent: ${absent}; cmake --preset target -U 'KEST_IMAGE_*' embeds the sample set again")
else()
  set(kest_image_set_text "the sample set, ${KEST_HOST_BUILD_DIR}/fwimages")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/kest_image_set.txt "${kest_image_set_text}\n")

kest_stage_images(${kest_fwimage_tmp} kest_fwimage_files)
add_custom_target(kest_fwimage_files DEPENDS ${kest_fwimage_files})

# The sample set staged for the tests' image, when another set is chosen.
set_property(GLOBAL PROPERTY KEST_SAMPLE_IMAGE_FILES "")
if(kest_user_images AND NOT "${KEST_HOST_BUILD_DIR}" STREQUAL "")
  foreach(name IN LISTS KEST_FWIMAGE_NAMES)
    set(SRC_${name} "${KEST_HOST_BUILD_DIR}/fwimages/${name}.fw")
  endforeach()
  kest_stage_images(${CMAKE_BINARY_DIR}/ssp/fwprog/.temp-sample kest_sample_files)
  set_property(GLOBAL PROPERTY KEST_SAMPLE_IMAGE_FILES "${kest_sample_files}")
  add_custom_target(kest_sample_image_files DEPENDS ${kest_sample_files})
endif()

# kest_fwprog_sample_image(): called once the programmer image is defined (the top directory),
# makes kest_fwprog_sample.elf and .bin with the sample set.
function(kest_fwprog_sample_image)
  get_property(files GLOBAL PROPERTY KEST_SAMPLE_IMAGE_FILES)
  set(elf ${CMAKE_BINARY_DIR}/kest_fwprog_sample.elf)
  set(bin ${CMAKE_BINARY_DIR}/kest_fwprog_sample.bin)
  if(files STREQUAL "")
    add_custom_command(OUTPUT ${elf} ${bin}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/kest_fwprog.elf ${elf}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/kest_fwprog.bin ${bin}
      DEPENDS kest_fwprog ${CMAKE_BINARY_DIR}/kest_fwprog.bin
      COMMENT "Programmer image with the sample set for the tests: kest_fwprog_sample (the same image)"
      VERBATIM)
    add_custom_target(kest_fwprog_sample ALL DEPENDS ${elf} ${bin})
  else()
    set(asm ${PROJECT_SOURCE_DIR}/firmware/ssp/fwprog/KestFWPROG_Images.S)
    kest_fw_image(kest_fwprog_sample ${asm})
    list(GET files 0 first)
    get_filename_component(dir ${first} DIRECTORY)
    target_compile_options(kest_fwprog_sample PRIVATE -Wa,-I${dir})
    add_dependencies(kest_fwprog_sample kest_sample_image_files)
    set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${files}")
  endif()
endfunction()

# The payload assembly includes the copies through the assembler's include path and is rebuilt
# when one changes. Source properties serve the programmer library, defined in the firmware
# directory; the placement test images below set their own include path.
set(kest_fwimage_asm ${CMAKE_CURRENT_LIST_DIR}/KestFWPROG_Images.S)
set_source_files_properties(${kest_fwimage_asm}
  DIRECTORY ${PROJECT_SOURCE_DIR}/firmware
  PROPERTIES
    COMPILE_OPTIONS "-Wa,-I${kest_fwimage_tmp}"
    OBJECT_DEPENDS "${kest_fwimage_files}")
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}/firmware
  CALL add_dependencies kest_fw kest_fwimage_files)

# Linker script of the programmer image, for the link of the image with its start-up code.
set(KEST_FW_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/firmware/ssp/soc/NonOs/KestFWPROG.ld
    CACHE INTERNAL "Linker script of the programmer image")

# Placement test images: a stand-in vector page, the payload and the real linker script. The
# host test (tests/unit/container) reads them to check every placement rule: one with the images
# chosen above, one with the host build's sparse set (absent images among present ones).
function(kest_placement_image target dir)
  add_executable(${target}
    ${PROJECT_SOURCE_DIR}/tests/unit/container/target/fwdata_stub.S
    ${kest_fwimage_asm})
  target_compile_options(${target} PRIVATE -Wa,-I${dir})
  target_link_options(${target} PRIVATE
    -T${KEST_FW_LINKER_SCRIPT} -Wl,-Map=${CMAKE_BINARY_DIR}/${target}.map)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${KEST_FW_LINKER_SCRIPT})
endfunction()

set(kest_placement_deps ${kest_fwimage_files})
kest_placement_image(kest_fwdata_test.elf ${kest_fwimage_tmp})
if(NOT "${KEST_HOST_BUILD_DIR}" STREQUAL "")
  foreach(name IN LISTS KEST_FWIMAGE_NAMES)
    set(SRC_${name} "${KEST_HOST_BUILD_DIR}/fwimages/sparse/${name}.fw")
  endforeach()
  kest_stage_images(${CMAKE_BINARY_DIR}/ssp/fwprog/.temp-sparse kest_sparse_files)
  kest_placement_image(kest_fwdata_sparse_test.elf ${CMAKE_BINARY_DIR}/ssp/fwprog/.temp-sparse)
  list(APPEND kest_placement_deps ${kest_sparse_files})
endif()
# Both test images compile the same assembly source; it depends on every staged file.
set_source_files_properties(${kest_fwimage_asm} PROPERTIES OBJECT_DEPENDS "${kest_placement_deps}")
