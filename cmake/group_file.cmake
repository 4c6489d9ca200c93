# The group file's name is fixed in the program at build time. It must be a
# plain file name that Windows can create in the pack's Installer folder.
# Included by CMakeLists.txt; also runs on its own, for the tests, taking
# the name from the environment, which keeps the trailing spaces -D drops:
#   APPEND_FIGURES_GROUP_FILE=NAME cmake -P cmake/group_file.cmake

function(append_figures_check_group_file name)
  set(problem "")
  # Bytes 1-31; a CMake string cannot hold byte 0.
  string(ASCII 1 first_byte)
  string(ASCII 31 last_control)
  string(ASCII 127 last_ascii)
  if(name STREQUAL "")
    set(problem "is empty")
  elseif(name MATCHES "[/\\\\]")
    set(problem "holds a folder separator (/ or \\); the file must sit in the Installer folder itself")
  elseif(name MATCHES "[<>:\"|?*]")
    set(problem "holds one of the characters Windows forbids in a file name: < > : \" | ? *")
  elseif(name MATCHES "[${first_byte}-${last_control}]")
    set(problem "holds a control character (bytes 1 to 31)")
  elseif(name MATCHES "[^${first_byte}-${last_ascii}]")
    # The program opens files through the ANSI API, whose code page differs
    # between machines: only ASCII names the same file everywhere.
    set(problem "holds a character outside ASCII")
  elseif(name STREQUAL "." OR name STREQUAL "..")
    set(problem "is a folder, not a file name")
  elseif(name MATCHES "[ .]$")
    set(problem "ends in a space or a dot, which Windows drops from file names")
  else()
    # Windows takes the part before the first dot, trailing spaces dropped,
    # as the device, whatever the extension.
    string(REGEX REPLACE "\\..*$" "" stem "${name}")
    string(REGEX REPLACE " +$" "" stem "${stem}")
    string(TOUPPER "${stem}" stem)
    if(stem MATCHES "^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$")
      set(problem "is the reserved Windows device name ${stem}")
    endif()
  endif()
  if(problem)
    message(FATAL_ERROR "APPEND_FIGURES_GROUP_FILE \"${name}\" ${problem}. "
                        "It names the group file the program reads in the pack's Installer folder: "
                        "give a plain Windows file name such as group19_figures.txt.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  append_figures_check_group_file("$ENV{APPEND_FIGURES_GROUP_FILE}")
endif()
