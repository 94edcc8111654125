// SPDX-License-Identifier: Apache-2.0
// The kernel header of the software GPU: Metal-like vector, matrix, texture and
// sampler types and the math functions, with single-precision semantics.
//
// Every built-in kernel and every program compiled at run time is C++ written
// against this header. It stays light (no standard headers beyond <cstdint>,
// <cstring> and <type_traits>): the run-time compiler parses it for each program.
//
// Conventions kept from Metal:
// - float3 / half3 / uint3 occupy four lanes (16 / 8 / 16 bytes, same alignment);
// - matrices are column-major, `m[i]` is column i, `m * v` treats v as a column;
// - texture coordinates have their origin at the top-left texel; sampling uses
//   texel centres at (i + 0.5) / size and clamps to the edge;
// - reading outside a texture returns zero and writing outside it does nothing.
//
// The arithmetic is IEEE single precision without contraction (the build passes
// -ffp-contract=off): a kernel gives the same bits on every thread and every split.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "metal/MTLPixelFormat.h"
#ifdef QX_METAL_PROGRAM_MATH
#include "metal/MTLFastMath.h"
#endif

namespace mtl {

using uint = unsigned int;
using ushort = unsigned short;
using uchar = unsigned char;
using half = _Float16;

// Lets Metal-style expressions compile as ordinary C++. A swizzle is a window onto the lanes of
// the vector that holds it, and the operators first bring swizzles, lanes and scalars to one
// vector type through detail::toVec, then work in four native float lanes or in a loop. A texture
// read turns the view's run-time format into a template argument, loads the texel as float4 and
// converts it to the kernel's element type; a write runs the other way. Sampling adds coordinate
// scaling and clamped neighbour lookup. Bounds are checked in the texture types, so the detail
// loaders take addresses as given.
template <class T, int N> struct vec;

// One lane of a swizzle, so that `p.rgb.r` reads as in Metal.
template <class T, int S, int I> struct lane {
    // Spans the whole storage of the enclosing vector, although this type uses one lane of it: the
    // lane sits at offset 0 of the vector's union, so v[I] is the vector's own lane I.
    T v[S];
    lane() = default;
    lane(const lane&) = default;
    operator T() const { return v[I]; }
    lane& operator=(T x) { v[I] = x; return *this; }
    // Written by hand because the default copy would copy the whole array: `a.rgb.r = b.rgb.r`
    // would then overwrite the other lanes of `a` too.
    lane& operator=(const lane& o) { v[I] = T(o); return *this; }
    lane& operator+=(T x) { v[I] += x; return *this; }
    lane& operator-=(T x) { v[I] -= x; return *this; }
    lane& operator*=(T x) { v[I] *= x; return *this; }
    lane& operator/=(T x) { v[I] /= x; return *this; }
};

// Has no body of its own: two, three and four indices are specialised below, and another count
// does not compile.
template <class T, int S, int... I> struct swizzle;

// Assignment and compound operators shared by every swizzle; `D` holds the lanes.
template <class D, class T, int S, int... I> struct swizzleOps {
    using V = vec<T, int(sizeof...(I))>;
    // Maps a position in the swizzle to a storage lane. For `zx` it holds {2, 0}, so element 0 of
    // the swizzle is lane 2 of the vector.
    static constexpr int kIndex[] = {I...};
    // The base has no storage. It reaches the lanes through the derived swizzle, so D must be the
    // very class that inherits from this one.
    T* lanes() { return static_cast<D*>(this)->v; }
    const T* lanes() const { return static_cast<const D*>(this)->v; }
    operator V() const { return V(lanes()[I]...); }
    V toVec() const { return V(lanes()[I]...); }
    // Returns a copy, so a swizzle's element cannot be assigned through an index; assign through
    // the named lanes or the whole swizzle.
    T operator[](int k) const { return lanes()[kIndex[k]]; }
    D& assign(const V& o) {
        T* l = lanes();
        // The fold runs left to right, pairing source element k with the k-th index. With `zx` and
        // the source (5, 6), lane 2 becomes 5 and lane 0 becomes 6. When an index repeats, as in
        // `xx`, the last element written stays.
        int k = 0;
        ((l[I] = o[k++]), ...);
        return *static_cast<D*>(this);
    }
    // A swizzle on the right is first converted to a V of its own, so the lanes are read before
    // the first one is written: with p.x = 1 and p.y = 2, `p.xy = p.yx` gathers (2, 1) and then
    // stores it, a true swap.
    D& operator=(const V& o) { return assign(o); }
    // The compound forms compute a complete new vector before assign() stores it, so reading and
    // writing the same lanes cannot mix.
    D& operator+=(const V& o) { return assign(V(*this) + o); }
    D& operator-=(const V& o) { return assign(V(*this) - o); }
    D& operator*=(const V& o) { return assign(V(*this) * o); }
    D& operator/=(const V& o) { return assign(V(*this) / o); }
    D& operator+=(T s) { return assign(V(*this) + s); }
    D& operator-=(T s) { return assign(V(*this) - s); }
    D& operator*=(T s) { return assign(V(*this) * s); }
    D& operator/=(T s) { return assign(V(*this) / s); }
};

// Members each specialisation needs for itself. The using-declaration brings back the base's
// assignments, which the class's own copy assignment would hide. That copy assignment has to be
// spelled out, because the default one would copy the whole union, and so also the lanes the
// swizzle does not name.
#define QX_SWIZZLE_BODY(...)                                                     \
    swizzle() = default;                                                        \
    swizzle(const swizzle&) = default;                                          \
    using swizzleOps<swizzle, T, S, __VA_ARGS__>::operator=;                    \
    swizzle& operator=(const swizzle& o) {                                      \
        return this->assign(typename swizzleOps<swizzle, T, S, __VA_ARGS__>::V(o)); \
    }

template <class T, int S, int I0, int I1>
struct swizzle<T, S, I0, I1> : swizzleOps<swizzle<T, S, I0, I1>, T, S, I0, I1> {
    // The named lanes follow the order of the swizzle, not of the vector: in `p.zy`, x is lane I0
    // = 2, so `p.zy.x` is `p.z`. They share storage with v, which in turn overlays the vector's
    // own lanes.
    union {
        T v[S];
        lane<T, S, I0> x, r;
        lane<T, S, I1> y, g;
    };
    QX_SWIZZLE_BODY(I0, I1)
};
template <class T, int S, int I0, int I1, int I2>
struct swizzle<T, S, I0, I1, I2> : swizzleOps<swizzle<T, S, I0, I1, I2>, T, S, I0, I1, I2> {
    union {
        T v[S];
        lane<T, S, I0> x, r;
        lane<T, S, I1> y, g;
        lane<T, S, I2> z, b;
    };
    QX_SWIZZLE_BODY(I0, I1, I2)
};
template <class T, int S, int I0, int I1, int I2, int I3>
struct swizzle<T, S, I0, I1, I2, I3> : swizzleOps<swizzle<T, S, I0, I1, I2, I3>, T, S, I0, I1, I2, I3> {
    union {
        T v[S];
        lane<T, S, I0> x, r;
        lane<T, S, I1> y, g;
        lane<T, S, I2> z, b;
        lane<T, S, I3> w, a;
    };
    QX_SWIZZLE_BODY(I0, I1, I2, I3)
};
#undef QX_SWIZZLE_BODY

// The identity order is left out of the three lists: `xy` of a two-lane vector, `xyz` of three and
// `xyzw` of four are the vector itself. Names come from xyzw or from rgba, not from a mix of both.
#define QX_SWIZZLES_2(QX_SW) \
    QX_SW(xx,0,0) QX_SW(yx,1,0) QX_SW(yy,1,1) QX_SW(rr,0,0) QX_SW(gr,1,0) QX_SW(gg,1,1) \

// Goes up to three lanes: a three-lane vector offers no four-lane swizzle, and its padding lane
// has no name.
#define QX_SWIZZLES_3(QX_SW) \
    QX_SW(xx,0,0) QX_SW(xy,0,1) QX_SW(xz,0,2) QX_SW(yx,1,0) QX_SW(yy,1,1) QX_SW(yz,1,2) \
    QX_SW(zx,2,0) QX_SW(zy,2,1) QX_SW(zz,2,2) QX_SW(xxx,0,0,0) QX_SW(xxy,0,0,1) QX_SW(xxz,0,0,2) \
    QX_SW(xyx,0,1,0) QX_SW(xyy,0,1,1) QX_SW(xzx,0,2,0) QX_SW(xzy,0,2,1) QX_SW(xzz,0,2,2) QX_SW(yxx,1,0,0) \
    QX_SW(yxy,1,0,1) QX_SW(yxz,1,0,2) QX_SW(yyx,1,1,0) QX_SW(yyy,1,1,1) QX_SW(yyz,1,1,2) QX_SW(yzx,1,2,0) \
    QX_SW(yzy,1,2,1) QX_SW(yzz,1,2,2) QX_SW(zxx,2,0,0) QX_SW(zxy,2,0,1) QX_SW(zxz,2,0,2) QX_SW(zyx,2,1,0) \
    QX_SW(zyy,2,1,1) QX_SW(zyz,2,1,2) QX_SW(zzx,2,2,0) QX_SW(zzy,2,2,1) QX_SW(zzz,2,2,2) QX_SW(rr,0,0) \
    QX_SW(rg,0,1) QX_SW(rb,0,2) QX_SW(gr,1,0) QX_SW(gg,1,1) QX_SW(gb,1,2) QX_SW(br,2,0) \
    QX_SW(bg,2,1) QX_SW(bb,2,2) QX_SW(rrr,0,0,0) QX_SW(rrg,0,0,1) QX_SW(rrb,0,0,2) QX_SW(rgr,0,1,0) \
    QX_SW(rgg,0,1,1) QX_SW(rbr,0,2,0) QX_SW(rbg,0,2,1) QX_SW(rbb,0,2,2) QX_SW(grr,1,0,0) QX_SW(grg,1,0,1) \
    QX_SW(grb,1,0,2) QX_SW(ggr,1,1,0) QX_SW(ggg,1,1,1) QX_SW(ggb,1,1,2) QX_SW(gbr,1,2,0) QX_SW(gbg,1,2,1) \
    QX_SW(gbb,1,2,2) QX_SW(brr,2,0,0) QX_SW(brg,2,0,1) QX_SW(brb,2,0,2) QX_SW(bgr,2,1,0) QX_SW(bgg,2,1,1) \
    QX_SW(bgb,2,1,2) QX_SW(bbr,2,2,0) QX_SW(bbg,2,2,1) QX_SW(bbb,2,2,2) \

// The four-lane entries are the reorderings that use each lane once, plus the four broadcasts such
// as `xxxx`. Other repeats, such as `xxyy`, are absent and do not compile, which keeps the number
// of union members down in a header parsed for each program.
#define QX_SWIZZLES_4(QX_SW) \
    QX_SW(xx,0,0) QX_SW(xy,0,1) QX_SW(xz,0,2) QX_SW(xw,0,3) QX_SW(yx,1,0) QX_SW(yy,1,1) \
    QX_SW(yz,1,2) QX_SW(yw,1,3) QX_SW(zx,2,0) QX_SW(zy,2,1) QX_SW(zz,2,2) QX_SW(zw,2,3) \
    QX_SW(wx,3,0) QX_SW(wy,3,1) QX_SW(wz,3,2) QX_SW(ww,3,3) QX_SW(xxx,0,0,0) QX_SW(xxy,0,0,1) \
    QX_SW(xxz,0,0,2) QX_SW(xxw,0,0,3) QX_SW(xyx,0,1,0) QX_SW(xyy,0,1,1) QX_SW(xyz,0,1,2) QX_SW(xyw,0,1,3) \
    QX_SW(xzx,0,2,0) QX_SW(xzy,0,2,1) QX_SW(xzz,0,2,2) QX_SW(xzw,0,2,3) QX_SW(xwx,0,3,0) QX_SW(xwy,0,3,1) \
    QX_SW(xwz,0,3,2) QX_SW(xww,0,3,3) QX_SW(yxx,1,0,0) QX_SW(yxy,1,0,1) QX_SW(yxz,1,0,2) QX_SW(yxw,1,0,3) \
    QX_SW(yyx,1,1,0) QX_SW(yyy,1,1,1) QX_SW(yyz,1,1,2) QX_SW(yyw,1,1,3) QX_SW(yzx,1,2,0) QX_SW(yzy,1,2,1) \
    QX_SW(yzz,1,2,2) QX_SW(yzw,1,2,3) QX_SW(ywx,1,3,0) QX_SW(ywy,1,3,1) QX_SW(ywz,1,3,2) QX_SW(yww,1,3,3) \
    QX_SW(zxx,2,0,0) QX_SW(zxy,2,0,1) QX_SW(zxz,2,0,2) QX_SW(zxw,2,0,3) QX_SW(zyx,2,1,0) QX_SW(zyy,2,1,1) \
    QX_SW(zyz,2,1,2) QX_SW(zyw,2,1,3) QX_SW(zzx,2,2,0) QX_SW(zzy,2,2,1) QX_SW(zzz,2,2,2) QX_SW(zzw,2,2,3) \
    QX_SW(zwx,2,3,0) QX_SW(zwy,2,3,1) QX_SW(zwz,2,3,2) QX_SW(zww,2,3,3) QX_SW(wxx,3,0,0) QX_SW(wxy,3,0,1) \
    QX_SW(wxz,3,0,2) QX_SW(wxw,3,0,3) QX_SW(wyx,3,1,0) QX_SW(wyy,3,1,1) QX_SW(wyz,3,1,2) QX_SW(wyw,3,1,3) \
    QX_SW(wzx,3,2,0) QX_SW(wzy,3,2,1) QX_SW(wzz,3,2,2) QX_SW(wzw,3,2,3) QX_SW(wwx,3,3,0) QX_SW(wwy,3,3,1) \
    QX_SW(wwz,3,3,2) QX_SW(www,3,3,3) QX_SW(xxxx,0,0,0,0) QX_SW(xywz,0,1,3,2) QX_SW(xzyw,0,2,1,3) QX_SW(xzwy,0,2,3,1) \
    QX_SW(xwyz,0,3,1,2) QX_SW(xwzy,0,3,2,1) QX_SW(yxzw,1,0,2,3) QX_SW(yxwz,1,0,3,2) QX_SW(yyyy,1,1,1,1) QX_SW(yzxw,1,2,0,3) \
    QX_SW(yzwx,1,2,3,0) QX_SW(ywxz,1,3,0,2) QX_SW(ywzx,1,3,2,0) QX_SW(zxyw,2,0,1,3) QX_SW(zxwy,2,0,3,1) QX_SW(zyxw,2,1,0,3) \
    QX_SW(zywx,2,1,3,0) QX_SW(zzzz,2,2,2,2) QX_SW(zwxy,2,3,0,1) QX_SW(zwyx,2,3,1,0) QX_SW(wxyz,3,0,1,2) QX_SW(wxzy,3,0,2,1) \
    QX_SW(wyxz,3,1,0,2) QX_SW(wyzx,3,1,2,0) QX_SW(wzxy,3,2,0,1) QX_SW(wzyx,3,2,1,0) QX_SW(wwww,3,3,3,3) QX_SW(rr,0,0) \
    QX_SW(rg,0,1) QX_SW(rb,0,2) QX_SW(ra,0,3) QX_SW(gr,1,0) QX_SW(gg,1,1) QX_SW(gb,1,2) \
    QX_SW(ga,1,3) QX_SW(br,2,0) QX_SW(bg,2,1) QX_SW(bb,2,2) QX_SW(ba,2,3) QX_SW(ar,3,0) \
    QX_SW(ag,3,1) QX_SW(ab,3,2) QX_SW(aa,3,3) QX_SW(rrr,0,0,0) QX_SW(rrg,0,0,1) QX_SW(rrb,0,0,2) \
    QX_SW(rra,0,0,3) QX_SW(rgr,0,1,0) QX_SW(rgg,0,1,1) QX_SW(rgb,0,1,2) QX_SW(rga,0,1,3) QX_SW(rbr,0,2,0) \
    QX_SW(rbg,0,2,1) QX_SW(rbb,0,2,2) QX_SW(rba,0,2,3) QX_SW(rar,0,3,0) QX_SW(rag,0,3,1) QX_SW(rab,0,3,2) \
    QX_SW(raa,0,3,3) QX_SW(grr,1,0,0) QX_SW(grg,1,0,1) QX_SW(grb,1,0,2) QX_SW(gra,1,0,3) QX_SW(ggr,1,1,0) \
    QX_SW(ggg,1,1,1) QX_SW(ggb,1,1,2) QX_SW(gga,1,1,3) QX_SW(gbr,1,2,0) QX_SW(gbg,1,2,1) QX_SW(gbb,1,2,2) \
    QX_SW(gba,1,2,3) QX_SW(gar,1,3,0) QX_SW(gag,1,3,1) QX_SW(gab,1,3,2) QX_SW(gaa,1,3,3) QX_SW(brr,2,0,0) \
    QX_SW(brg,2,0,1) QX_SW(brb,2,0,2) QX_SW(bra,2,0,3) QX_SW(bgr,2,1,0) QX_SW(bgg,2,1,1) QX_SW(bgb,2,1,2) \
    QX_SW(bga,2,1,3) QX_SW(bbr,2,2,0) QX_SW(bbg,2,2,1) QX_SW(bbb,2,2,2) QX_SW(bba,2,2,3) QX_SW(bar,2,3,0) \
    QX_SW(bag,2,3,1) QX_SW(bab,2,3,2) QX_SW(baa,2,3,3) QX_SW(arr,3,0,0) QX_SW(arg,3,0,1) QX_SW(arb,3,0,2) \
    QX_SW(ara,3,0,3) QX_SW(agr,3,1,0) QX_SW(agg,3,1,1) QX_SW(agb,3,1,2) QX_SW(aga,3,1,3) QX_SW(abr,3,2,0) \
    QX_SW(abg,3,2,1) QX_SW(abb,3,2,2) QX_SW(aba,3,2,3) QX_SW(aar,3,3,0) QX_SW(aag,3,3,1) QX_SW(aab,3,3,2) \
    QX_SW(aaa,3,3,3) QX_SW(rrrr,0,0,0,0) QX_SW(rgab,0,1,3,2) QX_SW(rbga,0,2,1,3) QX_SW(rbag,0,2,3,1) QX_SW(ragb,0,3,1,2) \
    QX_SW(rabg,0,3,2,1) QX_SW(grba,1,0,2,3) QX_SW(grab,1,0,3,2) QX_SW(gggg,1,1,1,1) QX_SW(gbra,1,2,0,3) QX_SW(gbar,1,2,3,0) \
    QX_SW(garb,1,3,0,2) QX_SW(gabr,1,3,2,0) QX_SW(brga,2,0,1,3) QX_SW(brag,2,0,3,1) QX_SW(bgra,2,1,0,3) QX_SW(bgar,2,1,3,0) \
    QX_SW(bbbb,2,2,2,2) QX_SW(barg,2,3,0,1) QX_SW(bagr,2,3,1,0) QX_SW(argb,3,0,1,2) QX_SW(arbg,3,0,2,1) QX_SW(agrb,3,1,0,2) \
    QX_SW(agbr,3,1,2,0) QX_SW(abrg,3,2,0,1) QX_SW(abgr,3,2,1,0) QX_SW(aaaa,3,3,3,3) \

// Expands inside a vec specialisation and picks up its T and S. S is the number of stored lanes, 4
// for a three-lane vector, so that the swizzle covers exactly the vector's bytes.
#define QX_SWIZZLE_MEMBER(name, ...) swizzle<T, S, __VA_ARGS__> name;

namespace detail {

// Conversion of one scalar to another, with Metal's rules where C++ has none:
// float to integer saturates and NaN becomes 0.
template <class To, class From> inline To convertScalar(From x) {
    // Only a floating-point source going to an integer other than bool needs the range checks.
    // Integer to integer takes the plain C++ conversion, and bool receives x != 0.
    if constexpr (std::is_integral_v<To> && !std::is_same_v<To, bool> && !std::is_integral_v<From>) {
        float f = float(x);
        // NaN fails a comparison with itself. It must be caught before the range tests, which it
        // would pass through to the cast.
        if (!(f == f)) return To(0);
        // The lowest value of To as a float. For int it is -(2^30) * 2 = -2^31; shifting by two
        // less than the width keeps the shifted bit clear of the sign bit.
        constexpr float lo = std::is_signed_v<To> ? -float(To(1) << (sizeof(To) * 8 - 2)) * 2.0f : 0.0f;
        // The highest value of To as a float, which may round up: for int, 2147483647 becomes
        // 2147483648.0. Testing with >= therefore sends 2^31 itself to the limit, and what reaches
        // the cast fits.
        constexpr float hi = float(To(~To(0) & ~(std::is_signed_v<To> ? To(To(1) << (sizeof(To) * 8 - 1)) : To(0))));
        if (f <= lo) return std::is_signed_v<To> ? To(To(1) << (sizeof(To) * 8 - 1)) : To(0);
        if (f >= hi) return To(~To(0) & ~(std::is_signed_v<To> ? To(To(1) << (sizeof(To) * 8 - 1)) : To(0)));
        // In range here, so the cast just drops the fraction. For uchar, 254.7 gives 254, while
        // 300 and -3 have already returned 255 and 0.
        return To(f);
    } else {
        return To(x);
    }
}

}  // namespace detail

// The vector types. Storage, alignment and lane order are Metal's.
template <class T> struct alignas(sizeof(T) * 2) vec<T, 2> {
    // Stored lanes, read by the swizzle members of the union below. It has to match the length of
    // v, or the swizzles would not overlay it.
    static constexpr int S = 2;
    union {
        T v[2];
        struct { T x, y; };
        struct { T r, g; };
        QX_SWIZZLES_2(QX_SWIZZLE_MEMBER)
    };
    vec() = default;
    vec(const vec& o) = default;
    // Needed because the swizzles in the union have assignments of their own, which leaves the
    // union without a usable default copy assignment.
    vec& operator=(const vec& o) { v[0] = o.v[0]; v[1] = o.v[1]; return *this; }
    explicit vec(T s) : v{s, s} {}
    vec(T a, T b) : v{a, b} {}
    // Explicit, and meant for a change of element type such as half to float. A swizzle of the
    // same element type also converts implicitly, through the swizzle's own conversion operator.
    template <class U, int S2, int... I>
        requires(sizeof...(I) == 2)
    explicit vec(const swizzle<U, S2, I...>& o) : vec(o.toVec()) {}
    // Changes the element type with convertScalar's rules, so uint2(float2(-1.0f, 2.9f)) is (0,
    // 2).
    template <class U> explicit vec(const vec<U, 2>& o)
        : v{detail::convertScalar<T>(o.v[0]), detail::convertScalar<T>(o.v[1])} {}
    T& operator[](int i) { return v[i]; }
    T operator[](int i) const { return v[i]; }
};

template <class T> struct alignas(sizeof(T) * 4) vec<T, 3> {
    // Four stored lanes for three values. The fourth is padding that gives the size and alignment
    // of a four-lane vector, and swizzles of this type must be declared with S = 4.
    static constexpr int S = 4;
    union {
        T v[4];
        struct { T x, y, z; };
        struct { T r, g, b; };
        QX_SWIZZLES_3(QX_SWIZZLE_MEMBER)
    };
    vec() = default;
    vec(const vec& o) = default;
    // Copies the three real lanes and leaves the padding of the target as it was. Code must not
    // rely on what v[3] holds.
    vec& operator=(const vec& o) { v[0] = o.v[0]; v[1] = o.v[1]; v[2] = o.v[2]; return *this; }
    // The constructors that take values set the padding to zero, so that lane does not start out
    // indeterminate.
    explicit vec(T s) : v{s, s, s, T(0)} {}
    vec(T a, T b, T c) : v{a, b, c, T(0)} {}
    vec(const vec<T, 2>& ab, T c) : v{ab[0], ab[1], c, T(0)} {}
    vec(T a, const vec<T, 2>& bc) : v{a, bc[0], bc[1], T(0)} {}
    template <class U, int S2, int... I>
        requires(sizeof...(I) == 3)
    explicit vec(const swizzle<U, S2, I...>& o) : vec(o.toVec()) {}
    template <class U> explicit vec(const vec<U, 3>& o)
        : v{detail::convertScalar<T>(o.v[0]), detail::convertScalar<T>(o.v[1]),
            detail::convertScalar<T>(o.v[2]), T(0)} {}
    // The index is not checked: 0 to 2 are the values, and 3 reaches the padding.
    T& operator[](int i) { return v[i]; }
    T operator[](int i) const { return v[i]; }
};

template <class T> struct alignas(sizeof(T) * 4) vec<T, 4> {
    static constexpr int S = 4;
    union {
        T v[4];
        struct { T x, y, z, w; };
        struct { T r, g, b, a; };
        QX_SWIZZLES_4(QX_SWIZZLE_MEMBER)
    };
    vec() = default;
    vec(const vec& o) = default;
    vec& operator=(const vec& o) {
        v[0] = o.v[0]; v[1] = o.v[1]; v[2] = o.v[2]; v[3] = o.v[3];
        return *this;
    }
    explicit vec(T s) : v{s, s, s, s} {}
    vec(T a, T b, T c, T d) : v{a, b, c, d} {}
    // The joining constructors take real vectors of the same element type. A swizzle argument such
    // as `p.rgb` converts implicitly, so float4(p.rgb, 1.0f) works.
    vec(const vec<T, 3>& abc, T d) : v{abc[0], abc[1], abc[2], d} {}
    vec(T a, const vec<T, 3>& bcd) : v{a, bcd[0], bcd[1], bcd[2]} {}
    vec(const vec<T, 2>& ab, const vec<T, 2>& cd) : v{ab[0], ab[1], cd[0], cd[1]} {}
    vec(const vec<T, 2>& ab, T c, T d) : v{ab[0], ab[1], c, d} {}
    vec(T a, T b, const vec<T, 2>& cd) : v{a, b, cd[0], cd[1]} {}
    template <class U, int S2, int... I>
        requires(sizeof...(I) == 4)
    explicit vec(const swizzle<U, S2, I...>& o) : vec(o.toVec()) {}
    // No constructor changes the number of lanes: a float3 does not become a float4 without the
    // fourth value being given.
    template <class U> explicit vec(const vec<U, 4>& o)
        : v{detail::convertScalar<T>(o.v[0]), detail::convertScalar<T>(o.v[1]),
            detail::convertScalar<T>(o.v[2]), detail::convertScalar<T>(o.v[3])} {}
    T& operator[](int i) { return v[i]; }
    T operator[](int i) const { return v[i]; }
};

#undef QX_SWIZZLE_MEMBER
#undef QX_SWIZZLES_2
#undef QX_SWIZZLES_3
#undef QX_SWIZZLES_4

using float2 = vec<float, 2>;
using float3 = vec<float, 3>;
using float4 = vec<float, 4>;
using half2 = vec<half, 2>;
using half3 = vec<half, 3>;
using half4 = vec<half, 4>;
using int2 = vec<int, 2>;
using int3 = vec<int, 3>;
using int4 = vec<int, 4>;
using uint2 = vec<uint, 2>;
using uint3 = vec<uint, 3>;
using uint4 = vec<uint, 4>;
using ushort2 = vec<ushort, 2>;
using uchar4 = vec<uchar, 4>;
using bool2 = vec<bool, 2>;
using bool3 = vec<bool, 3>;
using bool4 = vec<bool, 4>;

// Stops the build if a union member ever outgrows v or the alignment changes.
static_assert(sizeof(float3) == 16 && alignof(float3) == 16);
// The texture code depends on these sizes: it copies a float4 as 16 bytes to and from RGBA32Float
// texels.
static_assert(sizeof(float4) == 16 && sizeof(float2) == 8 && sizeof(half4) == 8);
static_assert(sizeof(uint2) == 8 && sizeof(uint3) == 16);

// Packed three-lane types for buffers laid out without padding.
struct packed_float3 {
    // Three floats without padding: 12 bytes with the alignment of a float. Element 2 of a
    // packed_float3 array starts at byte 24, where a float3 array has it at byte 32.
    float x, y, z;
    packed_float3() = default;
    packed_float3(float a, float b, float c) : x(a), y(b), z(c) {}
    // Implicit in both directions, so buffer elements can be used in float3 arithmetic and stored
    // back. The padding lane is dropped here and comes back as zero.
    packed_float3(const float3& o) : x(o[0]), y(o[1]), z(o[2]) {}
    operator float3() const { return float3(x, y, z); }
};

// ---- Vector-like arguments: vectors and swizzles ---------------------------------

namespace detail {
// Has no `type` on purpose: vecOf of something that is not a vector fails in substitution, which
// removes an overload instead of stopping the build.
template <class X> struct vecTraits { static constexpr bool isVec = false; };
template <class T, int N> struct vecTraits<vec<T, N>> {
    static constexpr bool isVec = true;
    using type = vec<T, N>;
    using scalar = T;
    static constexpr int size = N;
};
// A swizzle counts as a vector of as many lanes as it has indices, whatever the size of the vector
// it looks into.
template <class T, int S, int... I> struct vecTraits<swizzle<T, S, I...>> {
    static constexpr bool isVec = true;
    using type = vec<T, int(sizeof...(I))>;
    using scalar = T;
    static constexpr int size = int(sizeof...(I));
};
// A single lane counts as a scalar. It is broadcast in mixed expressions just as a plain T would
// be.
template <class T, int S, int I> struct vecTraits<lane<T, S, I>> { static constexpr bool isVec = false; };

template <class X> constexpr bool isVec = vecTraits<std::remove_cvref_t<X>>::isVec;
template <class X> using vecOf = typename vecTraits<std::remove_cvref_t<X>>::type;

// Sees through a lane to its element type, so that `p.rgb.r` and a float are handled alike; other
// types map to themselves.
template <class X> struct scalarOf { using type = X; };
template <class T, int S, int I> struct scalarOf<lane<T, S, I>> { using type = T; };
template <class X> using scalarOf_t = typename scalarOf<std::remove_cvref_t<X>>::type;

// half is named separately so that it counts as a scalar however the standard library classifies
// _Float16.
template <class X> constexpr bool isScalar = std::is_arithmetic_v<scalarOf_t<X>> || std::is_same_v<scalarOf_t<X>, half>;

// The vector type of a mixed expression: the vector side decides, and a scalar
// on the other side is broadcast after conversion to the vector's element type.
template <class A, class B> struct resultOf;
// With two vectors the left one decides: half3 + float3 is a half3, the right side being rounded
// to half first. The order of the operands can therefore change precision.
template <class A, class B>
    requires(isVec<A>)
struct resultOf<A, B> { using type = vecOf<A>; };
template <class A, class B>
    requires(!isVec<A> && isVec<B>)
struct resultOf<A, B> { using type = vecOf<B>; };

// Brings an operand to V. A vector converts lane by lane and must have V's lane count, or no
// constructor fits.
template <class V, class X> inline V toVec(const X& x) {
    if constexpr (isVec<X>) {
        return V(x);
    } else {
        using T = std::remove_cvref_t<decltype(V()[0])>;
        // A scalar is cast to the element type first and then broadcast, so int3(2) * 1.5f
        // multiplies by int(1.5f) = 1 and stays (2, 2, 2). This is a plain C++ cast, without
        // convertScalar's saturation.
        return V(T(scalarOf_t<X>(x)));
    }
}
// At least one side must be a vector, so these templates cannot take over operators between two
// plain numbers. The other side may be a vector or a scalar, nothing else.
template <class A, class B>
concept vecOperands = (isVec<A> || isVec<B>) && (isVec<A> || isScalar<A>) && (isVec<B> || isScalar<B>);
template <class A>
concept vecOperand = isVec<A>;
}  // namespace detail

namespace detail {
// Four-lane float arithmetic in one SSE operation (IEEE per lane, the same bits
// as the scalar loop); float3 computes its padding lane and ignores it.
typedef float float4Native __attribute__((vector_size(16)));
typedef half half4Native __attribute__((vector_size(8)));
// The alignment is that of one half, not of the whole vector, so a reference of this type may be
// formed at an address aligned for single half lanes.
typedef half half4NativeUnaligned __attribute__((vector_size(8), aligned(2)));
typedef int int4Native __attribute__((vector_size(16)));
// Just float3 and float4 take the native path. float2, half and integer vectors use the lane
// loops.
template <class V> constexpr bool nativeFloat4 = std::is_same_v<V, float4> || std::is_same_v<V, float3>;
// Built lane by lane so that the compiler keeps them in registers: a 16-byte
// reload of lanes just written one by one stalls store forwarding.
template <class V> inline float4Native native(const V& v) {
    // The padding is set to zero here rather than read from v[3], whose content is not kept by
    // assignments.
    if constexpr (std::is_same_v<V, float3>) return float4Native{v.v[0], v.v[1], v.v[2], 0.0f};
    else return float4Native{v.v[0], v.v[1], v.v[2], v.v[3]};
}
// For float3 the fourth native lane is discarded, so a 0 / 0 in the padding during a division does
// not show in the result.
template <class V> inline V fromNative(float4Native n) {
    if constexpr (std::is_same_v<V, float3>) return V(n[0], n[1], n[2]);
    else return V(n[0], n[1], n[2], n[3]);
}
}  // namespace detail

// Both operands are converted to the result type before the operation. In the loop, small integer
// lanes are computed as int and narrowed when stored: ushort2(65535, 1) + 1 gives (0, 2). The
// `simd` flag is tested first and is false for the operators that float lanes do not have.
#define QX_VEC_BINARY(op, simd)                                                        \
    template <class A, class B>                                                        \
        requires detail::vecOperands<A, B>                                             \
    inline auto operator op(const A& a, const B& b) {                                  \
        using V = typename detail::resultOf<A, B>::type;                               \
        const V x = detail::toVec<V>(a), y = detail::toVec<V>(b);                      \
        if constexpr (simd && detail::nativeFloat4<V>) {                               \
            return detail::fromNative<V>(detail::native(x) op detail::native(y));      \
        } else {                                                                       \
            V r;                                                                       \
            for (int i = 0; i < detail::vecTraits<V>::size; ++i) r[i] = x[i] op y[i];  \
            return r;                                                                  \
        }                                                                              \
    }
QX_VEC_BINARY(+, true)
QX_VEC_BINARY(-, true)
QX_VEC_BINARY(*, true)
QX_VEC_BINARY(/, true)
QX_VEC_BINARY(&, false)
QX_VEC_BINARY(|, false)
QX_VEC_BINARY(^, false)
QX_VEC_BINARY(<<, false)
QX_VEC_BINARY(>>, false)
#undef QX_VEC_BINARY

template <class A, class B>
    requires detail::vecOperands<A, B> && std::is_integral_v<typename detail::vecTraits<typename detail::resultOf<A, B>::type>::scalar>
inline auto operator%(const A& a, const B& b) {
    using V = typename detail::resultOf<A, B>::type;
    const V x = detail::toVec<V>(a), y = detail::toVec<V>(b);
    V r;
    // The C++ remainder, which takes the sign of the dividend: -7 % 3 is -1. The divisor must be
    // non-zero in each lane.
    for (int i = 0; i < detail::vecTraits<V>::size; ++i) r[i] = x[i] % y[i];
    return r;
}

// Gives one bool per lane, not a single answer: int3(1, 2, 3) < 2 is (true, false, false). A
// condition needs any() or all() around it. A NaN lane compares false, except with !=, where it is
// true.
#define QX_VEC_COMPARE(op)                                                              \
    template <class A, class B>                                                         \
        requires detail::vecOperands<A, B>                                              \
    inline auto operator op(const A& a, const B& b) {                                   \
        using V = typename detail::resultOf<A, B>::type;                                \
        constexpr int N = detail::vecTraits<V>::size;                                   \
        const V x = detail::toVec<V>(a), y = detail::toVec<V>(b);                       \
        vec<bool, N> r;                                                                 \
        for (int i = 0; i < N; ++i) r[i] = x[i] op y[i];                                \
        return r;                                                                       \
    }
QX_VEC_COMPARE(==)
QX_VEC_COMPARE(!=)
QX_VEC_COMPARE(<)
QX_VEC_COMPARE(<=)
QX_VEC_COMPARE(>)
QX_VEC_COMPARE(>=)
#undef QX_VEC_COMPARE

template <class A>
    requires detail::vecOperand<A>
inline auto operator-(const A& a) {
    detail::vecOf<A> r(a);
    // Negates the lane itself instead of subtracting it from zero, so +0 becomes -0.
    for (int i = 0; i < detail::vecTraits<detail::vecOf<A>>::size; ++i) r[i] = -r[i];
    return r;
}
template <class A>
    requires detail::vecOperand<A>
inline auto operator+(const A& a) { return detail::vecOf<A>(a); }
template <int N> inline vec<bool, N> operator!(const vec<bool, N>& a) {
    vec<bool, N> r;
    for (int i = 0; i < N; ++i) r[i] = !a[i];
    return r;
}
// Both sides are evaluated before the call, as with any overloaded &&: there is no short circuit.
// The work is done by the lane-wise & on bool.
template <int N> inline vec<bool, N> operator&&(const vec<bool, N>& a, const vec<bool, N>& b) { return a & b; }
template <int N> inline vec<bool, N> operator||(const vec<bool, N>& a, const vec<bool, N>& b) { return a | b; }

// The left side keeps its type, so b is converted to it before the operation: half3 += float3 adds
// in half. Takes a real vector on the left; swizzles have their own compound operators in
// swizzleOps.
#define QX_VEC_COMPOUND(op)                                                         \
    template <class T, int N, class B>                                             \
        requires(detail::isVec<B> || detail::isScalar<B>)                          \
    inline vec<T, N>& operator op##=(vec<T, N>& a, const B& b) {                    \
        a = a op detail::toVec<vec<T, N>>(b);                                      \
        return a;                                                                  \
    }
