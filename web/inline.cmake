# Builds the single page: every "<!-- @inline FILE -->" line of web/page.html
# is replaced by the text of FILE (relative to web/), so the server can send
# one self-contained file while its sources stay small and readable. A script
# or style sheet of our own under web/ (node_modules holds the libraries, of
# which the page names only the browser builds) that page.html does not name
# fails the build rather than being left out of the page unseen.
#
#   cmake -DOUT=<path of index.html> -P web/inline.cmake
#
# Written only when the result differs, so an unchanged page keeps its time.
if(NOT OUT)
  message(FATAL_ERROR "inline.cmake: set OUT to the page to write")
endif()
set(web_dir "${CMAKE_CURRENT_LIST_DIR}")
file(READ "${web_dir}/page.html" page)
string(REGEX MATCHALL "<!-- @inline [^ ]+ -->" markers "${page}")
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "<!-- @inline ([^ ]+) -->" "\\1" name "${marker}")
  if(NOT EXISTS "${web_dir}/${name}")
    message(FATAL_ERROR "inline.cmake: ${name} is named in page.html but missing")
  endif()
  file(READ "${web_dir}/${name}" text)
  string(REPLACE "${marker}" "${text}" page "${page}")
  list(APPEND named "${name}")
endforeach()
file(GLOB_RECURSE sources RELATIVE "${web_dir}" "${web_dir}/*.js" "${web_dir}/*.css")
list(FILTER sources EXCLUDE REGEX "^node_modules/")
foreach(name IN LISTS sources)
  list(FIND named "${name}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "inline.cmake: ${name} is not named in page.html")
  endif()
endforeach()
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL page)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${page}")
