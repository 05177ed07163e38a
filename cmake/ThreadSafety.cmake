# The thread-safety build: clang checks every TL_GUARDED_BY, TL_REQUIRES and TL_EXCLUDES
# of src/platform/mutex.h and fails the build on a violation. Other compilers have no
# such analysis, so asking for it there is a configuration mistake.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TERNLINK_THREAD_SAFETY needs clang (this build uses ${CMAKE_CXX_COMPILER_ID})")
endif()
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety> -Werror)

# A build that passes only because the annotations expand to nothing checks nothing:
# an unguarded write must be refused.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++20 -Wthread-safety -Werror")
set(CMAKE_REQUIRED_INCLUDES ${PROJECT_SOURCE_DIR}/src)
unset(TERNLINK_UNGUARDED_WRITE_COMPILES CACHE)
check_cxx_source_compiles([[
#include "platform/mutex.h"
struct Counter {
    ternlink::platform::Mutex mutex;
    int value TL_GUARDED_BY(mutex) = 0;
    void Bump() { ++value; }
};
int main() { Counter c; c.Bump(); return 0; }
]] TERNLINK_UNGUARDED_WRITE_COMPILES)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_INCLUDES)
if(TERNLINK_UNGUARDED_WRITE_COMPILES)
  message(FATAL_ERROR "the lock annotations are not checked: an unguarded write compiled")
endif()