QX_VEC_COMPOUND(+)
QX_VEC_COMPOUND(-)
QX_VEC_COMPOUND(*)
QX_VEC_COMPOUND(/)
QX_VEC_COMPOUND(&)
QX_VEC_COMPOUND(|)
#undef QX_VEC_COMPOUND

// ---- Math -------------------------------------------------------------------------

namespace detail {
template <class... A> struct firstVecOf;
// Skips leading arguments that are not vectors. For mix(0.0f, v, t) it passes over the float and
// ends at the type of v.
template <class A, class... R> struct firstVecOf<A, R...> { using type = typename firstVecOf<R...>::type; };
// Chosen over the general case when the first argument is a vector, because its constraint makes
// it the more specialised one; this ends the recursion.
template <class A, class... R>
    requires isVec<A>
struct firstVecOf<A, R...> { using type = vecOf<A>; };

// Applies a scalar function lane by lane to vector arguments (scalars broadcast).
template <class F, class... A> inline auto lanewise(F f, const A&... a) {
    using V = typename firstVecOf<A...>::type;
    using T = typename vecTraits<V>::scalar;
    constexpr int N = vecTraits<V>::size;
    // Each argument is converted to the first vector's type before f sees it. With a half3 first,
    // a float argument is thus rounded to half even if f computes in float.
    const V args[] = {toVec<V>(a)...};
    V r;
    // K runs over the arguments and i over the lanes, so the call expands to f(args[0][i],
    // args[1][i], ...). The result is cast back to the element type of the first vector.
    [&]<std::size_t... K>(std::index_sequence<K...>) {
        for (int i = 0; i < N; ++i) r[i] = T(f(args[K][i]...));
    }(std::make_index_sequence<sizeof...(A)>{});
    return r;
}
}  // namespace detail

