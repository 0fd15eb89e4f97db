#pragma once

// Whether this is an AddressSanitizer build. Its leak check at exit traces
// the process and reads /proc/<pid>/task, which the confinement then has
// to allow.
#if defined(__SANITIZE_ADDRESS__)
#define ORVENDAL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVENDAL_ADDRESS_SANITIZER 1
#endif
#endif

namespace orvendal {

#ifdef ORVENDAL_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizerBuild = true;
#else
inline constexpr bool kAddressSanitizerBuild = false;
#endif

}  // namespace orvendal
