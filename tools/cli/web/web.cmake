# `ternlink web`: built into the tool where cpp-httplib is found (Debian:
# libcpp-httplib-dev; the Windows build takes the header-only form from Debian's
# source package, which scripts/build-windows-deps.sh unpacks). Without it the command
# says it was not built.
set(web_found OFF)
if(CMAKE_CROSSCOMPILING)
  find_path(HTTPLIB_INCLUDE_DIR httplib.h PATHS ${TERNLINK_WINDOWS_DEPS}/httplib/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  if(HTTPLIB_INCLUDE_DIR)
    add_library(ternlink_httplib INTERFACE)
    target_include_directories(ternlink_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
    if(WIN32)
      target_link_libraries(ternlink_httplib INTERFACE ws2_32)
    endif()
    set(web_found ON)
  endif()
else()
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
    if(HTTPLIB_FOUND)
      add_library(ternlink_httplib INTERFACE)
      target_link_libraries(ternlink_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)
      set(web_found ON)
    endif()
  endif()
endif()

if(NOT web_found)
  message(STATUS "ternlink web not built: cpp-httplib not found (Debian: libcpp-httplib-dev)")
  target_sources(ternlink-cli PRIVATE web/web_absent.cpp)
  return()
endif()

# The page's files, built into the tool.
set(web_dir ${CMAKE_CURRENT_SOURCE_DIR}/web)
# Each entry: the path the page asks for, "@", the file.
set(web_assets
    "/@${web_dir}/assets/index.html" "/app.js@${web_dir}/assets/app.js" "/style.css@${web_dir}/assets/style.css"
    "/uPlot.iife.min.js@${web_dir}/third_party/uplot/uPlot.iife.min.js"
    "/uPlot.min.css@${web_dir}/third_party/uplot/uPlot.min.css"
    "/uPlot-LICENSE.txt@${web_dir}/third_party/uplot/LICENSE")
set(web_asset_files "")
foreach(entry IN LISTS web_assets)
  string(REGEX REPLACE "^[^@]*@" "" file "${entry}")
  list(APPEND web_asset_files ${file})
endforeach()
string(REPLACE ";" "," web_asset_arg "${web_assets}")
set(web_generated ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
add_custom_command(
  OUTPUT ${web_generated}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${web_generated} -DASSETS=${web_asset_arg} -P ${web_dir}/embed.cmake
  DEPENDS ${web_asset_files} ${web_dir}/embed.cmake
  COMMENT "Embedding the web page"
  VERBATIM)

# The counting, on values alone, a library of its own for the tests.
add_library(ternlink_web_core STATIC web/monitor.cpp)
target_include_directories(ternlink_web_core PUBLIC ${web_dir})
target_link_libraries(ternlink_web_core PUBLIC ternlink_cli_core)

target_sources(ternlink-cli PRIVATE web/server.cpp ${web_generated})
target_link_libraries(ternlink-cli PRIVATE ternlink_web_core ternlink_httplib)
if(WIN32)
  # The system browser: explorer hands an address to the default one.
  target_compile_definitions(ternlink-cli PRIVATE "TERNLINK_OPEN_COMMAND=\"explorer\"")
endif()