namespace detail {
// fmin / fmax by comparison: the NaN operand loses, as in C's fmin and fmax,
// and the compiler emits plain minss / maxss instead of a library call.
inline float fminNumber(float a, float b) { return (b < a || a != a) ? b : a; }
// When a is NaN the second test picks b; when b is NaN both tests fail and a is returned. (NaN, 2)
// and (2, NaN) both give 2, and only two NaNs give NaN.
inline float fmaxNumber(float a, float b) { return (b > a || a != a) ? b : a; }
// x held to [lo, hi], NaN giving lo; lo and hi must be numbers. Written as
// comparisons, which compile to MAXSS / MINSS and fold exactly when x is a
// constant (the MAXSS builtins fold with other NaN and -0 rules).
inline float clampSSE(float x, float lo, float hi) {
    // The form of the comparison matters: NaN > lo is false, so NaN falls to lo. Written as x < lo
    // ? lo : x, it would pass NaN through. A -0 with lo = 0 becomes +0 in the same way.
    const float a = x > lo ? x : lo;
    return a < hi ? a : hi;
}
// The same, lane by lane, on four lanes.
inline float4Native clamp4(float4Native x, float4Native lo, float4Native hi) {
    // Vector comparisons give a mask per lane and ?: selects by it, so the NaN rule of clampSSE
    // holds in each lane separately.
    const float4Native a = x > lo ? x : lo;
    return a < hi ? a : hi;
}
}  // namespace detail

