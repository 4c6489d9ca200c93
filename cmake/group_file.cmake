# The group file's name is fixed in the program at build time. It must be a
# plain file name that Windows can create, and the program open, in the
# pack's Installer folder. Included by CMakeLists.txt; also runs on its own,
# for the release and the tests, taking the name from the environment, which
# keeps the trailing spaces -D drops, and printing what a release's file
# names add for the group (see append_figures_release_tag):
#   APPEND_FIGURES_GROUP_FILE=NAME cmake -P cmake/group_file.cmake

# The program opens its files through Windows' ANSI functions, where a whole
# path has at most 259 characters, and XP offers no way past that. A pack
# folder (the utility's own folder and the pack's below it) can take 200 of
# them; "\Installer\" takes 11; this leaves the name 48.
set(APPEND_FIGURES_GROUP_FILE_MAX_LENGTH 48)

function(append_figures_check_group_file name)
  set(problem "")
  # Bytes 1-31; a CMake string cannot hold byte 0.
  string(ASCII 1 first_byte)
  string(ASCII 31 last_control)
  string(ASCII 127 last_ascii)
  string(LENGTH "${name}" name_length)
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
  elseif(name_length GREATER APPEND_FIGURES_GROUP_FILE_MAX_LENGTH)
    set(problem "is ${name_length} characters long: at most ${APPEND_FIGURES_GROUP_FILE_MAX_LENGTH} leave room for the pack's folder in the 259 characters of a path the program can open (see docs/windows.md)")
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
    # Windows file names ignore case.
    string(TOLOWER "${name}" lower)
    if(stem MATCHES "^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9]|CONIN\\$|CONOUT\\$)$")
      set(problem "is the reserved Windows device name ${stem}")
    elseif(lower MATCHES "^[^.~]*~[0-9]+(\\.[^.]*)?$" AND stem MATCHES "^.?.?.?.?.?.?.?.?$"
           AND NOT lower MATCHES "\\.[^.][^.][^.][^.]")
      # Windows may give a file of a longer name such a short name too
      # (APPEND~1.TXT for append-figures.txt), and opens whichever file
      # holds it: the program would read its own text as the group file.
      set(problem "has the form of a short (8.3) name Windows gives files of longer names, such as APPEND~1.TXT for append-figures.txt, and may name another file in the Installer folder")
    elseif(lower STREQUAL "append-figures.exe" OR lower STREQUAL "append-figures.txt")
      set(problem "is the name of a file the release puts in the Installer folder, which would replace the group file or be replaced by it")
    endif()
  endif()
  if(problem)
    message(FATAL_ERROR "APPEND_FIGURES_GROUP_FILE \"${name}\" ${problem}. "
                        "It names the group file the program reads in the pack's Installer folder: "
                        "give a plain Windows file name such as group19_figures.txt.")
  endif()
endfunction()

# What a release for the group adds to its file names: nothing for the
# default; for any other, "-" and the name spelt so that it can be read
# back: lower-case letters, digits, ".", "_" and "-" as they are, every
# other byte (upper-case letters too) as "%" and its two hex digits in
# upper case. Two names never share a zip, even where file names ignore
# case, since the spelling has no upper-case letter of its own.
function(append_figures_release_tag name out)
  set(tag "")
  if(NOT name STREQUAL "group19_figures.txt")
    string(LENGTH "${name}" length)
    if(length GREATER 0)
      math(EXPR last "${length} - 1")
      foreach(i RANGE ${last})
        string(SUBSTRING "${name}" ${i} 1 c)
        if(c MATCHES "^[a-z0-9._-]$")
          string(APPEND tag "${c}")
        else()
          string(HEX "${c}" hex)
          string(TOUPPER "${hex}" hex)
          string(APPEND tag "%${hex}")
        endif()
      endforeach()
    endif()
    set(tag "-${tag}")
  endif()
  set(${out} "${tag}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  append_figures_check_group_file("$ENV{APPEND_FIGURES_GROUP_FILE}")
  append_figures_release_tag("$ENV{APPEND_FIGURES_GROUP_FILE}" tag)
  # message() writes to standard error or adds "-- ": echo gives the bare tag.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${tag}")
endif()
