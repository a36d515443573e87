# cmake -DFILE=<path> -DMIN_SIZE=<bytes> -P pad_file.cmake
# Appends '#' bytes to FILE until it holds at least MIN_SIZE bytes.
file(SIZE "${FILE}" size)
if(size LESS MIN_SIZE)
  math(EXPR missing "${MIN_SIZE} - ${size}")
  string(REPEAT "#" ${missing} padding)
  file(APPEND "${FILE}" "${padding}")
endif()