// Defines a scalar function and a vector form that calls it per lane. Half lanes are widened to
// float for the call, and the result is rounded back to half by lanewise.
#define QX_FLOAT_FN1(name, expr)                                                         \
    inline float name(float x) { return expr; }                                           \
    template <class A>                                                                     \
        requires detail::vecOperand<A>                                                     \
    inline auto name(const A& a) {                                                         \
        return detail::lanewise([](auto x) { return name(x); }, a);                        \
    }

// Programs compiled at run time (metal_stdlib defines QX_METAL_PROGRAM_MATH)
// take the exponentials, logarithms and atan2 from the fast-math header's
// single-precision family: explicit polynomials with the error bounds stated
// there, as the platform's own shader maths is approximate, and four lanes in
// one go for float3 and float4 instead of a libm call per lane. Built-in kernels keep the library functions here and call
// mtl::fast themselves where they want it, as their reference models do.
#ifdef QX_METAL_PROGRAM_MATH
#define QX_FAST_FN1(name)                                                                  \
    inline float name(float x) { return fast::single::name(x); }                           \
    template <class A>                                                                     \
        requires detail::vecOperand<A>                                                     \
    inline auto name(const A& a) {                                                         \
        using V = detail::vecOf<A>;                                                        \
        if constexpr (detail::nativeFloat4<V>) return detail::fromNative<V>(fast::single::name(detail::native(V(a)))); \
        else return detail::lanewise([](auto x) { return name(float(x)); }, a);            \
    }
