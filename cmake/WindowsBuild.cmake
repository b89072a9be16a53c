# Settings of the Windows build (cross-built with cmake/toolchain-mingw64.cmake).
#
# VANTREL_WINDOWS_DEPS is the folder scripts/build-windows-deps.sh fills:
# OpenH264, libyuv and GoogleTest built for Windows, as static libraries that
# go into vantrel.dll and the test programs, and libpng with zlib for the tools.
set(VANTREL_WINDOWS_DEPS "" CACHE PATH "Cross-built dependencies (scripts/build-windows-deps.sh)")
if(NOT VANTREL_WINDOWS_DEPS OR NOT EXISTS "${VANTREL_WINDOWS_DEPS}/lib/libopenh264.a")
  message(FATAL_ERROR "Set VANTREL_WINDOWS_DEPS to the folder printed by scripts/build-windows-deps.sh")
endif()

# No runtime DLLs of the compiler beside ours: libgcc, libstdc++ and winpthread
# are linked in, so vantrel.dll imports only system DLLs.
add_link_options(-static)
# The programs find vantrel.dll in their own folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# Windows 7 API level and the WIN32_LEAN_AND_MEAN subset; no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

add_library(vantrel_dep_openh264 INTERFACE)
target_include_directories(vantrel_dep_openh264 INTERFACE ${VANTREL_WINDOWS_DEPS}/include)
target_link_libraries(vantrel_dep_openh264 INTERFACE ${VANTREL_WINDOWS_DEPS}/lib/libopenh264.a)

add_library(vantrel_dep_yuv INTERFACE)
target_include_directories(vantrel_dep_yuv INTERFACE ${VANTREL_WINDOWS_DEPS}/include)
target_link_libraries(vantrel_dep_yuv INTERFACE ${VANTREL_WINDOWS_DEPS}/lib/libyuv.a)

add_library(vantrel_dep_png INTERFACE)
target_include_directories(vantrel_dep_png INTERFACE ${VANTREL_WINDOWS_DEPS}/include)
target_link_libraries(vantrel_dep_png INTERFACE ${VANTREL_WINDOWS_DEPS}/lib/libpng.a
  ${VANTREL_WINDOWS_DEPS}/lib/libz.a)

set(GTest_DIR ${VANTREL_WINDOWS_DEPS}/lib/cmake/GTest CACHE PATH "" FORCE)
