// SPDX-License-Identifier: Apache-2.0
// How the software GPU calls a kernel, vertex or fragment function: the argument
// table an encoder fills, and the adapters that bind a Metal-style C++ function
// to it. Included by MTLTypes.h, so that built-in kernels and programs compiled
// at run time export their functions in the same form.
//
// Binding rule. A function's parameters are bound in declaration order, counted
// per kind, exactly as the [[texture(n)]] / [[buffer(n)]] / [[sampler(n)]]
// indices of a Metal signature that numbers each kind from 0 upwards:
//   texture1d/2d/3d<T>         -> the next texture index
//   sampler                    -> the next sampler index
//   const T& / const T* / T*   -> the next buffer index (setBytes or setBuffer)
//   uint / uint2 / uint3       -> the thread position in the grid (kernels),
//                                 the vertex id (vertex functions, first parameter)
//   threadgroup_position       -> makes the kernel a group kernel (see below)
//   const ArgumentTable&       -> the whole table (any index, grid sizes)
//   RowSpan (last parameter)   -> makes the function a row kernel (see MTLRowKernel.h)
//   DrawState&                 -> the draw's shared state (row-form fragment
//                                 functions only; MTLDrawState.h)
//
// Group kernels. The software GPU has no threadgroup memory and no barriers, so a
// kernel whose threads cooperate through them (a 256-thread reduction) is written
// in group form instead: it takes a `threadgroup_position` and is called once per
// threadgroup, on the thread at the group's origin, and does the whole group's
// work serially in a fixed order, so its result never depends on the split. The
// grid and the group size are those of the dispatch; a group at the edge of a
// `dispatchThreads` grid is cut, and the kernel checks `threadsPerGrid` itself.
// A fragment function's first parameter is its stage-in value (RasterizerData).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "metal/MTLCPUFeatures.h"

