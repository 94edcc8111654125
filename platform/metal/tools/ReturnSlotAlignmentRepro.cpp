// SPDX-License-Identifier: Apache-2.0
// Not built: a standalone reproducer of the GCC 12 fault that
// halvesToPlanar and planarToHalves (MTLRowKernel.h) work around.
//
// In a function compiled without AVX, GCC 12 puts the temporary that receives
// a call's over-aligned return value (here alignof 32) at a 16-byte boundary
// and does not realign its frame for it (declared locals of the same type are
// realigned; a caller compiled for AVX realigns too). The callee, entitled to
// the type's alignment, writes its result with aligned 32-byte stores
// (vmovaps) and faults. -O0, -O1 and -O2 alike; clang 16 realigns.
//
//   g++ -std=c++20 -O1 ReturnSlotAlignmentRepro.cpp && ./a.out      # SIGSEGV
//   clang++-16 -std=c++20 -O1 ReturnSlotAlignmentRepro.cpp && ./a.out  # exit 0
//
// In the row kernels: `b.p = src.load(x, y, n)` in portable code, built without
// flattening (the sanitizer presets), handed such a temporary to halvesToPlanar
// (MTLRowKernel.EveryTailLengthFromOnePixelToABlockIsKept under tsan).
typedef float f32x8 __attribute__((vector_size(32), aligned(32)));
struct S { f32x8 r, g; };
static_assert(alignof(S) == 32);
[[gnu::target("avx"), gnu::noinline]] S make(const float* v) {
    S s;
    __builtin_memcpy(&s.r, v, 32);
    s.g = s.r + s.r;
    return s;  // the return slot is written with aligned 32-byte stores
}
// out = make(): the call's result goes to a temporary in g's frame first.
[[gnu::noinline]] void g(S& out, const float* v) { out = make(v); }
// g called with the stack moved on by `bytes`, as any caller may leave it.
[[gnu::noinline]] void shifted(S& out, const float* v, int bytes) {
    volatile char* pad = static_cast<char*>(__builtin_alloca(bytes));
    pad[0] = 0;
    g(out, v);
}
int main() {
    static const float v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    S* out = new S;
    shifted(*out, v, 16);
    shifted(*out, v, 32);
    delete out;
    return 0;
}
