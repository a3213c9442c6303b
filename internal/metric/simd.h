// Run-time choice of instruction set for the hot loops.
#ifndef ZARN_METRIC_SIMD_H_
#define ZARN_METRIC_SIMD_H_

// The marked function is compiled for AVX-512, for AVX2 with FMA and for
// the x86-64 baseline, and the loader picks the best the processor has.
// flatten pulls the small helpers it calls into each version. The results
// are the same in every version: the module never contracts a multiply and
// an add, and its fused steps are 64-bit expressions rounded explicitly.
// METRIC_NO_CLONES builds the baseline version alone, to check just that.
#if defined(__x86_64__) && defined(__linux__) && !defined(METRIC_NO_CLONES)
#define METRIC_HOT_LOOP __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), flatten))
#else
#define METRIC_HOT_LOOP
#endif

#endif  // ZARN_METRIC_SIMD_H_
