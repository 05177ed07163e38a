// The operating system the library is built for, for the few places (tests among
// them) where an expected behaviour differs by system.
#pragma once

namespace ternlink::platform {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace ternlink::platform
