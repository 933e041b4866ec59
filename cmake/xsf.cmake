# Locate the xsf headers: XSF_INCLUDE_DIR (cache variable or environment) wins;
# otherwise tools/fetch_xsf.py fetches the pinned SciPy source archive through
# pip's configured index, checks its sha256 and extracts the xsf include tree
# into a user cache.
if(NOT XSF_INCLUDE_DIR AND DEFINED ENV{XSF_INCLUDE_DIR})
  set(XSF_INCLUDE_DIR "$ENV{XSF_INCLUDE_DIR}")
endif()

if(XSF_INCLUDE_DIR)
  if(NOT EXISTS "${XSF_INCLUDE_DIR}/xsf/amos/amos.h")
    message(FATAL_ERROR
      "XSF_INCLUDE_DIR=${XSF_INCLUDE_DIR} does not hold xsf/amos/amos.h. Point it at the "
      "folder that contains xsf/ (subprojects/xsf/include in a SciPy source tree), or unset "
      "it to let the build fetch the pinned copy.")
  endif()
else()
  set(_nia_fetch_args "${CMAKE_CURRENT_LIST_DIR}/../tools/fetch_xsf.py")
  if(DEFINED ENV{XSF_CACHE_DIR})
    list(APPEND _nia_fetch_args --cache "$ENV{XSF_CACHE_DIR}")
  endif()
  # -I: run outside any isolated build environment so that pip is importable
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -I ${_nia_fetch_args}
    RESULT_VARIABLE _nia_fetch_rc
    OUTPUT_VARIABLE _nia_fetch_out
    ERROR_VARIABLE _nia_fetch_err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _nia_fetch_rc EQUAL 0 OR NOT EXISTS "${_nia_fetch_out}/xsf/amos/amos.h")
    message(FATAL_ERROR
      "Could not obtain the xsf headers.\n${_nia_fetch_err}\n"
      "Either make the pinned SciPy source archive reachable through pip's configured "
      "package index (see cmake/xsf_source.txt), run 'python tools/fetch_xsf.py --archive "
      "<scipy sdist>' with a copy you already have, or set XSF_INCLUDE_DIR to a folder that "
      "contains xsf/amos/amos.h.")
  endif()
  set(XSF_INCLUDE_DIR "${_nia_fetch_out}")
endif()
message(STATUS "xsf headers: ${XSF_INCLUDE_DIR}")
