#include "common/cpu_features.h"

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
// The header is written for C: its inline functions return _Bool, which
// clang's C++ does not know (g++ takes it as an extension).
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define ORVENDAL_LIBC_CPU_FEATURES 1
#endif

namespace orvendal {

bool CpuHasAvx2AndBmi() {
#if ORVENDAL_LIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1);
#elif defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
#else
  return false;
#endif
}

}  // namespace orvendal
