"""The version of TERNLINK: the one place that the library's CMake project() and this
package both take it from (CMakeLists.txt reads the line below)."""

__version__ = "1.0.0"
