#pragma once

namespace orvendal {

// Whether the AVX2 and BMI1 instructions may be used here (the processor
// has them and the kernel saves their registers). The C library found
// this out at start-up; asking it costs no CPUID instruction, each of
// which takes microseconds on some virtual machines.
[[nodiscard]] bool CpuHasAvx2AndBmi();

}  // namespace orvendal
