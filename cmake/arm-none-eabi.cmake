# Cross toolchain for the programmer image: Cortex-A9, ARM state, hard float, newlib-nano.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(KEST_CPU_FLAGS "-mcpu=cortex-a9 -marm -mfloat-abi=hard -mfpu=vfpv3-d16")
set(CMAKE_C_FLAGS_INIT "${KEST_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${KEST_CPU_FLAGS} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${KEST_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KEST_CPU_FLAGS} --specs=nano.specs -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# CMake seeds the flag variables above into a build tree's cache once. A tree configured while
# the unit was still named plain vfpv3 (whose code may use d16-d31, which a 16-register VFPv3
# lacks) gets the 16-register name on its next configure.
foreach(kest_flags CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_ASM_FLAGS CMAKE_EXE_LINKER_FLAGS)
  if(DEFINED CACHE{${kest_flags}} AND "$CACHE{${kest_flags}}" MATCHES "-mfpu=vfpv3( |$)")
    string(REGEX REPLACE "-mfpu=vfpv3( |$)" "-mfpu=vfpv3-d16\\1" kest_value "$CACHE{${kest_flags}}")
    set(${kest_flags} "${kest_value}" CACHE STRING "" FORCE)
  endif()
endforeach()