// The same names and argument types as in the other branch, so a kernel compiles either way,
// though the last bits of a result may differ between the two.
QX_FAST_FN1(exp)
QX_FAST_FN1(exp2)
QX_FAST_FN1(exp10)
QX_FAST_FN1(log)
QX_FAST_FN1(log2)
QX_FAST_FN1(log10)
#undef QX_FAST_FN1
#else
QX_FLOAT_FN1(exp, __builtin_expf(x))
QX_FLOAT_FN1(exp2, __builtin_exp2f(x))
QX_FLOAT_FN1(exp10, __builtin_powf(10.0f, x))
QX_FLOAT_FN1(log, __builtin_logf(x))
QX_FLOAT_FN1(log2, __builtin_log2f(x))
QX_FLOAT_FN1(log10, __builtin_log10f(x))
#endif
QX_FLOAT_FN1(sqrt, __builtin_sqrtf(x))
QX_FLOAT_FN1(rsqrt, 1.0f / __builtin_sqrtf(x))
QX_FLOAT_FN1(sin, __builtin_sinf(x))
QX_FLOAT_FN1(cos, __builtin_cosf(x))
QX_FLOAT_FN1(tan, __builtin_tanf(x))
QX_FLOAT_FN1(asin, __builtin_asinf(x))
QX_FLOAT_FN1(acos, __builtin_acosf(x))
QX_FLOAT_FN1(atan, __builtin_atanf(x))
QX_FLOAT_FN1(sinh, __builtin_sinhf(x))
QX_FLOAT_FN1(cosh, __builtin_coshf(x))
QX_FLOAT_FN1(tanh, __builtin_tanhf(x))
QX_FLOAT_FN1(floor, __builtin_floorf(x))
QX_FLOAT_FN1(ceil, __builtin_ceilf(x))
QX_FLOAT_FN1(trunc, __builtin_truncf(x))
QX_FLOAT_FN1(round, __builtin_roundf(x))
QX_FLOAT_FN1(rint, __builtin_rintf(x))
QX_FLOAT_FN1(fract, x - __builtin_floorf(x) < 0x1.fffffep-1f ? x - __builtin_floorf(x) : 0x1.fffffep-1f)
QX_FLOAT_FN1(sign, x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : (x == x ? x : 0.0f)))
#undef QX_FLOAT_FN1

inline float saturate(float x) { return detail::clampSSE(x, 0.0f, 1.0f); }
template <class A>
    requires detail::vecOperand<A>
inline auto saturate(const A& a) {
    using V = detail::vecOf<A>;
    // float3 and float4 are clamped in one step; the other vectors call the scalar form per lane.
    // Both routes turn NaN into 0.
    if constexpr (detail::nativeFloat4<V>) {
        const detail::float4Native zero = {0.0f, 0.0f, 0.0f, 0.0f}, one = {1.0f, 1.0f, 1.0f, 1.0f};
        return detail::fromNative<V>(detail::clamp4(detail::native(V(a)), zero, one));
    } else {
        return detail::lanewise([](auto x) { return saturate(x); }, a);
    }
}

inline float abs(float x) { return __builtin_fabsf(x); }
// Keeps integers out of the float overload, which would lose bits above 2^24: 16777217 would come
// back as 16777216. The lowest value of a signed type must not be passed, as its negation does not
// fit.
template <class I>
    requires std::is_integral_v<I>
inline I abs(I x) { return x < 0 ? I(-x) : x; }
template <class A>
    requires detail::vecOperand<A>
inline auto abs(const A& a) {
    return detail::lanewise([](auto x) {
        // Each kind of lane keeps its type. Half goes through float, which holds any half exactly;
        // unsigned lanes are returned unchanged.
        if constexpr (std::is_floating_point_v<decltype(x)> || std::is_same_v<decltype(x), half>)
            return decltype(x)(__builtin_fabsf(float(x)));
        else if constexpr (std::is_signed_v<decltype(x)>)
            return x < 0 ? decltype(x)(-x) : x;
        else
            return x;
    }, a);
}

// Computes in float whatever the element type, after both arguments have been converted to the
// type of the first vector among them. For half vectors the result is rounded back to half.
#define QX_FLOAT_FN2(name, expr)                                                          \
    inline float name(float x, float y) { return expr; }                                  \
    template <class A, class B>                                                            \
        requires detail::vecOperands<A, B>                                                 \
    inline auto name(const A& a, const B& b) {                                             \
        return detail::lanewise([](auto x, auto y) { return name(float(x), float(y)); }, a, b); \
    }
#ifdef QX_METAL_PROGRAM_MATH
// The body calls pow whatever `name` is, so pow and powr share one implementation here, as they do
// in the library branch.
#define QX_FAST_FN2(name)                                                                   \
    inline float name(float x, float y) { return fast::single::pow(x, y); }                 \
    template <class A, class B>                                                              \
        requires detail::vecOperands<A, B>                                                   \
    inline auto name(const A& a, const B& b) {                                               \
        using V = typename detail::firstVecOf<A, B>::type;                                   \
        if constexpr (detail::nativeFloat4<V>)                                               \
            return detail::fromNative<V>(fast::single::pow(detail::native(detail::toVec<V>(a)), detail::native(detail::toVec<V>(b)))); \
        else return detail::lanewise([](auto x, auto y) { return name(float(x), float(y)); }, a, b); \
    }
QX_FAST_FN2(pow)
QX_FAST_FN2(powr)
#undef QX_FAST_FN2
#else
QX_FLOAT_FN2(pow, __builtin_powf(x, y))
QX_FLOAT_FN2(powr, __builtin_powf(x, y))
#endif
#ifdef QX_METAL_PROGRAM_MATH
QX_FLOAT_FN2(atan2, fast::single::atan2(x, y))
#else
QX_FLOAT_FN2(atan2, __builtin_atan2f(x, y))
#endif
QX_FLOAT_FN2(fmod, __builtin_fmodf(x, y))
QX_FLOAT_FN2(copysign, __builtin_copysignf(x, y))
QX_FLOAT_FN2(fmin, detail::fminNumber(x, y))
QX_FLOAT_FN2(fmax, detail::fmaxNumber(x, y))
#undef QX_FLOAT_FN2

// min and max return the other operand when one is NaN (Metal's fmin/fmax rule).
template <class A, class B>
    requires(detail::isScalar<A> && detail::isScalar<B>)
inline auto min(const A& a, const B& b) {
    using T = std::common_type_t<detail::scalarOf_t<A>, detail::scalarOf_t<B>>;
    // Integers compare in their common type and so keep their full precision. A mix of signed and
    // unsigned follows C++: min(-1, 2u) compares 4294967295 with 2 and gives 2.
    if constexpr (std::is_integral_v<T>) return T(a) < T(b) ? T(a) : T(b);
    else return T(detail::fminNumber(float(a), float(b)));
}
template <class A, class B>
    requires(detail::isScalar<A> && detail::isScalar<B>)
inline auto max(const A& a, const B& b) {
    using T = std::common_type_t<detail::scalarOf_t<A>, detail::scalarOf_t<B>>;
    // The same choice of type as in min: an int with a float is compared as float, and the result
    // has the common type.
    if constexpr (std::is_integral_v<T>) return T(a) > T(b) ? T(a) : T(b);
    else return T(detail::fmaxNumber(float(a), float(b)));
}
// float3 and float4 compare and select four lanes at once: the same rule, lane
// by lane, as fminNumber and fmaxNumber.
template <class A, class B>
    requires detail::vecOperands<A, B>
inline auto min(const A& a, const B& b) {
    using V = typename detail::resultOf<A, B>::type;
    if constexpr (detail::nativeFloat4<V>) {
        // Both sides become the native form of the result type first, which also broadcasts a
        // scalar operand.
        const detail::float4Native x = detail::native(detail::toVec<V>(a)), y = detail::native(detail::toVec<V>(b));
        // The two masks are joined with |, lane by lane: take y where it is smaller or where x is
        // NaN. With x = (3, NaN, 1, 0) and y = (2, 5, NaN, 0) the result is (2, 5, 1, 0).
        return detail::fromNative<V>(((y < x) | (x != x)) ? y : x);
    } else {
        // The lambda's call resolves to the scalar min, so integer lanes are compared as integers
        // and not through float.
        return detail::lanewise([](auto x, auto y) { return min(x, y); }, a, b);
    }
}
template <class A, class B>
    requires detail::vecOperands<A, B>
inline auto max(const A& a, const B& b) {
    using V = typename detail::resultOf<A, B>::type;
    if constexpr (detail::nativeFloat4<V>) {
        const detail::float4Native x = detail::native(detail::toVec<V>(a)), y = detail::native(detail::toVec<V>(b));
        return detail::fromNative<V>(((y > x) | (x != x)) ? y : x);
    } else {
        return detail::lanewise([](auto x, auto y) { return max(x, y); }, a, b);
    }
}
// max runs first, so a NaN x becomes lo. If lo is greater than hi the outer min wins and the
// result is hi: clamp(5, 8, 3) goes to 8 and then to 3.
template <class A, class B, class C> inline auto clamp(const A& x, const B& lo, const C& hi) {
    return min(max(x, lo), hi);
}
// Rounds once, after the addition. With contraction switched off, a * b + c written out rounds
// twice, so the two can differ in the last bit.
inline float fma(float a, float b, float c) { return __builtin_fmaf(a, b, c); }

