// Included first by every kernel source. Results must equal the literal
// order of additions bit for bit, so a multiply and the add that follows it
// must never be fused into one rounding (aarch64 compilers fuse by default,
// and so does GCC wherever FMA instructions are enabled). Clang disregards
// the pragma under -ffp-contract=fast, by design; its default (on) keeps it.
#ifndef BLOCKMEANS_EXACT_FP_H
#define BLOCKMEANS_EXACT_FP_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
