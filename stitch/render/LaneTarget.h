// Code built for an instruction set the whole program does not assume: the
// functions between LANES_TARGET_PUSH(isa) and LANES_TARGET_POP() are built
// for isa (a target string such as "avx2,bmi2"), with GCC and with clang.
#pragma once

#define LANES_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define LANES_TARGET_PUSH(isa) LANES_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define LANES_TARGET_POP() LANES_PRAGMA(clang attribute pop)
#else
#define LANES_TARGET_PUSH(isa) LANES_PRAGMA(GCC push_options) LANES_PRAGMA(GCC target(isa))
#define LANES_TARGET_POP() LANES_PRAGMA(GCC pop_options)
#endif
