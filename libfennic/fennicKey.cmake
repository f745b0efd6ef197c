# Key material of libfennic's encrypt_buffers/decrypt_buffers: never in the tree.
#
# fennic_read_key_file(<file> <source dir> <key var> <iv var>) reads a file outside the source
# tree holding the key and then the IV, 32 hexadecimal digits each (separated by blanks or
# lines; '#' starts a comment). A missing, malformed or in-tree file is a fatal error. The
# values are never printed.
#
# Script mode (tests): cmake -DFENNIC_KEY_FILE=<file> -DFENNIC_SOURCE_DIR=<tree> -P fennicKey.cmake
function(fennic_read_key_file file srcdir outKey outIv)
  get_filename_component(path "${file}" REALPATH)
  get_filename_component(tree "${srcdir}" REALPATH)
  string(FIND "${path}/" "${tree}/" inTree)
  if(inTree EQUAL 0)
    message(FATAL_ERROR "FENNIC_KEY_FILE: ${file}: must be outside the source tree")
  endif()
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "FENNIC_KEY_FILE: ${file}: no such file")
  endif()
  file(STRINGS "${path}" lines)
  set(words "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(REGEX MATCHALL "[^ \t\r]+" found "${line}")
    list(APPEND words ${found})
  endforeach()
  list(LENGTH words count)
  set(hex32 "^[0-9A-Fa-f]+$")
  set(ok FALSE)
  if(count EQUAL 2)
    list(GET words 0 k)
    list(GET words 1 v)
    string(LENGTH "${k}" kLen)
    string(LENGTH "${v}" vLen)
    if(kLen EQUAL 32 AND vLen EQUAL 32 AND k MATCHES "${hex32}" AND v MATCHES "${hex32}")
      set(ok TRUE)
    endif()
  endif()
  if(NOT ok)
    message(FATAL_ERROR "FENNIC_KEY_FILE: ${file}: expected the key and then the IV, "
                        "32 hexadecimal digits each")
  endif()
  set(${outKey} "${k}" PARENT_SCOPE)
  set(${outIv} "${v}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  fennic_read_key_file("${FENNIC_KEY_FILE}" "${FENNIC_SOURCE_DIR}" key iv)
  message(STATUS "FENNIC_KEY_FILE: accepted")
endif()