// mix(x, y, a) = x + (y - x) * a, as Metal defines it.
inline float mix(float x, float y, float a) { return x + (y - x) * a; }
template <class A, class B, class C>
    requires(detail::isVec<A> || detail::isVec<B> || detail::isVec<C>)
inline auto mix(const A& x, const B& y, const C& a) {
    // Scalars and vectors may be mixed in any position. The arguments take the type of the first
    // vector, and the blend itself is computed in float.
    return detail::lanewise([](auto p, auto q, auto t) { return mix(float(p), float(q), float(t)); }, x, y, a);
}
// An x equal to the edge gives 1, and so does a NaN x, because the comparison is then false.
inline float step(float edge, float x) { return x < edge ? 0.0f : 1.0f; }
inline float smoothstep(float e0, float e1, float x) {
    // With e0 equal to e1 the division gives an infinity or NaN, which saturate turns into 1 above
    // the edge and 0 below or exactly on it.
    const float t = saturate((x - e0) / (e1 - e0));
    // For edges 0 and 1 and x = 0.25: 0.0625 * (3 - 0.5) = 0.15625. The slope is zero at both
    // ends, so the curve joins the flat parts smoothly.
    return t * t * (3.0f - 2.0f * t);
}
template <class A, class B, class C>
    requires(detail::isVec<A> || detail::isVec<B> || detail::isVec<C>)
inline auto smoothstep(const A& e0, const B& e1, const C& x) {
    return detail::lanewise([](auto p, auto q, auto t) { return smoothstep(float(p), float(q), float(t)); }, e0, e1, x);
}
template <class A, class B>
    requires detail::vecOperands<A, B>
inline auto step(const A& edge, const B& x) {
    return detail::lanewise([](auto e, auto v) { return step(float(e), float(v)); }, edge, x);
}

inline bool isfinite(float x) { return __builtin_isfinite(x); }
inline bool isnan(float x) { return __builtin_isnan(x); }
inline bool isinf(float x) { return __builtin_isinf(x); }
// The vector forms give a bool per lane. Half widens to float without change of class, so
// infinities and NaN are still recognised.
#define QX_FLOAT_TEST(name)                                                     \
    template <class A>                                                           \
        requires detail::vecOperand<A>                                           \
    inline auto name(const A& a) {                                               \
        constexpr int N = detail::vecTraits<detail::vecOf<A>>::size;             \
        const detail::vecOf<A> v(a);                                             \
        vec<bool, N> r;                                                          \
        for (int i = 0; i < N; ++i) r[i] = name(float(v[i]));                    \
        return r;                                                                \
    }
QX_FLOAT_TEST(isfinite)
QX_FLOAT_TEST(isnan)
QX_FLOAT_TEST(isinf)
#undef QX_FLOAT_TEST

template <int N> inline bool any(const vec<bool, N>& v) {
    for (int i = 0; i < N; ++i)
        if (v[i]) return true;
    return false;
}
template <int N> inline bool all(const vec<bool, N>& v) {
    for (int i = 0; i < N; ++i)
        if (!v[i]) return false;
    return true;
}
// Lets code that is generic over scalars and vectors wrap a plain comparison in any() or all().
inline bool any(bool b) { return b; }
inline bool all(bool b) { return b; }

// select(a, b, c): b where c is true, else a.
template <class T> inline T select(T a, T b, bool c) { return c ? b : a; }
// The mask must have as many lanes as the result, since the loop runs over the mask's N. Both
// values are computed before the call, whichever is chosen.
template <class A, class B, int N>
    requires(detail::isVec<A> || detail::isVec<B>)
inline auto select(const A& a, const B& b, const vec<bool, N>& c) {
    using V = typename detail::resultOf<A, B>::type;
    const V x = detail::toVec<V>(a), y = detail::toVec<V>(b);
    V r;
    for (int i = 0; i < N; ++i) r[i] = c[i] ? y[i] : x[i];
    return r;
}

// Geometric functions, summed left to right.
template <class A, class B>
    requires(detail::isVec<A> && detail::isVec<B>)
inline auto dot(const A& a, const B& b) {
    using V = detail::vecOf<A>;
    const V x(a), y(b);
    auto s = x[0] * y[0];
    // The fixed left-to-right order is part of the result: float addition is not associative, so
    // regrouping the sum could change the last bits.
    for (int i = 1; i < detail::vecTraits<V>::size; ++i) s = s + x[i] * y[i];
    return s;
}
template <class A, class B>
    requires(detail::isVec<A> && detail::isVec<B>)
inline auto cross(const A& a, const B& b) {
    const detail::vecOf<A> x(a), y(b);
    // Needs three-lane operands. The sign convention is the usual one: (1, 0, 0) with (0, 1, 0)
    // gives (0, 0, 1), and swapping the arguments negates the result.
    return detail::vecOf<A>(x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]);
}
// The squares are not scaled, so large lanes overflow to infinity: in float from about 1.8e19, and
// in half already at 256, whose square 65536 exceeds the largest half.
template <class A>
    requires detail::vecOperand<A>
inline auto length(const A& a) { return sqrt(dot(a, a)); }
template <class A, class B>
    requires(detail::isVec<A> && detail::isVec<B>)
inline auto distance(const A& a, const B& b) { return length(detail::vecOf<A>(a) - detail::vecOf<B>(b)); }
// The vector must not be zero: rsqrt(0) is infinite and 0 times infinity is NaN in each lane.
template <class A>
    requires detail::vecOperand<A>
inline auto normalize(const A& a) { return detail::vecOf<A>(a) * rsqrt(dot(a, a)); }

// Reinterprets the bits and does not convert the value: as_type<uint>(1.0f) is 0x3F800000.
template <class To, class From> inline To as_type(const From& x) {
    static_assert(sizeof(To) == sizeof(From), "as_type needs types of one size");
    To r;
    // A byte copy is the defined way to do this; a cast pointer would break the aliasing rules.
    // The void casts say that copying bytes over a vec is intended, as vec has an assignment of
    // its own.
    std::memcpy(static_cast<void*>(&r), static_cast<const void*>(&x), sizeof(To));
    return r;
}

// ---- Matrices (column-major) ------------------------------------------------------

template <class T, int C, int R> struct mat {
    // Columns are complete vectors, with their padding: a float3x3 takes 48 bytes, not 36.
    vec<T, R> columns[C];
    mat() = default;
    // Puts d on the diagonal and zero elsewhere, so float3x3(1.0f) is the identity and not a
    // matrix of ones. Explicit, so that a plain number does not turn into a matrix.
    explicit mat(T d) {
        for (int c = 0; c < C; ++c)
            for (int r = 0; r < R; ++r) columns[c][r] = (c == r) ? d : T(0);
    }
    // Scalars in column order: the first R values fill column 0.
    template <class... S>
        requires(sizeof...(S) == size_t(C * R) && (detail::isScalar<S> && ...))
    mat(S... s) {
        // Collects the scalars in one array so that value c * R + r lands in column c, row r. In
        // float2x2(1, 2, 3, 4), column 0 is (1, 2) and m[1][0] is 3.
        const T v[] = {T(s)...};
        for (int c = 0; c < C; ++c)
            for (int r = 0; r < R; ++r) columns[c][r] = v[c * R + r];
    }
    // Takes exactly C real vectors of the column type. Swizzles and other element types do not
    // match and have to be converted by the caller.
    template <class... V>
        requires(sizeof...(V) == size_t(C) && (std::is_same_v<std::remove_cvref_t<V>, vec<T, R>> && ...))
    mat(const V&... cols) : columns{cols...} {}
    vec<T, R>& operator[](int c) { return columns[c]; }
    const vec<T, R>& operator[](int c) const { return columns[c]; }
};
using float2x2 = mat<float, 2, 2>;
using float3x3 = mat<float, 3, 3>;
using float4x4 = mat<float, 4, 4>;

template <class T, int C, int R, class A>
    requires(detail::isVec<A>)
inline vec<T, R> operator*(const mat<T, C, R>& m, const A& a) {
    const vec<T, C> v(a);
    // Adds up the columns, each scaled by one lane of v. For float2x2(1, 2, 3, 4) and (5, 6): (5,
    // 10) + (18, 24) = (23, 34). The order of the sum is fixed, which keeps the bits reproducible.
    vec<T, R> r = m[0] * v[0];
    for (int c = 1; c < C; ++c) r = r + m[c] * v[c];
    return r;
}
template <class T, int C, int R, class A>
    requires(detail::isVec<A>)
inline vec<T, C> operator*(const A& a, const mat<T, C, R>& m) {
    const vec<T, R> v(a);
    vec<T, C> r;
    // Treats v as a row: lane c is the dot product with column c. The same matrix and vector as
    // above give (5 + 12, 15 + 24) = (17, 39), so the side the vector stands on matters.
    for (int c = 0; c < C; ++c) r[c] = dot(v, m[c]);
    return r;
}
template <class T, int K, int R, int C>
inline mat<T, C, R> operator*(const mat<T, K, R>& a, const mat<T, C, K>& b) {
    mat<T, C, R> r;
    // Each column of the product is a applied to that column of b, so (a * b) * v applies b first
    // and a second.
    for (int c = 0; c < C; ++c) r[c] = a * b[c];
    return r;
}
template <class T, int C, int R> inline mat<T, R, C> transpose(const mat<T, C, R>& m) {
    mat<T, R, C> t;
    for (int c = 0; c < C; ++c)
        for (int r = 0; r < R; ++r) t[r][c] = m[c][r];
    return t;
}

// ---- Samplers ---------------------------------------------------------------------

enum class filter { nearest, linear };
// The options are separate types so that Options::set can tell them apart by overload; a sampler
// may therefore list them in any order.
enum class mag_filter { nearest, linear };
enum class min_filter { nearest, linear };
// Clamping is the one addressing mode offered, so a program that names another one does not
// compile.
enum class address { clamp_to_edge };
enum class s_address { clamp_to_edge };
enum class t_address { clamp_to_edge };
enum class r_address { clamp_to_edge };
enum class coord { normalized, pixel };
enum class access { sample, read, write, read_write };

namespace detail {
// Never defined as constexpr: a sampler that reaches it does not compile. This
// GPU samples every texture at its single level and computes no level of
// detail, so nothing could choose between a minification and a magnification
// filter; one filter serves both, and a sampler must ask for the same filter
// for both (as every sampler of the system does).
inline void samplerMinificationFilterDiffersFromMagnificationFilter() {}
}  // namespace detail

