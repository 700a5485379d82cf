# cmake -DSOURCE=<front end> -DDEST=<staged copy> -DPROBE=<probe script> -P stage_page.cmake
# The real front end with the probe script loaded after main.js. Files are
# rewritten only when their bytes change, so an unchanged page rebuilds
# nothing.
cmake_minimum_required(VERSION 3.21)

# Editor and version-control leftovers are not part of the page.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE} ${SOURCE}/*)
list(FILTER files EXCLUDE REGEX "(^|/)\\.")
foreach(file IN LISTS files)
  if(NOT file STREQUAL "index.html")
    get_filename_component(dir ${DEST}/${file} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${SOURCE}/${file} ${DEST}/${file} ONLY_IF_DIFFERENT)
  endif()
endforeach()
file(COPY_FILE ${PROBE} ${DEST}/gui-probe.js ONLY_IF_DIFFERENT)

# A file the front end dropped leaves the copy too.
file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE ${DEST} ${DEST}/*)
foreach(file IN LISTS staged)
  if(NOT file IN_LIST files AND NOT file STREQUAL "gui-probe.js")
    file(REMOVE ${DEST}/${file})
  endif()
endforeach()

# The probe is a file of the page's own origin: the page's policy runs no
# inline script.
file(READ ${SOURCE}/index.html page)
string(REGEX MATCH "<script[^>]* src=\"main\\.js[^\"]*\"[^>]*></script>" main_tag "${page}")
if(NOT main_tag)
  message(FATAL_ERROR "${SOURCE}/index.html loads no main.js: the probe has no place")
endif()
string(REPLACE "${main_tag}" "${main_tag}\n  <script src=\"gui-probe.js\"></script>" page "${page}")
set(old "")
if(EXISTS ${DEST}/index.html)
  file(READ ${DEST}/index.html old)
endif()
if(NOT old STREQUAL page)
  file(WRITE ${DEST}/index.html "${page}")
endif()
