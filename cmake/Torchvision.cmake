# torchvision's compiled operators (nms, roi_align) come from Debian's
# python3-torchvision. The library path is fixed here, at configure time, and
# compiled into the loader: it is never taken from input at run time.
find_file(NEMRAK_TORCHVISION_LIB
  NAMES _C.cpython-311-x86_64-linux-gnu.so _C.so
  PATHS /usr/lib/python3/dist-packages/torchvision
  NO_DEFAULT_PATH)
if(NOT NEMRAK_TORCHVISION_LIB)
  message(FATAL_ERROR "torchvision operator library not found: install python3-torchvision (scripts/setup)")
endif()
# Only the loader sees the path, so a change of it rebuilds one translation unit.
set_source_files_properties("${PROJECT_SOURCE_DIR}/src/utils/tv_ops.cpp" PROPERTIES
  COMPILE_DEFINITIONS "NEMRAK_TORCHVISION_LIB=\"${NEMRAK_TORCHVISION_LIB}\"")
