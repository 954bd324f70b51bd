// What the processor running the program offers, for the loops that pick a
// vector form at start-up (the plain forms run everywhere).
#pragma once

inline bool ProcessorHasAvx2() {
#if defined(__GNUC__) && defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// AVX-512 with the byte, word, doubleword and quadword forms and the 128- and
// 256-bit encodings.
inline bool ProcessorHasAvx512() {
#if defined(__GNUC__) && defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

// The above with the byte permutes across a whole register (VBMI).
inline bool ProcessorHasAvx512Vbmi() {
#if defined(__GNUC__) && defined(__x86_64__)
  return ProcessorHasAvx512() && __builtin_cpu_supports("avx512vbmi");
#else
  return false;
#endif
}
