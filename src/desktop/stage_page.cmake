# cmake -DSOURCE=<front end> -DDEST=<staged copy> -DVERSION=<version>
#       -DKEY_PREFIX=<platform key prefix> -DGALLERY_DOMAIN=<theme gallery's domain>
#       -DSETUP_STAGES_FILE=<the setup stages as JSON> -DERROR_CODES_FILE=<the error codes as JSON>
#       [-DPROBE=<probe script>] -P stage_page.cmake
# The front end as the program carries it: the build settings filled into
# its pages and scripts (written there as @HELMWISE_VERSION@,
# @HELMWISE_PLATFORM_KEY_PREFIX@, @HELMWISE_THEME_GALLERY_DOMAIN@ and
# @HELMWISE_SETUP_STAGES@, @HELMWISE_ERROR_CODES@), and
# for the window test a probe script
# loaded after main.js. Files are rewritten only when their bytes change, so
# an unchanged page rebuilds nothing.
cmake_minimum_required(VERSION 3.21)

# A setting left out would be filled in as nothing.
foreach(setting VERSION KEY_PREFIX GALLERY_DOMAIN SETUP_STAGES_FILE ERROR_CODES_FILE)
  if("${${setting}}" STREQUAL "")
    message(FATAL_ERROR "stage_page.cmake needs -D${setting}")
  endif()
endforeach()

# The setup run's stages as the program's table gives them, as JSON inside
# a script's template string (the table holds no quote, backtick, $ or
# backslash).
file(READ ${SETUP_STAGES_FILE} setup_stages)
# The error codes as the program's table names them, a JSON array of names
# in a template string too; a script that names a code as ERROR_CODES.NAME
# must name one of them.
file(READ ${ERROR_CODES_FILE} error_codes)
string(JSON code_count LENGTH "${error_codes}")
set(known_codes "")
math(EXPR last_code "${code_count} - 1")
foreach(i RANGE ${last_code})
  string(JSON code GET "${error_codes}" ${i})
  list(APPEND known_codes ${code})
endforeach()

# Editor and version-control leftovers are not part of the page.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE} ${SOURCE}/*)
list(FILTER files EXCLUDE REGEX "(^|/)\\.")
foreach(file IN LISTS files)
  get_filename_component(dir ${DEST}/${file} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  if(NOT file MATCHES "\\.(html|js)$")
    file(COPY_FILE ${SOURCE}/${file} ${DEST}/${file} ONLY_IF_DIFFERENT)
    continue()
  endif()
  file(READ ${SOURCE}/${file} text)
  string(REPLACE "@HELMWISE_VERSION@" "${VERSION}" text "${text}")
  string(REPLACE "@HELMWISE_PLATFORM_KEY_PREFIX@" "${KEY_PREFIX}" text "${text}")
  string(REPLACE "@HELMWISE_THEME_GALLERY_DOMAIN@" "${GALLERY_DOMAIN}" text "${text}")
  string(REPLACE "@HELMWISE_SETUP_STAGES@" "${setup_stages}" text "${text}")
  string(REPLACE "@HELMWISE_ERROR_CODES@" "${error_codes}" text "${text}")
  string(REGEX MATCHALL "ERROR_CODES\\.[A-Za-z0-9_]+" named "${text}")
  foreach(reference IN LISTS named)
    string(REPLACE "ERROR_CODES." "" code "${reference}")
    if(NOT code IN_LIST known_codes)
      message(FATAL_ERROR "${SOURCE}/${file} names ${reference}, which is no error code")
    endif()
  endforeach()
  string(REGEX MATCH "@HELMWISE_[A-Z_]*@" unknown "${text}")
  if(unknown)
    message(FATAL_ERROR "${SOURCE}/${file} names ${unknown}, which is no build setting")
  endif()
  # The probe is a file of the page's own origin: the page's policy runs no
  # inline script.
  if(PROBE AND file STREQUAL "index.html")
    string(REGEX MATCH "<script[^>]* src=\"main\\.js[^\"]*\"[^>]*></script>" main_tag "${text}")
    if(NOT main_tag)
      message(FATAL_ERROR "${SOURCE}/index.html loads no main.js: the probe has no place")
    endif()
    string(REPLACE "${main_tag}" "${main_tag}\n  <script src=\"gui-probe.js\"></script>" text "${text}")
  endif()
  set(old "")
  if(EXISTS ${DEST}/${file})
    file(READ ${DEST}/${file} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${DEST}/${file} "${text}")
  endif()
endforeach()
if(PROBE)
  file(COPY_FILE ${PROBE} ${DEST}/gui-probe.js ONLY_IF_DIFFERENT)
  list(APPEND files gui-probe.js)
endif()

# A file the front end dropped leaves the copy too.
file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE ${DEST} ${DEST}/*)
foreach(file IN LISTS staged)
  if(NOT file IN_LIST files)
    file(REMOVE ${DEST}/${file})
  endif()
endforeach()
