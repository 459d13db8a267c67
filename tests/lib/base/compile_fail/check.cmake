# Compiles misuse.cpp as the build would: the control must build, and each misuse must fail
# with its diagnostic (so that a missing header or a typo cannot pass for a refusal).
#   cmake -DCXX=... -DSOURCE_DIR=... -P check.cmake
set(cases
  "DROPPED_RESULT|nodiscard"
  "DROPPED_OPEN|nodiscard"
  "BORROWED_TEMPORARY_TEXT|deleted"
  "BORROWED_TEMPORARY_RECORD|deleted")
set(flags -std=c++20 -fsyntax-only -Wall -Werror=unused-result -I${SOURCE_DIR})
set(src ${SOURCE_DIR}/tests/lib/base/compile_fail/misuse.cpp)
execute_process(COMMAND ${CXX} ${flags} ${src} RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the control does not build:\n${out}")
endif()
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 want)
  execute_process(COMMAND ${CXX} ${flags} -DCASE_${name} ${src} RESULT_VARIABLE rc ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message("FAIL ${name}: built")
    math(EXPR failed "${failed} + 1")
  elseif(NOT out MATCHES "${want}")
    message("FAIL ${name}: refused, but not for \"${want}\":\n${out}")
    math(EXPR failed "${failed} + 1")
  else()
    message("ok ${name}: refused (${want})")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed} misuse(s) built or failed for another reason")
endif()