// A sampler: one filter for minification and magnification, and the coordinate
// space; addressing is always clamp to edge. A sampler written in a program is
// a constant, as in a Metal program.
struct sampler {
    // Without options a sampler is nearest-neighbour with normalized coordinates.
    bool linear = false;
    bool normalized = true;
    constexpr sampler() = default;
    // consteval makes the checks below happen at compile time. Options apply from left to right
    // and a later one replaces an earlier one: sampler(filter::linear, coord::pixel) gives linear
    // = true and normalized = false.
    template <class... A> consteval explicit sampler(A... a) {
        Options o;
        (o.set(a), ...);
        // Both flags start as nearest, so giving mag_filter::linear alone also ends here and does
        // not compile: min_filter::linear has to be given with it, or filter::linear for both.
        if (o.magLinear != o.minLinear) detail::samplerMinificationFilterDiffersFromMagnificationFilter();
        linear = o.magLinear;
        normalized = o.normalized;
    }

private:
    struct Options {
        bool magLinear = false, minLinear = false, normalized = true;
        constexpr void set(filter f) { magLinear = minLinear = (f == filter::linear); }
        constexpr void set(mag_filter f) { magLinear = (f == mag_filter::linear); }
        constexpr void set(min_filter f) { minLinear = (f == min_filter::linear); }
        constexpr void set(coord c) { normalized = (c == coord::normalized); }
        // Accepted so that programs may state the address mode, with nothing to record: the
        // sampling code clamps on each axis.
        constexpr void set(address) {}
        constexpr void set(s_address) {}
        constexpr void set(t_address) {}
        constexpr void set(r_address) {}
    };
};

// ---- Textures ---------------------------------------------------------------------

namespace detail {

// Maps 0..255 to 0..1, so 128 becomes about 0.502; toUnorm8 brings that back to 128.
inline float unorm8(unsigned char b) { return float(b) * (1.0f / 255.0f); }
// Float to 8-bit unorm: clamp to 0..1 (NaN to 0), scale, round to nearest even.
inline unsigned char toUnorm8(float x) {
    // Clamping comes before the cast, so the value to convert lies in 0..255 and NaN has become 0.
    const float c = clampSSE(x, 0.0f, 1.0f) * 255.0f;
    // 0.5 scales to 127.5, which rounds to the even 128. Without the rounding, the cast alone
    // would cut it to 127.
    return (unsigned char)(int)__builtin_rintf(c);
}

// Four half lanes to float and back, rounding to nearest even. The compiler
// converts a half vector lane by lane (some twenty instructions); VCVTPH2PS and
// VCVTPS2PH do all four at once but may run only where the processor has F16C,
// which `f16c` vouches for. Written as assembly because the kernel header is
// compiled for both kinds of processor; the flag is a constant in each
// instantiation, so the untaken branch folds away.
inline float4Native halvesToFloats(const unsigned char* p, bool f16c) {
    // Refers to the eight bytes of one texel; p must be aligned for a half lane.
    const half4NativeUnaligned& h = *reinterpret_cast<const half4NativeUnaligned*>(p);
    if (f16c) {
        float4Native r;
        // The memory operand tells the compiler which eight bytes the instruction reads, so
        // earlier stores to them are not delayed past it.
        asm("vcvtph2ps %1, %0" : "=x"(r) : "m"(h));
        return r;
    }
    return __builtin_convertvector(h, float4Native);
}
// Stores as half lanes, never bytes: a byte store may alias anything, and the
// compiler would then reload the argument table for every texel.
inline void floatsToHalves(unsigned char* p, float4Native c, bool f16c) {
    half4NativeUnaligned& h = *reinterpret_cast<half4NativeUnaligned*>(p);
    if (f16c) {
        // Immediate 0: round to nearest even whatever MXCSR says, as the
        // conversion without F16C does.
        asm("vcvtps2ph $0, %1, %0" : "=m"(h) : "x"(c));
        return;
    }
    h = __builtin_convertvector(c, half4Native);
}

// Texels are read and written through typed pointers (never char), so that the
// compiler knows a texel store cannot change a texture's description and keeps
// it in registers across a row.
template <PixelFormat F> inline float4 loadTexel(const unsigned char* p, bool f16c) {
    // Reads one texel at p, which must lie inside the texture and be aligned for the format's lane
    // type.
    if constexpr (F == PixelFormat::RGBA32Float) {
        const float* f = reinterpret_cast<const float*>(p);
        return float4(f[0], f[1], f[2], f[3]);
    } else if constexpr (F == PixelFormat::RGBA16Float) {
        return fromNative<float4>(halvesToFloats(p, f16c));
    } else if constexpr (F == PixelFormat::R32Float) {
        // Formats with one channel fill the rest of the colour with 0, 0 and 1, so they read as an
        // opaque red.
        return float4(*reinterpret_cast<const float*>(p), 0.0f, 0.0f, 1.0f);
    } else if constexpr (F == PixelFormat::R16Float) {
        return float4(float(*reinterpret_cast<const half*>(p)), 0.0f, 0.0f, 1.0f);
    } else if constexpr (F == PixelFormat::R8Unorm) {
        return float4(unorm8(p[0]), 0.0f, 0.0f, 1.0f);
    } else {
        // Any format not named above is taken as four 8-bit channels in r, g, b, a order, matching
        // the default case of withFormat.
        return float4(unorm8(p[0]), unorm8(p[1]), unorm8(p[2]), unorm8(p[3]));
    }
}

// The inverse of loadTexel. One-channel formats keep lane 0 and drop the others; float formats
// store without clamping, while the 8-bit ones clamp to 0..1.
template <PixelFormat F> inline void storeTexel(unsigned char* p, const float4& c, bool f16c) {
    if constexpr (F == PixelFormat::RGBA32Float) {
        float* f = reinterpret_cast<float*>(p);
        f[0] = c[0];
        f[1] = c[1];
        f[2] = c[2];
        f[3] = c[3];
    } else if constexpr (F == PixelFormat::RGBA16Float) {
        floatsToHalves(p, native(c), f16c);
    } else if constexpr (F == PixelFormat::R32Float) {
        *reinterpret_cast<float*>(p) = c[0];
    } else if constexpr (F == PixelFormat::R16Float) {
        *reinterpret_cast<half*>(p) = half(c[0]);
    } else if constexpr (F == PixelFormat::R8Unorm) {
        p[0] = toUnorm8(c[0]);
    } else {
        for (int i = 0; i < 4; ++i) p[i] = toUnorm8(c[i]);
    }
}

// Calls `f.template operator()<Format>()` for the view's format.
template <class Fn> inline decltype(auto) withFormat(PixelFormat format, Fn&& f) {
    // Turns the run-time format into a template argument, so the switch runs once and the
    // callable's body is compiled for each format. The callable must return the same type for each
    // of them.
    switch (format) {
    case PixelFormat::RGBA16Float: return f.template operator()<PixelFormat::RGBA16Float>();
    case PixelFormat::RGBA32Float: return f.template operator()<PixelFormat::RGBA32Float>();
    case PixelFormat::R32Float: return f.template operator()<PixelFormat::R32Float>();
    case PixelFormat::R16Float: return f.template operator()<PixelFormat::R16Float>();
    case PixelFormat::R8Unorm: return f.template operator()<PixelFormat::R8Unorm>();
    // Also takes formats without a case of their own. A new format needs a case here and a branch
    // in loadTexel and storeTexel, or its texels are handled as four bytes.
    default: return f.template operator()<PixelFormat::RGBA8Unorm>();
    }
}

// For single texels: the format switch runs on each call. The samplers switch once around their
// several loads instead.
inline float4 loadAny(const TextureView& t, const unsigned char* p) {
    return withFormat(t.format, [&t, p]<PixelFormat F>() { return loadTexel<F>(p, t.f16c); });
}
inline void storeAny(const TextureView& t, unsigned char* p, const float4& c) {
    withFormat(t.format, [&t, p, &c]<PixelFormat F>() { storeTexel<F>(p, c, t.f16c); });
}

// Clamp-to-edge texel index of a coordinate already in texel units; NaN -> 0.
inline int clampIndex(float x, uint size) {
    // Clamps while still in float, so a huge or infinite coordinate cannot overflow the cast. With
    // size 4, 7.0 gives 3 and -2.0 gives 0. The size must be at least 1, since size - 1 is
    // unsigned and would wrap.
    return int(clampSSE(x, 0.0f, float(size - 1)));
}

// Linear filtering on up to four axes at once, lane by lane the maths of one
// axis: `u` in texel units, `last` the highest index of each axis. Gives the
// integer neighbours and the weight of the upper one (NaN weights become 0,
// NaN coordinates clamp to index 0).
struct LinearTaps {
    // Lower and upper neighbour for each axis; f is the upper one's share of the blend.
    int4Native i0, i1;
    float4Native f;
};
inline LinearTaps linearTaps(float4Native u, float4Native last) {
    // Texel centres lie at i + 0.5, so half a texel is taken off first. For u = 2.25: x = 1.75,
    // the neighbours are 1 and 2, and the upper one weighs 0.75.
    const float4Native x = u - 0.5f;
    const float4Native fl = {__builtin_floorf(x[0]), __builtin_floorf(x[1]), __builtin_floorf(x[2]), __builtin_floorf(x[3])};
    // Taken before the indices are clamped, so the weight stays a fraction below the first centre
    // too. At u = 0.2, x = -0.3 and f = 0.7, while both neighbours clamp to texel 0, so the weight
    // makes no difference.
    const float4Native f = x - fl;
    const float4Native zero = {0.0f, 0.0f, 0.0f, 0.0f};
    const float4Native c0 = clamp4(fl, zero, last);
    const float4Native c1 = clamp4(fl + 1.0f, zero, last);
    // An infinite coordinate makes x - floor(x) a NaN. Replacing it with 0 keeps the NaN out of
    // the colour; the result is then the lower neighbour.
    return LinearTaps{__builtin_convertvector(c0, int4Native), __builtin_convertvector(c1, int4Native), f == f ? f : zero};
}
// mix() uses the other form, x + (y - x) * a, which can miss y at a = 1: from 1e8 to 1 in float it
// gives 0. Here the end texels come back unchanged.
inline float4 lerp4(const float4& a, const float4& b, float f) {
    // a * (1 - f) + b * f: exact at f = 0 and f = 1.
    return a * (1.0f - f) + b * f;
}

inline float4 sample2D(const TextureView& t, const sampler& s, float2 uv) {
    // Converts to texel units, in which pixel coordinates already are. In a texture 4 wide, 0.5
    // becomes 2.0, the border between texels 1 and 2.
    const float u = s.normalized ? uv[0] * float(t.width) : uv[0];
    const float v = s.normalized ? uv[1] * float(t.height) : uv[1];
    return withFormat(t.format, [&]<PixelFormat F>() {
        constexpr std::size_t bpp = bytesPerPixel(F);
        // Has no bounds check of its own: the indices passed in must already be clamped.
        auto at = [&](int x, int y) { return loadTexel<F>(t.data + std::size_t(y) * t.rowBytes + std::size_t(x) * bpp, t.f16c); };
        // The texel whose area holds the point, so no half-texel shift here: u = 2.9 gives texel
        // 2.
        if (!s.linear) return at(clampIndex(__builtin_floorf(u), t.width), clampIndex(__builtin_floorf(v), t.height));
        // The two unused lanes get coordinate 0 and last index 0, which keeps them valid; their
        // results are not read.
        const LinearTaps k = linearTaps(float4Native{u, v, 0.0f, 0.0f},
                                        float4Native{float(t.width - 1), float(t.height - 1), 0.0f, 0.0f});
        // Blends along x in the upper and the lower row with the same weight, then blends the two
        // rows along y.
        return lerp4(lerp4(at(k.i0[0], k.i0[1]), at(k.i1[0], k.i0[1]), k.f[0]),
                     lerp4(at(k.i0[0], k.i1[1]), at(k.i1[0], k.i1[1]), k.f[0]), k.f[1]);
    });
}

inline float4 sample3D(const TextureView& t, const sampler& s, float3 uvw) {
    // The fourth lane is 1 to leave the zero padding of the coordinate as it is.
    const float4Native size = {float(t.width), float(t.height), float(t.depth), 1.0f};
    const float4Native p = s.normalized ? native(uvw) * size : native(uvw);
    return withFormat(t.format, [&]<PixelFormat F>() {
        constexpr std::size_t bpp = bytesPerPixel(F);
        auto at = [&](const unsigned char* q) { return loadTexel<F>(q, t.f16c); };
        if (!s.linear)
            return at(t.data + std::size_t(clampIndex(__builtin_floorf(p[2]), t.depth)) * t.imageBytes +
                      std::size_t(clampIndex(__builtin_floorf(p[1]), t.height)) * t.rowBytes +
                      std::size_t(clampIndex(__builtin_floorf(p[0]), t.width)) * bpp);
        // One call handles x, y and z in separate lanes; the fourth has last index 0 and is not
        // used.
        const LinearTaps k = linearTaps(p, float4Native{float(t.width - 1), float(t.height - 1), float(t.depth - 1), 0.0f});
        // Byte offsets of the two neighbours on each axis, then the eight corners.
        const std::size_t x0 = std::size_t(k.i0[0]) * bpp, x1 = std::size_t(k.i1[0]) * bpp;
        // Working with byte offsets per axis lets each of the eight corners be reached by adding
        // three terms, without repeating the multiplications.
        const std::size_t y0 = std::size_t(k.i0[1]) * t.rowBytes, y1 = std::size_t(k.i1[1]) * t.rowBytes;
        const unsigned char* z0 = t.data + std::size_t(k.i0[2]) * t.imageBytes;
        const unsigned char* z1 = t.data + std::size_t(k.i1[2]) * t.imageBytes;
        // The four corners in the lower slice, blended along x and then y. The next step does the
        // same for the upper slice with the same weights.
        const float4 p0 = lerp4(lerp4(at(z0 + y0 + x0), at(z0 + y0 + x1), k.f[0]),
                                lerp4(at(z0 + y1 + x0), at(z0 + y1 + x1), k.f[0]), k.f[1]);
        const float4 p1 = lerp4(lerp4(at(z1 + y0 + x0), at(z1 + y0 + x1), k.f[0]),
                                lerp4(at(z1 + y1 + x0), at(z1 + y1 + x1), k.f[0]), k.f[1]);
        // Blends the two slices along z last. Keep this order of axes: another one could change
        // the rounding.
        return lerp4(p0, p1, k.f[2]);
    });
}

template <class T> inline vec<T, 4> fromFloat4(const float4& c) {
    // Other element types go through convertScalar: half is rounded, integers are cut to whole
    // numbers and saturated. An 8-bit texel read as uint thus gives 0 or 1, not 0..255.
    if constexpr (std::is_same_v<T, float>) return c;
    else return vec<T, 4>(c);
}
template <class T> inline float4 toFloat4(const vec<T, 4>& c) {
    if constexpr (std::is_same_v<T, float>) return c;
    else return float4(c);
}

}  // namespace detail

