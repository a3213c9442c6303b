// Fixed 32-bit arithmetic. Every rounding step is spelled out so that the
// score does not depend on whether the compiler or the CPU fuses a multiply
// with an add (the module is built with -ffp-contract=off as well).
#ifndef ZARN_METRIC_ARITH_H_
#define ZARN_METRIC_ARITH_H_

namespace metric::detail {

inline float mul(float a, float b) { return a * b; }
inline float add(float a, float b) { return a + b; }
inline float sub(float a, float b) { return a - b; }

// a·b + c with a single rounding to 32 bits: the product of two floats is
// exact in 64 bits, so only the sum (in 64 bits) and the narrowing round.
inline float fma(float a, float b, float c) {
  return static_cast<float>(static_cast<double>(a) * static_cast<double>(b) + static_cast<double>(c));
}

// A 64-bit value rounded to 32 bits and widened again. Chains of fused
// steps keep their operands widened and round with this after each step.
inline double round32(double v) { return static_cast<double>(static_cast<float>(v)); }

}  // namespace metric::detail

#endif  // ZARN_METRIC_ARITH_H_
