# Locate the xsf headers with tools/fetch_xsf.py, which looks in this order: XSF_INCLUDE_DIR
# (cache variable or environment), the user cache (XSF_CACHE_DIR), a local archive
# (XSF_ARCHIVE), the file:// indexes and find-links folders pip is configured with, then
# pip's other indexes; every archive is checked against the sha256 in cmake/xsf_source.txt.
set(_nia_fetch_args "${CMAKE_CURRENT_LIST_DIR}/../tools/fetch_xsf.py")
if(XSF_INCLUDE_DIR)
  list(APPEND _nia_fetch_args --include-dir "${XSF_INCLUDE_DIR}")
endif()
# -I: run outside any isolated build environment so that pip is importable
execute_process(
  COMMAND "${Python_EXECUTABLE}" -I ${_nia_fetch_args}
  RESULT_VARIABLE _nia_fetch_rc
  OUTPUT_VARIABLE _nia_fetch_out
  ERROR_VARIABLE _nia_fetch_err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _nia_fetch_rc EQUAL 0 OR NOT EXISTS "${_nia_fetch_out}/xsf/amos/amos.h")
  message(FATAL_ERROR "Could not obtain the xsf headers.\n${_nia_fetch_err}")
endif()
set(XSF_INCLUDE_DIR "${_nia_fetch_out}")
message(STATUS "xsf headers: ${XSF_INCLUDE_DIR}")