template <class T, access A = access::sample> struct texture1d {
    TextureView view;
    uint get_width(uint = 0) const { return view.width; }
    vec<T, 4> read(uint x, uint = 0) const {
        // The coordinate is unsigned, so a negative value computed by a kernel has wrapped to a
        // large one and is caught by the same test.
        if (x >= view.width) return vec<T, 4>(T(0));
        return detail::fromFloat4<T>(detail::loadAny(view, view.data + std::size_t(x) * bytesPerPixel(view.format)));
    }
    // const because it changes the texels the view points to and not the view, so a kernel can
    // write through a texture it received as const.
    void write(const vec<T, 4>& c, uint x, uint = 0) const {
        if (x >= view.width) return;
        detail::storeAny(view, view.data + std::size_t(x) * bytesPerPixel(view.format), detail::toFloat4(c));
    }
    vec<T, 4> sample(sampler s, float u) const {
        // Shares the 2D sampler with v at the centre of row 0: for height 1, v = 0.5 and the row
        // weight is 0. The test for height 0 avoids a division by zero.
        return detail::fromFloat4<T>(detail::sample2D(view, s, float2(u, 0.5f / float(view.height ? view.height : 1))));
    }
};

template <class T, access A = access::sample> struct texture2d {
    TextureView view;
    // The ignored argument is Metal's mip level, accepted so that kernel source compiles as
    // written; these textures have a single level.
    uint get_width(uint = 0) const { return view.width; }
    uint get_height(uint = 0) const { return view.height; }
    vec<T, 4> read(uint2 p, uint = 0) const {
        // Must come before the address is formed, since the loads below read whatever p points to.
        if (p[0] >= view.width || p[1] >= view.height) return vec<T, 4>(T(0));
        // Widened to size_t before multiplying: row 20000 at 320000 bytes a row lies 6.4e9 bytes
        // in, beyond 32 bits.
        const unsigned char* at = view.data + std::size_t(p[1]) * view.rowBytes + std::size_t(p[0]) * bytesPerPixel(view.format);
        if constexpr (std::is_same_v<T, float>) {
            // Float texels of a float texture: one 16-byte copy, before the format switch.
            if (view.format == PixelFormat::RGBA32Float) {
                float4 c;
                std::memcpy(static_cast<void*>(&c), at, 16);
                return c;
            }
        }
        if constexpr (std::is_same_v<T, half>) {
            // Half texels read as half: no conversion at all.
            if (view.format == PixelFormat::RGBA16Float) {
                // Keeps the stored half values as they are, where the general path would widen
                // them to float and round them back.
                const half* h = reinterpret_cast<const half*>(at);
                return half4(h[0], h[1], h[2], h[3]);
            }
        }
        return detail::fromFloat4<T>(detail::loadAny(view, at));
    }
    void write(const vec<T, 4>& c, uint2 p, uint = 0) const {
        if (p[0] >= view.width || p[1] >= view.height) return;
        unsigned char* at = view.data + std::size_t(p[1]) * view.rowBytes + std::size_t(p[0]) * bytesPerPixel(view.format);
        if constexpr (std::is_same_v<T, float>) {
            if (view.format == PixelFormat::RGBA32Float) {
                // Skips the format switch for this pairing of element type and format; the stored
                // bytes are the same as storeTexel would write.
                std::memcpy(at, static_cast<const void*>(&c), 16);
                return;
            }
        }
        if constexpr (std::is_same_v<T, half>) {
            if (view.format == PixelFormat::RGBA16Float) {
                // Written as half lanes and not with memcpy, so that the compiler can still assume
                // the view's fields are untouched by the store.
                half* h = reinterpret_cast<half*>(at);
                h[0] = c[0];
                h[1] = c[1];
                h[2] = c[2];
                h[3] = c[3];
                return;
            }
        }
        // Other pairings pass through float4, so a half written to an 8-bit texture is widened,
        // clamped to 0..1 and rounded there.
        detail::storeAny(view, at, detail::toFloat4(c));
    }
    vec<T, 4> sample(sampler s, float2 uv) const { return detail::fromFloat4<T>(detail::sample2D(view, s, uv)); }
};

template <class T, access A = access::sample> struct texture3d {
    TextureView view;
    uint get_width(uint = 0) const { return view.width; }
    uint get_height(uint = 0) const { return view.height; }
    uint get_depth(uint = 0) const { return view.depth; }
    vec<T, 4> read(uint3 p, uint = 0) const {
        // All three coordinates are tested on their own: an x past the row would otherwise land in
        // the next row, which is still inside the allocation and would go unnoticed.
        if (p[0] >= view.width || p[1] >= view.height || p[2] >= view.depth) return vec<T, 4>(T(0));
        return detail::fromFloat4<T>(detail::loadAny(view, view.data + std::size_t(p[2]) * view.imageBytes +
                                                               std::size_t(p[1]) * view.rowBytes +
                                                               std::size_t(p[0]) * bytesPerPixel(view.format)));
    }
    void write(const vec<T, 4>& c, uint3 p, uint = 0) const {
        // A write outside the volume is dropped without a sign to the kernel, so a kernel may run
        // over the edges without testing its positions.
        if (p[0] >= view.width || p[1] >= view.height || p[2] >= view.depth) return;
        detail::storeAny(view,
                         view.data + std::size_t(p[2]) * view.imageBytes + std::size_t(p[1]) * view.rowBytes +
                             std::size_t(p[0]) * bytesPerPixel(view.format),
                         detail::toFloat4(c));
    }
    // The sampler's filter applies to z as well: linear blends two slices, nearest takes one. The
    // blend is done in float before the result is converted to T.
    vec<T, 4> sample(sampler s, float3 uvw) const { return detail::fromFloat4<T>(detail::sample3D(view, s, uvw)); }
};

}  // namespace mtl

#include "metal/MTLFunctionABI.h"
