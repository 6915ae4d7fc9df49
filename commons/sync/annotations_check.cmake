# cmake -DCXX=<clang++> -DSRC=<source root> -P annotations_check.cmake
# The correct uses compile cleanly under -Wthread-safety and every misuse is
# rejected by it: shows the attributes are live, not empty macros.
set(flags -std=c++20 -fsyntax-only -Wthread-safety -Werror -I${SRC})
set(file ${SRC}/commons/sync/testdata/annotations.cpp)
execute_process(COMMAND ${CXX} ${flags} ${file} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "correct uses rejected:\n${err}")
endif()
foreach(case 1 2 3 4 5)
  execute_process(COMMAND ${CXX} ${flags} -DCASE=${case} ${file} RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "-Werror,-Wthread-safety")
    message(FATAL_ERROR "misuse ${case} not caught by the analysis:\n${err}")
  endif()
endforeach()
