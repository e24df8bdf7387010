# Installs the build into a scratch prefix, then configures, builds and runs
# the consumer project against that install alone.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX_COMPILER=... [-DSANITIZE=ON]
#         -DLIBDIR=... -DINCLUDEDIR=... -P run.cmake
cmake_minimum_required(VERSION 3.22)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(step)
  message(STATUS "${ARGV}")
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}")
  endif()
endfunction()

step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file ${LIBDIR}/libormelinNative.so
             ${INCLUDEDIR}/ormelin/sparse.h ${INCLUDEDIR}/ormelin/solver.h
             ${INCLUDEDIR}/ormelin/dense.h ${INCLUDEDIR}/ormelin/operations.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the install has no ${file}")
  endif()
endforeach()

# The package itself must find the JNI headers, as it must for a user who
# never set JAVA_HOME.
unset(ENV{JAVA_HOME})

set(flags "")
if(SANITIZE)
  # The instrumented library needs an instrumented program to load it.
  set(flags "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
            "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()
step(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK_DIR}/build
     -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=RelWithDebInfo
     -DCMAKE_PREFIX_PATH=${prefix} -DEXPECTED_PREFIX=${prefix} ${flags})
step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
step(${WORK_DIR}/build/consumer)
