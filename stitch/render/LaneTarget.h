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

// The lane helpers are one or two instructions each: always inlined, so that
// their operands stay in registers in every build (instrumented builds
// otherwise keep many of them out of line and pass every operand through the
// stack). The undefined-behaviour checks stay out of them: all they could
// check is that their lane arguments are aligned, and those checks alone
// kept the lane steps' values in a 200 KB stack frame. The address checks
// too: the scope marks of a helper's own arrays, inlined into the lane
// steps (which are not instrumented and so never clear their frame's
// marks), stayed on the stack and were reported against later frames.
#define LANES_INLINE inline __attribute__((always_inline, no_sanitize("address", "undefined")))

// For the lane steps themselves: their memory reads are gathers, which
// AddressSanitizer does not check, and the rest are their own lane arrays,
// which it checks on every access for nothing. The portable steps, compared
// with these byte for byte by the tests, run with every check.
#define LANES_UNCHECKED __attribute__((no_sanitize("address", "undefined")))
