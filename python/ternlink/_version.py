"""The version of TERNLINK, as the library's CMake project() line gives it;
scripts/facts.py --check fails while the two differ."""

__version__ = "1.0.0"