namespace mtl {

class DrawState;  // MTLDrawState.h

inline constexpr int kMaxTextureBindings = 31;
inline constexpr int kMaxBufferBindings = 31;
inline constexpr int kMaxSamplerBindings = 16;

struct BoundBuffer {
    const void* bytes = nullptr;
    std::size_t length = 0;
};

// What a group kernel receives: which threadgroup it runs and the dispatch's sizes.
struct threadgroup_position {
    uint3 group;                  // threadgroup position in the grid
    uint3 threadsPerThreadgroup;  // the dispatch's threadgroup size
    uint3 threadsPerGrid;         // the dispatch's grid in threads
    // The grid position of thread `i` of the group (i counts x fastest).
    uint3 thread(uint i) const {
        const uint tx = threadsPerThreadgroup[0] ? threadsPerThreadgroup[0] : 1u;
        const uint ty = threadsPerThreadgroup[1] ? threadsPerThreadgroup[1] : 1u;
        return uint3(group[0] * tx + i % tx, group[1] * ty + (i / tx) % ty,
                     group[2] * threadsPerThreadgroup[2] + i / (tx * ty));
    }
};

// Everything a dispatch or draw sees. Unbound textures have a null `data`.
struct ArgumentTable {
    TextureView textures[kMaxTextureBindings];
    sampler samplers[kMaxSamplerBindings];
    bool samplerBound[kMaxSamplerBindings] = {};
    BoundBuffer buffers[kMaxBufferBindings];
    uint3 threadsPerGrid = uint3(1u, 1u, 1u);
    uint3 threadsPerThreadgroup = uint3(1u, 1u, 1u);
};

// What the rasteriser hands a fragment function and a vertex function returns:
// clip-space position on output; on input x, y are the pixel centre (x + 0.5,
// y + 0.5), z the depth in 0..1 and w is 1 / clip w.
struct RasterizerData {
    float4 position;
    float2 texCoord;
};

enum class FunctionType : int { Vertex = 1, Fragment = 2, Kernel = 3 };

// A row range of a dispatch: threads [x0, x1) of row y in slice z.
struct RowRange {
    uint x0, x1, y, z;
};

// What a row kernel is called with: pixels [x0, x1) of row y in slice z, already
// clipped to the grid and to every row-addressed texture it binds.
struct RowSpan {
    static constexpr bool kRowSpan = true;
    uint x0, x1, y, z;
};

// Interpolation of the fragment inputs over one span of a row: each value is
// c0 + cx * px + cy * py at the pixel centre (px, py).
struct SpanSetup {
    double z[3];
    double w[3];
    double u[3];
    double v[3];
};

// The exported form of one function. `runRows` and `shadeSpan` come twice: a
// portable instantiation and a fast one compiled for the processor features in
// `fastFeatures` (F16C for per-pixel kernels and fragment functions: half
// conversions in one instruction; AVX2, FMA and F16C for row kernels). Both give
// the same bits; the dispatcher takes the fast one when cpu::has(fastFeatures).
struct FunctionExport {
    const char* name;
    FunctionType type;
    // Empty string when the table satisfies the function's bindings, else why not.
    bool (*validate)(const ArgumentTable&, char* why, std::size_t whyLength);
    void (*runRows)(const ArgumentTable&, const RowRange*, std::size_t count);
    void (*runRowsFast)(const ArgumentTable&, const RowRange*, std::size_t count);
    RasterizerData (*vertex)(const ArgumentTable&, uint vertexID);
    // Shades pixels [x0, x1) of row y and writes them into `target`; `draw` is
    // the state every span of one draw shares (see DrawState).
    void (*shadeSpan)(const ArgumentTable&, const SpanSetup&, const TextureView& target, int x0, int x1, int y,
                      DrawState& draw);
    void (*shadeSpanFast)(const ArgumentTable&, const SpanSetup&, const TextureView& target, int x0, int x1, int y,
                          DrawState& draw);
    std::uint32_t fastFeatures;
    // A row kernel: runRows calls it once per row range instead of once per pixel.
    bool rowKernel;
};

// Programs compiled at run time export a table of this layout under the symbol
// "qxProgramFunctions"; the version guards against a stale cached object.
inline constexpr std::uint32_t kProgramABIVersion = 4;
struct ProgramExports {
    std::uint32_t abiVersion;
    std::uint32_t count;
    const FunctionExport* functions;
};

namespace abi {

enum class Kind { Texture, Sampler, Buffer, Position, Group, Table, Span, Draw };

// Row-form types mark themselves (MTLRowKernel.h): a texture addressed at the
// thread position, and the span a row kernel is called with.
template <class D> concept rowTexture = requires { D::kRowTexture; };
template <class D> concept rowSpan = requires { D::kRowSpan; };
template <class D> concept fragmentRow = requires { D::kFragmentRow; };
template <class D> concept drawState = requires { D::kDrawState; };

template <class P> struct isTexture : std::false_type {};
template <class T, access A> struct isTexture<texture1d<T, A>> : std::true_type {};
template <class T, access A> struct isTexture<texture2d<T, A>> : std::true_type {};
template <class T, access A> struct isTexture<texture3d<T, A>> : std::true_type {};

template <class P> struct textureKind { static constexpr TextureType type = TextureType::Type2D; };
template <class T, access A> struct textureKind<texture1d<T, A>> { static constexpr TextureType type = TextureType::Type1D; };
template <class T, access A> struct textureKind<texture3d<T, A>> { static constexpr TextureType type = TextureType::Type3D; };

template <class P> constexpr Kind kindOf() {
    using D = std::remove_cvref_t<P>;
    if constexpr (isTexture<D>::value || rowTexture<D>) return Kind::Texture;
    else if constexpr (rowSpan<D>) return Kind::Span;
    else if constexpr (drawState<D>) return Kind::Draw;
    else if constexpr (std::is_same_v<D, sampler>) return Kind::Sampler;
    else if constexpr (std::is_same_v<D, ArgumentTable>) return Kind::Table;
    else if constexpr (std::is_same_v<D, threadgroup_position>) return Kind::Group;
    else if constexpr (std::is_same_v<P, uint> || std::is_same_v<P, uint2> || std::is_same_v<P, uint3>) return Kind::Position;
    else if constexpr (std::is_pointer_v<D> || std::is_reference_v<P>) return Kind::Buffer;
    else {
        static_assert(sizeof(P) == 0, "unsupported parameter type for a GPU function");
        return Kind::Table;
    }
}

template <class... P> struct Signature {
    static constexpr std::size_t count = sizeof...(P);
    static constexpr Kind kinds[count + 1] = {kindOf<P>()..., Kind::Table};
    static constexpr int indexOf(std::size_t pos) {
        int n = 0;
        for (std::size_t i = 0; i < pos; ++i)
            if (kinds[i] == kinds[pos]) ++n;
        return n;
    }
};

inline void setWhy(char* why, std::size_t length, const char* text) {
    if (!why || length == 0) return;
    std::size_t i = 0;
    for (; text[i] && i + 1 < length; ++i) why[i] = text[i];
    why[i] = 0;
}

// Checks one parameter against the table.
template <class P, int Index> bool check(const ArgumentTable& t, char* why, std::size_t whyLength) {
    constexpr Kind kind = kindOf<P>();
    using D = std::remove_cvref_t<P>;
    if constexpr (kind == Kind::Texture) {
        if (Index >= kMaxTextureBindings || !t.textures[Index].data) {
            setWhy(why, whyLength, "a texture the function reads is not bound");
            return false;
        }
        if (t.textures[Index].type != textureKind<D>::type) {
            setWhy(why, whyLength, "a bound texture has the wrong texture type");
            return false;
        }
        if constexpr (rowTexture<D>) {
            if (!D::accepts(t.textures[Index].format)) {
                setWhy(why, whyLength, "a texture a row kernel addresses by pixel is neither RGBA16Float nor RGBA32Float");
                return false;
            }
        }
    } else if constexpr (kind == Kind::Sampler) {
        if (Index >= kMaxSamplerBindings || !t.samplerBound[Index]) {
            setWhy(why, whyLength, "a sampler the function uses is not bound");
            return false;
        }
    } else if constexpr (kind == Kind::Buffer) {
        if (Index >= kMaxBufferBindings || !t.buffers[Index].bytes) {
            setWhy(why, whyLength, "a buffer the function reads is not bound");
            return false;
        }
        if constexpr (std::is_reference_v<P>) {
            if (t.buffers[Index].length < sizeof(D)) {
                setWhy(why, whyLength, "a bound buffer is shorter than the type the function reads");
                return false;
            }
        }
    }
    return true;
}

template <class... P, std::size_t... K>
bool validateAll(const ArgumentTable& t, char* why, std::size_t whyLength, std::index_sequence<K...>) {
    using S = Signature<P...>;
    (void)t;
    (void)why;
    (void)whyLength;
    return (check<P, S::indexOf(K)>(t, why, whyLength) && ...);
}

// The threadgroup size of a dispatch, with 0 read as 1.
inline uint3 groupSize(const ArgumentTable& t) {
    const uint3& g = t.threadsPerThreadgroup;
    return uint3(g[0] ? g[0] : 1u, g[1] ? g[1] : 1u, g[2] ? g[2] : 1u);
}

// The value passed for one parameter; positions are filled per thread. F16C:
// the caller is compiled for processors with F16C (see TextureView::f16c).
template <class P, int Index, bool F16C> inline decltype(auto) fetch(const ArgumentTable& t, const uint3& pos) {
    constexpr Kind kind = kindOf<P>();
    using D = std::remove_cvref_t<P>;
    if constexpr (kind == Kind::Texture) {
        D texture{t.textures[Index]};
        texture.view.f16c = F16C;
        return texture;
    } else if constexpr (kind == Kind::Sampler) {
        return t.samplers[Index];
    } else if constexpr (kind == Kind::Table) {
        return (t);
    } else if constexpr (kind == Kind::Group) {
        const uint3 tg = groupSize(t);
        return threadgroup_position{uint3(pos[0] / tg[0], pos[1] / tg[1], pos[2] / tg[2]), t.threadsPerThreadgroup,
                                    t.threadsPerGrid};
    } else if constexpr (kind == Kind::Draw) {
        static_assert(sizeof(P) == 0, "only a fragment function in row form takes the draw's state");
        return (t);
    } else if constexpr (kind == Kind::Position) {
        if constexpr (std::is_same_v<P, uint>) return pos[0];
        else if constexpr (std::is_same_v<P, uint2>) return uint2(pos[0], pos[1]);
        else return pos;
    } else if constexpr (std::is_pointer_v<D>) {
        return static_cast<D>(const_cast<void*>(t.buffers[Index].bytes));
    } else {
        return *static_cast<const D*>(t.buffers[Index].bytes);
    }
}

template <auto F, bool F16C, class... P> struct KernelCall {
    template <std::size_t... K>
    static inline void call(const ArgumentTable& t, const uint3& pos, std::index_sequence<K...>) {
        using S = Signature<P...>;
        F(fetch<P, S::indexOf(K), F16C>(t, pos)...);
    }
    static constexpr bool perGroup = ((kindOf<P>() == Kind::Group) || ...);
    static inline void rows(const ArgumentTable& t, const RowRange* r, std::size_t count) {
        if constexpr (perGroup) {
            // Only the thread at each group's origin calls the kernel; every thread of
            // the grid is in exactly one row range, so each group runs exactly once.
            const uint3 tg = groupSize(t);
            for (std::size_t i = 0; i < count; ++i) {
                if (r[i].y % tg[1] != 0 || r[i].z % tg[2] != 0) continue;
                for (uint x = (r[i].x0 + tg[0] - 1) / tg[0] * tg[0]; x < r[i].x1; x += tg[0])
                    call(t, uint3(x, r[i].y, r[i].z), std::index_sequence_for<P...>{});
            }
        } else {
            for (std::size_t i = 0; i < count; ++i)
                for (uint x = r[i].x0; x < r[i].x1; ++x) call(t, uint3(x, r[i].y, r[i].z), std::index_sequence_for<P...>{});
        }
    }
};

template <std::size_t I, class T, class... R> struct nthType { using type = typename nthType<I - 1, R...>::type; };
template <class T, class... R> struct nthType<0, T, R...> { using type = T; };
template <std::size_t I, class... T> using nth = typename nthType<I, T...>::type;

// Narrows a row kernel's grid to a texture it addresses by pixel.
template <class P, int Index> inline void clipToTexture(const ArgumentTable& t, uint& width, uint& height) {
    if constexpr (rowTexture<std::remove_cvref_t<P>>) {
        const TextureView& v = t.textures[Index];
        width = width < v.width ? width : v.width;
        height = height < v.height ? height : v.height;
    }
}

template <auto F> struct Adapter;

template <class... P> inline constexpr bool isRowSignature = (rowSpan<std::remove_cvref_t<P>> || ...);
template <class... P> inline constexpr bool isFragmentRowSignature = (fragmentRow<std::remove_cvref_t<P>> || ...);

template <class... P, void (*F)(P...)>
    requires(!isRowSignature<P...> && !isFragmentRowSignature<P...>)
struct Adapter<F> {
    static bool validate(const ArgumentTable& t, char* why, std::size_t whyLength) {
        setWhy(why, whyLength, "");
        return validateAll<P...>(t, why, whyLength, std::index_sequence_for<P...>{});
    }
    static void runRows(const ArgumentTable& t, const RowRange* r, std::size_t count) { KernelCall<F, false, P...>::rows(t, r, count); }
    // Flattened: the kernel and everything it calls inline are compiled here for
    // F16C, so half texels convert in one instruction.
    [[gnu::target("f16c"), MTL_FLATTEN]] static void runRowsF16C(const ArgumentTable& t, const RowRange* r, std::size_t count) {
        KernelCall<F, true, P...>::rows(t, r, count);
    }
    static constexpr FunctionExport describe(const char* name) {
        return FunctionExport{name, FunctionType::Kernel, &validate, &runRows, &runRowsF16C, nullptr, nullptr, nullptr,
                              cpu::F16C, false};
    }
};

// A parameter of a row kernel or a row fragment function: as `fetch` gives it,
// and a row-addressed texture also learns whether the instantiation is the one
// compiled for AVX2.
template <class P, int Index, bool Fast> inline decltype(auto) fetchForRows(const ArgumentTable& t) {
    if constexpr (rowTexture<std::remove_cvref_t<P>>) {
        auto texture = fetch<P, Index, Fast>(t, uint3(0u, 0u, 0u));
        texture.view.avx2 = Fast;
        return texture;
    } else {
        return fetch<P, Index, Fast>(t, uint3(0u, 0u, 0u));
    }
}

// A row kernel. Bindings are fetched once per call (a chunk of rows) and the
// ranges clipped once to the row-addressed textures; the kernel walks its span.
template <class... P, void (*F)(P...)>
    requires(isRowSignature<P...> && !isFragmentRowSignature<P...>)
struct Adapter<F> {
    static_assert(rowSpan<std::remove_cvref_t<decltype((std::declval<P>(), ...))>>,
                  "a row kernel takes its RowSpan as the last parameter");
    static bool validate(const ArgumentTable& t, char* why, std::size_t whyLength) {
        setWhy(why, whyLength, "");
        return validateAll<P...>(t, why, whyLength, std::index_sequence_for<P...>{});
    }
    template <bool Fast, std::size_t... K>
    static inline void rows(const ArgumentTable& t, const RowRange* r, std::size_t count, std::index_sequence<K...>) {
        using S = Signature<P...>;
        uint width = t.threadsPerGrid[0], height = t.threadsPerGrid[1];
        (clipToTexture<nth<K, P...>, S::indexOf(K)>(t, width, height), ...);
        auto call = [&](auto&&... args) {
            for (std::size_t i = 0; i < count; ++i) {
                if (r[i].y >= height || r[i].x0 >= width) continue;
                const RowSpan span{r[i].x0, r[i].x1 < width ? r[i].x1 : width, r[i].y, r[i].z};
                F(args..., span);
            }
        };
        call(fetchForRows<nth<K, P...>, S::indexOf(K), Fast>(t)...);
    }
    template <bool Fast> static inline void run(const ArgumentTable& t, const RowRange* r, std::size_t count) {
        rows<Fast>(t, r, count, std::make_index_sequence<sizeof...(P) - 1>{});
    }
    static void runRows(const ArgumentTable& t, const RowRange* r, std::size_t count) { run<false>(t, r, count); }
    // Flattened: the kernel and everything it calls inline are compiled here for
    // AVX2, FMA and F16C (FMA only where a kernel writes fma(): contraction
    // stays off), so 8-wide blocks run in one register each.
    [[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] static void runRowsFast(const ArgumentTable& t, const RowRange* r,
                                                                            std::size_t count) {
        run<true>(t, r, count);
    }
    static constexpr FunctionExport describe(const char* name) {
        return FunctionExport{name, FunctionType::Kernel, &validate, &runRows, &runRowsFast, nullptr, nullptr, nullptr,
                              cpu::kRowKernelFeatures, true};
    }
};

template <class R, class... P, R (*F)(uint, P...)>
    requires std::is_same_v<R, RasterizerData>
struct Adapter<F> {
    static bool validate(const ArgumentTable& t, char* why, std::size_t whyLength) {
        setWhy(why, whyLength, "");
        return validateAll<P...>(t, why, whyLength, std::index_sequence_for<P...>{});
    }
    template <std::size_t... K> static RasterizerData call(const ArgumentTable& t, uint vid, std::index_sequence<K...>) {
        using S = Signature<P...>;
        return F(vid, fetch<P, S::indexOf(K), false>(t, uint3(0u, 0u, 0u))...);
    }
    static RasterizerData vertex(const ArgumentTable& t, uint vid) { return call(t, vid, std::index_sequence_for<P...>{}); }
    static constexpr FunctionExport describe(const char* name) {
        return FunctionExport{name, FunctionType::Vertex, &validate, nullptr, nullptr, &vertex, nullptr, nullptr, 0, false};
    }
};

template <class R, class In, class... P, R (*F)(In, P...)>
    requires(std::is_same_v<std::remove_cvref_t<In>, RasterizerData> && (std::is_same_v<R, float4> || std::is_same_v<R, half4>))
struct Adapter<F> {
    static bool validate(const ArgumentTable& t, char* why, std::size_t whyLength) {
        setWhy(why, whyLength, "");
        return validateAll<P...>(t, why, whyLength, std::index_sequence_for<P...>{});
    }
    template <bool F16C, std::size_t... K>
    static inline void span(const ArgumentTable& t, const SpanSetup& s, TextureView target, int x0, int x1, int y,
                            std::index_sequence<K...>) {
        using S = Signature<P...>;
        target.f16c = F16C;
        const double py = double(y) + 0.5;
        RasterizerData in;
        unsigned char* row = target.data + std::size_t(y) * target.rowBytes;
        const std::size_t bpp = bytesPerPixel(target.format);
        for (int x = x0; x < x1; ++x) {
            const double px = double(x) + 0.5;
            in.position = float4(float(px), float(py), float(s.z[0] + s.z[1] * px + s.z[2] * py),
                                 float(s.w[0] + s.w[1] * px + s.w[2] * py));
            in.texCoord = float2(float(s.u[0] + s.u[1] * px + s.u[2] * py), float(s.v[0] + s.v[1] * px + s.v[2] * py));
            const R c = F(in, fetch<P, S::indexOf(K), F16C>(t, uint3(0u, 0u, 0u))...);
            detail::storeAny(target, row + std::size_t(x) * bpp, detail::toFloat4(c));
        }
    }
    static void shadeSpan(const ArgumentTable& t, const SpanSetup& s, const TextureView& target, int x0, int x1, int y,
                          DrawState&) {
        span<false>(t, s, target, x0, x1, y, std::index_sequence_for<P...>{});
    }
    [[gnu::target("f16c"), MTL_FLATTEN]] static void shadeSpanF16C(const ArgumentTable& t, const SpanSetup& s, const TextureView& target,
                                                      int x0, int x1, int y, DrawState&) {
        span<true>(t, s, target, x0, x1, y, std::index_sequence_for<P...>{});
    }
    static constexpr FunctionExport describe(const char* name) {
        return FunctionExport{name, FunctionType::Fragment, &validate, nullptr, nullptr, nullptr, &shadeSpan, &shadeSpanF16C,
                              cpu::F16C, false};
    }
};

// A parameter of a row fragment function: the draw's state, else as a row
// kernel's parameter.
template <class P, int Index, bool Fast> inline decltype(auto) fetchForSpan(const ArgumentTable& t, DrawState& draw) {
    if constexpr (kindOf<P>() == Kind::Draw) return (draw);
    else return fetchForRows<P, Index, Fast>(t);
}

// A fragment function in row form: its first parameter is the span it shades
// (a `FragmentRow`, MTLRowKernel.h), it returns nothing and stores its pixels
// itself. Bindings are fetched once per span, and what it makes from them once
// per draw it keeps in the draw's state (a `DrawState&` parameter); the function
// is compiled for AVX2, FMA and F16C as row kernels are.
template <class In, class... P, void (*F)(In, P...)>
    requires(fragmentRow<std::remove_cvref_t<In>>)
struct Adapter<F> {
    using Row = std::remove_cvref_t<In>;
    static bool validate(const ArgumentTable& t, char* why, std::size_t whyLength) {
        setWhy(why, whyLength, "");
        return validateAll<P...>(t, why, whyLength, std::index_sequence_for<P...>{});
    }
    template <bool Fast, std::size_t... K>
    static inline void span(const ArgumentTable& t, const SpanSetup& s, TextureView target, int x0, int x1, int y,
                            DrawState& draw, std::index_sequence<K...>) {
        using S = Signature<P...>;
        target.f16c = Fast;
        target.avx2 = Fast;
        const Row row{target, s, uint(x0), uint(x1), uint(y)};
        F(row, fetchForSpan<P, S::indexOf(K), Fast>(t, draw)...);
    }
    static void shadeSpan(const ArgumentTable& t, const SpanSetup& s, const TextureView& target, int x0, int x1, int y,
                          DrawState& draw) {
        span<false>(t, s, target, x0, x1, y, draw, std::index_sequence_for<P...>{});
    }
    [[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] static void shadeSpanFast(const ArgumentTable& t, const SpanSetup& s,
                                                                              const TextureView& target, int x0, int x1, int y,
                                                                              DrawState& draw) {
        span<true>(t, s, target, x0, x1, y, draw, std::index_sequence_for<P...>{});
    }
    static constexpr FunctionExport describe(const char* name) {
        return FunctionExport{name, FunctionType::Fragment, &validate, nullptr, nullptr, nullptr, &shadeSpan, &shadeSpanFast,
                              cpu::kRowKernelFeatures, false};
    }
};

}  // namespace abi
}  // namespace mtl

// Exports of a program compiled at run time (see MTLRuntimeCompiler): the
// compiler appends one QX_PROGRAM_FUNCTION line per function it found.
#define QX_PROGRAM_FUNCTION(name) ::mtl::abi::Adapter<&name>::describe(#name),
#define QX_PROGRAM_EXPORTS_BEGIN static const ::mtl::FunctionExport qxProgramFunctionList[] = {
#define QX_PROGRAM_EXPORTS_END                                                                  \
    };                                                                                          \
    extern "C" [[gnu::visibility("default")]] const ::mtl::ProgramExports qxProgramFunctions = { \
        ::mtl::kProgramABIVersion, sizeof(qxProgramFunctionList) / sizeof(qxProgramFunctionList[0]), qxProgramFunctionList};
