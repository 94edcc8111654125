// SPDX-License-Identifier: Apache-2.0
// Metal program generation: OpenColorIO's Metal text per stage, two rewrites that make
// break comparisons exact (a value equal to the break, or NaN, takes the log
// segment, as on the CPU), generated lookups for linearly interpolated 1D/2D tables
// (read + mix in 32-bit float instead of the sampler's hardware filtering), and one
// entry `qxOCIO` that runs the stages, scrubs non-finite values and applies the
// program's own ACEScc curve; and the same entry in batch form, `qxOCIOBatch`,
// whose stages run step by step over several pixels (see MetalProgram).
#include "colormanagement/QXColorTransform.h"

#include "colormanagement/QXColorTransformImpl.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qxcm {
namespace detail {
namespace {

constexpr unsigned kMax3DEdge = 256;
constexpr unsigned kMaxTextureSide = 16384;
constexpr std::size_t kMaxTableValues = std::size_t{1} << 25;

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

const char* const kLookup1D =
    "(texture1d<float> t,float uv){float q=clamp(uv*float(t.get_width())-0.5f,0.f,float(t.get_width()-1));"
    "uint a=uint(floor(q)),b=min(a+1,t.get_width()-1);return mix(t.read(a),t.read(b),q-float(a));}\n";
const char* const kLookup2D =
    "(texture2d<float> t,float2 uv){uint2 size=uint2(t.get_width(),t.get_height());"
    "float2 q=clamp(uv*float2(size)-0.5f,float2(0),float2(size-1));uint2 a=uint2(floor(q)),b=min(a+1,size-1);"
    "float2 f=q-float2(a);return mix(mix(t.read(a),t.read(uint2(b.x,a.y)),f.x),"
    "mix(t.read(uint2(a.x,b.y)),t.read(b),f.x),f.y);}\n";

void addTable(MetalProgram& program, const std::string& key, ShaderTexture table, OCIO::Interpolation interpolation,
              const float* values) {
    const std::size_t count = static_cast<std::size_t>(table.width) * table.height * table.depth * table.channels;
    const bool knownInterpolation = interpolation == OCIO::INTERP_NEAREST || interpolation == OCIO::INTERP_LINEAR ||
                                    interpolation == OCIO::INTERP_TETRAHEDRAL;
    if (!knownInterpolation || values == nullptr || count < 1 || count > kMaxTableValues) {
        throw std::runtime_error("Unsupported CMS shader texture: " + key);
    }
    table.linear = interpolation == OCIO::INTERP_LINEAR;
    table.values.assign(values, values + count);
    program.textures.push_back(std::move(table));
}

// OpenColorIO declares a stage's constant tables (curve knots and coefficients)
// as members of the stage's class, filled again for every pixel, with offsets and
// counts that the compiler cannot fold. Lines of the form
// `const int|float <prefix>NAME[N] = {...};` move before the class as program-scope
// `constant` arrays, built once; the class's methods name them alone, as before.
// A table that the text reaches through `this->` stays where it is.
std::string hoistConstantTables(const std::string& text, const std::string& prefix) {
    const std::size_t structAt = text.find("\nstruct " + prefix);
    if (structAt == std::string::npos) return text;
    std::string kept, tables;
    std::size_t line = 0;
    while (line < text.size()) {
        std::size_t end = text.find('\n', line);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view l(text.data() + line, end - line);
        const std::string_view body = l.substr(0, l.size() - (l.back() == '\n' ? 1 : 0));
        bool table = false;
        if (line > structAt && body.size() > 2 && body.substr(body.size() - 2) == "};" && body.find(';') == body.size() - 1 &&
            body.find("] = {") != std::string_view::npos) {
            for (const std::string_view type : {"const int ", "const float "}) {
                if (body.substr(0, type.size() + prefix.size()) != std::string(type) + prefix) continue;
                const std::string name(body.substr(type.size(), body.find('[') - type.size()));
                table = text.find("this->" + name) == std::string::npos;
            }
        }
        if (table) tables += "constant " + std::string(l.substr(6));
        else kept += l;
        line = end;
    }
    if (tables.empty()) return text;
    return kept.substr(0, structAt + 1) + tables + kept.substr(structAt + 1);
}

// Replaces the one occurrence of `from` in `text`; false when there is none or more.
bool replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

bool identifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `text` holds one of `words` as a whole identifier.
bool mentions(const std::string& text, std::initializer_list<const char*> words) {
    for (std::size_t i = 0; i < text.size();) {
        if (!identifierChar(text[i])) {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        while (i < text.size() && identifierChar(text[i])) ++i;
        const std::string_view word(text.data() + begin, i - begin);
        for (const char* w : words)
            if (word == w) return true;
    }
    return false;
}

bool numberStart(const std::string& text, std::size_t i) {
    const char c = text[i];
    if (i > 0 && (identifierChar(text[i - 1]) || text[i - 1] == '.')) return false;
    return (c >= '0' && c <= '9') || (c == '.' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9');
}

// End of the number that starts at `i`: digits, a point, an exponent, a suffix.
std::size_t numberEnd(const std::string& text, std::size_t i) {
    while (i < text.size()) {
        const char c = text[i];
        if ((c == '+' || c == '-') && (text[i - 1] == 'e' || text[i - 1] == 'E')) ++i;
        else if (identifierChar(c) || c == '.') ++i;
        else break;
    }
    return i;
}

// A number with a point or an exponent and no suffix is a double in C++, and an
// expression that meets one is worked out in double; in the shading language it
// is a float. Such numbers get the suffix `f`, so the program computes in float
// as the shader would, and one pixel and eight pixels at once (see wideStep) do
// the same arithmetic.
std::string floatLiterals(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "//") == 0) {
            const std::size_t end = std::min(text.find('\n', i), text.size());
            out.append(text, i, end - i);
            i = end;
        } else if (numberStart(text, i)) {
            const std::size_t end = numberEnd(text, i);
            const std::string number = text.substr(i, end - i);
            out += number;
            const bool hex = number.size() > 1 && (number[1] == 'x' || number[1] == 'X');
            if (!hex && number.find_first_of(".eE") != std::string::npos &&
                number.find_first_of("fFlL") == std::string::npos) {
                out.push_back('f');
            }
            i = end;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// The transform library's evaluation of a grading curve, as it writes it (after
// floatLiterals), with @ for the name's prefix and # for its suffix; a helper of
// exactly this text computes what wide::quadraticCurve computes.
const char* const kQuadraticCurve = R"(float @evalBSplineCurve#(int curveIdx, float x)
{
  int knotsOffs = @knotsOffsets#[curveIdx * 2];
  int knotsCnt = @knotsOffsets#[curveIdx * 2 + 1];
  int coefsOffs = @coefsOffsets#[curveIdx * 2];
  int coefsCnt = @coefsOffsets#[curveIdx * 2 + 1];
  int coefsSets = coefsCnt / 3;
  if (coefsSets == 0)
  {
    return x;
  }
  float knStart = @knots#[knotsOffs];
  float knEnd = @knots#[knotsOffs + knotsCnt - 1];
  if (x <= knStart)
  {
    float B = @coefs#[coefsOffs + coefsSets];
    float C = @coefs#[coefsOffs + coefsSets * 2];
    return (x - knStart) * B + C;
  }
  else if (x >= knEnd)
  {
    float A = @coefs#[coefsOffs + coefsSets - 1];
    float B = @coefs#[coefsOffs + coefsSets * 2 - 1];
    float C = @coefs#[coefsOffs + coefsSets * 3 - 1];
    float kn = @knots#[knotsOffs + knotsCnt - 2];
    float t = knEnd - kn;
    float slope = 2.f * A * t + B;
    float offs = ( A * t + B ) * t + C;
    return (x - knEnd) * slope + offs;
  }
  int i = 0;
  for (i = 0; i < knotsCnt - 2; ++i)
  {
    if (x < @knots#[knotsOffs + i + 1])
    {
      break;
    }
  }
  float A = @coefs#[coefsOffs + i];
  float B = @coefs#[coefsOffs + coefsSets + i];
  float C = @coefs#[coefsOffs + coefsSets * 2 + i];
  float kn = @knots#[knotsOffs + i];
  float t = x - kn;
  return ( A * t + B ) * t + C;
}
)";

// Helpers of `source` that have an eight-pixel form: grading curves of exactly
// the text above whose tables sit at program scope. Their names go to `names`;
// the result defines each one's eight-pixel form, named with the prefix qxWide_.
std::string wideHelpers(const std::string& source, std::vector<std::string>& names) {
    std::string out;
    const std::string marker = "evalBSplineCurve";
    for (std::size_t at = source.find("\nfloat "); at != std::string::npos; at = source.find("\nfloat ", at + 1)) {
        const std::size_t begin = at + 7, end = source.find("(int curveIdx, float x)\n", begin);
        if (end == std::string::npos || source.find('\n', begin) < end) continue;
        const std::string name = source.substr(begin, end - begin);
        const std::size_t split = name.find(marker);
        if (split == std::string::npos || !std::all_of(name.begin(), name.end(), identifierChar)) continue;
        const std::string prefix = name.substr(0, split), suffix = name.substr(split + marker.size());
        std::string expected = kQuadraticCurve;
        replaceAll(expected, "@", prefix);
        replaceAll(expected, "#", suffix);
        if (source.compare(begin - 6, expected.size(), expected) != 0) continue;
        const std::string knotsOffsets = prefix + "knotsOffsets" + suffix, knots = prefix + "knots" + suffix,
                          coefsOffsets = prefix + "coefsOffsets" + suffix, coefs = prefix + "coefs" + suffix;
        if (source.find("\nconstant int " + knotsOffsets + "[") == std::string::npos ||
            source.find("\nconstant float " + knots + "[") == std::string::npos ||
            source.find("\nconstant int " + coefsOffsets + "[") == std::string::npos ||
            source.find("\nconstant float " + coefs + "[") == std::string::npos ||
            std::find(names.begin(), names.end(), name) != names.end()) {
            continue;
        }
        names.push_back(name);
        // Inlined where called: the curve index is a constant there, and so the
        // whole curve (see wide::quadraticCurve).
        out += "__attribute__((always_inline)) inline wide::f1 qxWide_" + name +
               "(int curveIdx, const wide::f1& x) {return wide::quadraticCurve(" +
               knotsOffsets + ", " + knots + ", " + coefsOffsets + ", " + coefs + ", curveIdx, x);}\n";
    }
    return out;
}

// The tokens of `text`: names, numbers, the two-character operators and every
// other character alone; spaces and // comments dropped.
std::vector<std::string> stepTokens(const std::string& text) {
    static const std::vector<std::string> kPairs = {"==", "!=", "<=", ">=", "&&", "||", "+=", "-=",
                                                    "*=", "/=", "++", "--", "<<", ">>", "::"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        std::size_t end = i + 1;
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++i;
            continue;
        } else if (text.compare(i, 2, "//") == 0) {
            i = std::min(text.find('\n', i), text.size());
            continue;
        } else if (numberStart(text, i)) {
            end = numberEnd(text, i);
        } else if (identifierChar(c)) {
            while (end < text.size() && identifierChar(text[end])) ++end;
        } else if (std::find(kPairs.begin(), kPairs.end(), text.substr(i, 2)) != kPairs.end()) {
            end = i + 2;
        }
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// `step` with every `if (condition) { ... }` (no else) turned into code for eight
// pixels at once: the condition becomes a mask (a nested one also holds its
// outer mask), the block runs when the mask is true in any lane (`if (any(mask))`),
// its declarations for every lane, and each assignment `target = value;` in it
// becomes `target = select(target, (value), mask);`, so lanes whose condition
// is false keep their values, as a pixel that skips the block does. "" when a block holds anything else (else, a compound
// assignment, increments, logical operators, a statement without assignment).
// Without any `if`, the step as it is.
std::string withoutBranches(const std::string& step) {
    if (!mentions(step, {"if"})) return step;
    const std::vector<std::string> t = stepTokens(step);
    for (const std::string& token : t)
        if (token == "&&" || token == "||" || token == "&" || token == "|" || token == "++" || token == "--" ||
            token == "else" || token == "+=" || token == "-=" || token == "*=" || token == "/=")
            return {};
    std::string out;
    int masks = 0;
    std::size_t i = 0;
    // Statements up to the closing brace of the block that `i` is in, under `mask`.
    std::function<bool(const std::string&)> block = [&](const std::string& mask) -> bool {
        while (i < t.size() && t[i] != "}") {
            if (t[i] == "{") {
                out += "{ ";
                ++i;
                if (!block(mask) || i >= t.size()) return false;
                out += "} ";
                ++i;
            } else if (t[i] == "if") {
                if (i + 1 >= t.size() || t[i + 1] != "(") return false;
                std::size_t j = i + 1;
                int depth = 0;
                std::string condition;
                do {
                    if (t[j] == "(") ++depth;
                    if (t[j] == ")") --depth;
                    condition += t[j] + " ";
                    ++j;
                } while (j < t.size() && depth > 0);
                if (j >= t.size() || t[j] != "{") return false;
                const std::string name = "qxMask" + std::to_string(masks++);
                // The block runs only when some pixel takes it: for the others
                // its selects keep every value, so skipping it for all of them
                // changes nothing, and a rarely taken branch (a gamut
                // compression past its threshold) costs one test.
                out += "{ bool " + name + " = " + (mask.empty() ? "" : mask + " & ") + condition + "; if ( any ( " +
                       name + " ) ) { ";
                i = j + 1;
                if (!block(name) || i >= t.size()) return false;
                out += "} } ";
                ++i;
            } else {
                std::size_t end = i, assign = 0;
                int depth = 0;
                for (; end < t.size() && !(t[end] == ";" && depth == 0); ++end) {
                    if (t[end] == "(") ++depth;
                    if (t[end] == ")") --depth;
                    if (t[end] == "=" && depth == 0 && assign == 0) assign = end;
                    if (t[end] == "{" || t[end] == "}") return false;
                }
                if (end >= t.size() || assign == 0) return false;
                std::string target, value;
                for (std::size_t k = i; k < assign; ++k) target += t[k] + " ";
                for (std::size_t k = assign + 1; k < end; ++k) value += t[k] + " ";
                const bool declaration = t[i] == "float" || t[i] == "float3" || t[i] == "float4" || t[i] == "int";
                if (mask.empty() || declaration) out += target + "= " + value + "; ";
                else out += target + "= select(" + target + ", (" + value + "), " + mask + "); ";
                i = end + 1;
            }
        }
        return true;
    };
    if (t.empty() || t[0] != "{") return {};
    i = 1;
    out = "{ ";
    if (!block("") || i + 1 != t.size()) return {};
    return out + "}";
}

// `step` (a braced block that reads and writes the float4 outColor) for eight
// pixels at once, or "" when it uses anything the wide types (MTLWideLanes.h) do
// not have: its float, float3, float4 and int become wide::f1, f3, f4 and i1,
// so outColor holds eight pixels. Accepted are numbers, arithmetic, comparisons
// and `!`, indexing by a digit, the lanes .r .g .b .a .x .y .z .w and .rgb,
// float4x4 constants, the listed functions, the `helpers` that have an
// eight-pixel form (see wideHelpers), outColor and the step's own variables; no
// branches, loops, other helpers or table lookups.
std::string wideStep(const std::string& step, const std::vector<std::string>& helpers) {
    static const std::vector<std::string> kTypes = {"float", "float3", "float4", "int", "bool"};
    static const std::vector<std::string> kWide = {"wide::f1", "wide::f3", "wide::f4", "wide::i1", "wide::b1"};
    static const std::vector<std::string> kFunctions = {"max",  "min",  "clamp", "abs",   "sqrt", "sign", "mix",
                                                        "select", "pow", "atan2", "log",  "log2", "log10", "exp",
                                                        "exp2", "exp10", "dot"};
    static const std::vector<std::string> kLanes = {"r", "g", "b", "a", "x", "y", "z", "w", "rgb"};
    auto in = [](const std::vector<std::string>& list, const std::string& word) {
        return std::find(list.begin(), list.end(), word) != list.end();
    };
    std::vector<std::string> locals;
    std::string out;
    std::string previous;  // the previous token
    for (std::size_t i = 0; i < step.size();) {
        const char c = step[i];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            out.push_back(step[i++]);
            continue;
        }
        if (step.compare(i, 2, "//") == 0) {
            const std::size_t end = std::min(step.find('\n', i), step.size());
            out.append(step, i, end - i);
            i = end;
            continue;
        }
        std::string token;
        if (numberStart(step, i)) {
            token = step.substr(i, numberEnd(step, i) - i);
        } else if (identifierChar(c)) {
            std::size_t end = i;
            while (end < step.size() && identifierChar(step[end])) ++end;
            token = step.substr(i, end - i);
            std::size_t next = end;
            while (next < step.size() && (step[next] == ' ' || step[next] == '\n' || step[next] == '\t')) ++next;
            const char after = next < step.size() ? step[next] : '\0';
            if (previous == ".") {
                if (!in(kLanes, token)) return {};
            } else if (const auto type = std::find(kTypes.begin(), kTypes.end(), token); type != kTypes.end()) {
                out += kWide[std::size_t(type - kTypes.begin())];
                previous = token;
                i = end;
                continue;
            } else if (in(kTypes, previous)) {
                if (after != '=' || in(kFunctions, token) || token == "outColor") return {};
                locals.push_back(token);
            } else if (token == "if" || token == "any") {
                // Only the tests of masks that withoutBranches writes: if ( any ( qxMask<n> ) ).
                const std::string_view expected = token == "if" ? "( any (" : "( qxMask";
                if (std::string_view(step).substr(next, expected.size()) != expected) return {};
            } else if (token == "float4x4" || in(kFunctions, token)) {
                if (after != '(') return {};
            } else if (in(helpers, token) && after == '(') {
                token = "qxWide_" + token;
                out += token;
                previous = token;
                i = end;
                continue;
            } else if (token != "outColor" && !in(locals, token)) {
                return {};
            }
        } else if (c == '[') {
            if (i + 2 >= step.size() || step[i + 1] < '0' || step[i + 1] > '3' || step[i + 2] != ']') return {};
            token = step.substr(i, 3);
        } else if (std::string_view("+-*/=<>!(),;.{}&").find(c) != std::string_view::npos) {
            token = std::string(1, c);
        } else {
            return {};
        }
        out += token;
        previous = token;
        i += token.size();
    }
    return out;
}

// Whether `step` treats every channel alike and alone: each of its statements
// assigns outColor, outColor.rgb, one channel of them, or a float3 or float4 of
// its own, and
// - a statement that assigns one channel reads only that channel of any value;
// - any other reads whole values, combined lane by lane (arithmetic,
//   comparisons, select and the functions below), and a single channel only as
//   the same channel of a float3 or float4 built of three or four parts.
// Its result is then the same function of each channel's value, whatever the
// others hold: a run of such steps can be tabulated (see wide::ChannelTable).
// No scalar locals, matrices, dot products or other helpers than the curves'.
bool channelwise(const std::string& step, const std::vector<std::string>& helpers) {
    static const std::vector<std::string> kLaneFunctions = {"max",  "min",  "clamp", "abs",  "sqrt", "sign", "select",
                                                            "pow",  "log",  "log2",  "log10", "exp", "exp2", "exp10"};
    static const std::vector<std::string> kOperators = {"+", "-", "*", "/", "<", ">", "<=", ">=", "==", "!=", "!"};
    auto in = [](const std::vector<std::string>& list, const std::string& word) {
        return std::find(list.begin(), list.end(), word) != list.end();
    };
    auto laneOf = [](const std::string& m) {
        if (m == "r" || m == "x" || m == "0") return 0;
        if (m == "g" || m == "y" || m == "1") return 1;
        if (m == "b" || m == "z" || m == "2") return 2;
        if (m == "a" || m == "w" || m == "3") return 3;
        return -1;
    };
    const std::vector<std::string> t = stepTokens(step);
    if (t.size() < 2 || t.front() != "{" || t.back() != "}") return false;
    std::vector<std::string> locals;
    const std::size_t last = t.size() - 1;
    std::size_t i = 1;
    while (i < last) {
        std::size_t end = i;
        while (end < last && t[end] != ";") ++end;
        if (end >= last) return false;
        // The target and the lane it holds (-1: all).
        std::size_t k = i;
        int lane = -1;
        if (t[k] == "float3" || t[k] == "float4") {
            if (k + 1 >= end || t[k + 1] == "outColor" || in(locals, t[k + 1]) || !identifierChar(t[k + 1][0])) return false;
            locals.push_back(t[k + 1]);
            k += 2;
        } else if (t[k] == "outColor" || in(locals, t[k])) {
            ++k;
            if (k + 1 < end && t[k] == ".") {
                if (t[k + 1] == "rgb" && t[k] == "." && k + 3 < end && t[k + 2] == ".") {
                    lane = laneOf(t[k + 3]);
                    if (lane < 0 || lane == 3) return false;
                    k += 4;
                } else if (t[k + 1] == "rgb") {
                    k += 2;
                } else {
                    lane = laneOf(t[k + 1]);
                    if (lane < 0 || std::isdigit(static_cast<unsigned char>(t[k + 1][0]))) return false;
                    k += 2;
                }
            }
        } else {
            return false;
        }
        if (k >= end || t[k] != "=") return false;
        // The value: parentheses, each noting whether it opens a vector built of
        // parts and which part the tokens are in.
        struct Frame {
            int parts;  // 3 or 4 for float3( and float4(, else 0
            int part;
            bool laneRead;
        };
        std::vector<Frame> frames;
        auto vectorFrame = [&]() -> Frame* {
            for (auto f = frames.rbegin(); f != frames.rend(); ++f)
                if (f->parts) return &*f;
            return nullptr;
        };
        for (std::size_t j = k + 1; j < end; ++j) {
            const std::string& w = t[j];
            const std::string next = j + 1 < end ? t[j + 1] : std::string();
            if (w == "(") {
                const std::string before = t[j - 1];
                frames.push_back({before == "float3" ? 3 : before == "float4" ? 4 : 0, 0, false});
            } else if (w == ")") {
                if (frames.empty()) return false;
                if (frames.back().parts && frames.back().laneRead && frames.back().part + 1 != frames.back().parts) return false;
                frames.pop_back();
            } else if (w == ",") {
                if (frames.empty()) return false;
                ++frames.back().part;
            } else if (numberStart(w, 0) || in(kOperators, w)) {
            } else if (w == "float" || w == "float3" || w == "float4" || in(kLaneFunctions, w) || in(helpers, w)) {
                if (next != "(") return false;
                if (in(helpers, w) && lane < 0 && !vectorFrame()) return false;  // a curve of one value
            } else if (w == "outColor" || in(locals, w)) {
                // A whole value, or one lane of it: .rgb, .rgb.<lane>, .<lane>, [n].
                int read = -1;
                std::size_t skip = 0;
                if (next == "." && j + 2 < end) {
                    if (t[j + 2] == "rgb") {
                        skip = 2;
                        if (j + 4 < end && t[j + 3] == ".") {
                            read = laneOf(t[j + 4]), skip = 4;
                        } else if (j + 5 < end && t[j + 3] == "[") {
                            if (t[j + 5] != "]" || !std::isdigit(static_cast<unsigned char>(t[j + 4][0]))) return false;
                            read = laneOf(t[j + 4]), skip = 5;
                        }
                        if (skip > 2 && (read < 0 || read == 3)) return false;
                    } else {
                        read = laneOf(t[j + 2]);
                        if (read < 0 || std::isdigit(static_cast<unsigned char>(t[j + 2][0]))) return false;
                        skip = 2;
                    }
                } else if (next == "[" && j + 3 < end && t[j + 3] == "]") {
                    read = laneOf(t[j + 2]);
                    if (read < 0 || !std::isdigit(static_cast<unsigned char>(t[j + 2][0]))) return false;
                    skip = 3;
                }
                if (read < 0) {
                    if (lane >= 0 || vectorFrame()) return false;  // whole values only lane by lane
                } else if (lane >= 0) {
                    if (read != lane) return false;
                } else {
                    Frame* f = vectorFrame();
                    if (!f || f->part != read) return false;
                    f->laneRead = true;
                }
                j += skip;
            } else {
                return false;
            }
        }
        if (!frames.empty()) return false;
        i = end + 1;
    }
    return true;
}

// The powers, logarithms, exponentials and curves that channelwise `step`
// computes, in thirds of a call on every channel: 3 for a call in a statement
// that assigns whole values, 1 for one that assigns one channel.
int costlyCalls(const std::string& step, const std::vector<std::string>& helpers) {
    static const std::vector<std::string> kCostly = {"pow", "log", "log2", "log10", "exp", "exp2", "exp10"};
    const std::vector<std::string> t = stepTokens(step);
    int thirds = 0;
    bool oneChannel = false;  // the statement's target is outColor.rgb.<lane> or .<lane>
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == ";" || t[i] == "{") {
            const std::size_t k = i + 1;
            oneChannel = k + 2 < t.size() && t[k] == "outColor" && t[k + 1] == "." &&
                         (t[k + 2] != "rgb" || (k + 3 < t.size() && t[k + 3] == "."));
        } else if (i + 1 < t.size() && t[i + 1] == "(" &&
                   (std::find(kCostly.begin(), kCostly.end(), t[i]) != kCostly.end() ||
                    std::find(helpers.begin(), helpers.end(), t[i]) != helpers.end())) {
            thirds += oneChannel ? 1 : 3;
        }
    }
    return thirds;
}

// Stage `name` in batch form (see MetalProgram::batchSource), or "" when its text
// is not in the form OpenColorIO writes: a class S whose method
// `float4 name(float4 inPixel)` sets `float4 outColor = inPixel;`, then runs only
// braced steps, each reading and writing outColor alone (locals stay inside the
// braces), then returns outColor; and a free function `name(<tables>, float4
// inPixel)` that returns `S(<tables>).name(inPixel)`. The batch method lives in a
// class derived from S, so it sees S's tables and helpers as the method does.
// A step that could leave the loop around it (return, break, continue, goto) or
// that reads inPixel is not split, nor is any text the scan does not know.
// `scrubbed` tells whether the batch form already scrubs its result (NaN and
// infinities to 0), as it does when its last steps are a run through a table:
// the table's answers are finite (coefficients of at most 1e37, at t below 1),
// so only the lanes that the run computes exactly, and black where the run's
// value at +0 is not finite, need the scrub, and they get it there.
std::string batchStage(const std::string& source, const std::string& name, const std::vector<std::string>& helpers,
                       bool& scrubbed) {
    const std::string header = "float4 " + name + "(float4 inPixel)\n{\n  float4 outColor = inPixel;\n";
    const std::size_t at = source.find(header);
    if (at == std::string::npos || source.find(header, at + 1) != std::string::npos) return {};
    const std::size_t structAt = source.rfind("\nstruct ", at);
    if (structAt == std::string::npos) return {};
    const std::size_t nameBegin = structAt + 8, nameEnd = source.find('\n', nameBegin);
    const std::string owner = source.substr(nameBegin, nameEnd - nameBegin);
    if (owner.empty() || !std::all_of(owner.begin(), owner.end(), identifierChar)) return {};

    std::vector<std::string> steps;
    std::size_t i = at + header.size(), start = 0;
    int depth = 0;
    bool returned = false;
    for (;; ++i) {
        if (i >= source.size()) return {};
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
            if (i == std::string::npos) return {};
            continue;
        }
        if (source.compare(i, 2, "/*") == 0) {
            i = source.find("*/", i);
            if (i == std::string::npos) return {};
            ++i;
            continue;
        }
        const char c = source[i];
        if (c == '"' || c == '\'' || c == '#') return {};
        if (c == '{') {
            if (depth == 0) {
                if (returned) return {};
                start = i;
            }
            ++depth;
        } else if (c == '}') {
            if (depth == 0) break;  // the method's end
            if (--depth == 0) steps.push_back(source.substr(start, i + 1 - start));
        } else if (depth == 0 && c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            constexpr std::string_view kReturn = "return outColor;";
            if (returned || source.compare(i, kReturn.size(), kReturn) != 0) return {};
            returned = true;
            i += kReturn.size() - 1;
        }
    }
    if (!returned) return {};
    for (const std::string& step : steps)
        if (mentions(step, {"return", "break", "continue", "goto", "inPixel", "discard_fragment"})) return {};

    const std::size_t wrapperAt = source.find("\nfloat4 " + name + "(\n", i);
    const std::size_t wrapperEnd = wrapperAt == std::string::npos ? wrapperAt : source.find("\n}\n", wrapperAt);
    if (wrapperEnd == std::string::npos) return {};
    std::string wrapper = source.substr(wrapperAt + 1, wrapperEnd + 3 - (wrapperAt + 1));
    const std::string blocks = std::to_string(kMetalBatchBlocks);
    const std::string pixels = std::to_string(kMetalBatchBlocks * kMetalBatchPixels);
    // Unrolled: the blocks' copies of a step follow one another as straight code,
    // without a loop's counter and with each block's values in registers.
    const std::string eachBlock = "#pragma GCC unroll " + blocks + "\nfor (int qxB = 0; qxB < " + blocks + "; ++qxB)";
    if (!replaceOnce(wrapper, "float4 " + name + "(\n", "void " + name + "Batch(\n") ||
        !replaceOnce(wrapper, "float4 inPixel)", "thread wide::f4 (&qxBatches)[" + blocks + "])") ||
        !replaceOnce(wrapper, "return " + owner + "(", owner + "Batch(") ||
        !replaceOnce(wrapper, ")." + name + "(inPixel);", ")." + name + "Batch(qxBatches);")) {
        return {};
    }

    std::string out = "\nstruct " + owner + "Batch : " + owner + "\n{\nusing " + owner + "::" + owner + ";\nvoid " + name +
                      "Batch(thread wide::f4 (&qxBatches)[" + blocks + "])\n{\n";
    // Steps that the wide types can run take each block's eight pixels as they
    // are, block after block; a run of the others goes between one change of
    // layout to float4 pixels and one back, and loops over the pixels.
    std::vector<std::string> wides;
    for (const std::string& step : steps) {
        const std::string straight = withoutBranches(step);
        wides.push_back(straight.empty() ? std::string() : wideStep(straight, helpers));
    }
    // Runs of steps that treat each channel alike and alone, and that call a
    // logarithm, a power or a curve, go through a table of the run (see
    // wide::ChannelTable), with the run's wide steps for what it does not cover;
    // the run for one pixel becomes a method of the class, which fills the table.
    // A table costs about what one power or logarithm of every channel does, so
    // a run is tabulated when it computes at least two for each channel: a call
    // on whole values counts one, a call on one channel a third.
    std::string methods;
    std::vector<std::size_t> runEnd(steps.size(), 0);
    for (std::size_t s = 0; s < steps.size();) {
        std::size_t e = s;
        int thirds = 0;
        while (e < steps.size() && !wides[e].empty() && channelwise(steps[e], helpers)) {
            thirds += costlyCalls(steps[e], helpers);
            ++e;
        }
        if (e > s && thirds >= 3) runEnd[s] = e;
        s = e > s ? e : s + 1;
    }
    const std::string loadPixels =
        eachBlock + " wide::load(qxPixels + qxB * " + std::to_string(kMetalBatchPixels) + ", qxBatches[qxB]);\n}\n";
    bool perPixel = false;
    int tables = 0;
    scrubbed = false;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const std::string& step = steps[s];
        const std::string& wide = wides[s];
        if (wide.empty() && !perPixel) {
            out += "{\nfloat4 qxPixels[" + pixels + "];\n" + eachBlock + " wide::store(qxBatches[qxB], qxPixels + qxB * " +
                   std::to_string(kMetalBatchPixels) + ");\n";
        }
        if (!wide.empty() && perPixel) out += loadPixels;
        perPixel = wide.empty();
        if (runEnd[s] != 0) {
            const std::string n = std::to_string(tables++);
            methods += "float4 qxRun" + n + "(float4 qxValue)\n{\nfloat4 outColor = qxValue;\n";
            out += "{\nstatic const wide::ChannelTable qxTable" + n + "([this](float v) { return qxRun" + n +
                   "(float4(v)); });\n" + eachBlock + " qxTable" + n + ".apply(qxBatches[qxB], [&](wide::f4& qxExact) {\n";
            for (std::size_t r = s; r < runEnd[s]; ++r) {
                methods += steps[r] + "\n";
                out += "{\nwide::f4 outColor = qxExact;\n" + wides[r] + "\nqxExact = outColor;\n}\n";
            }
            methods += "return outColor;\n}\n";
            scrubbed = runEnd[s] == steps.size();
            if (scrubbed) {
                out += "qxExact = wide::finite(qxExact);\n});\nstatic const bool qxZeroFinite" + n + " = ";
                for (int c = 0; c < 4; ++c) out += "__builtin_isfinite(qxTable" + n + ".zero[" + std::to_string(c) + "])&&";
                out += "true;\nif (!qxZeroFinite" + n + ")\n{\n" + eachBlock + " qxBatches[qxB] = wide::finite(qxBatches[qxB]);\n}\n}\n";
            } else {
                out += "});\n}\n";
            }
            s = runEnd[s] - 1;
        } else if (!perPixel) {
            out += eachBlock + "\n{\nwide::f4 outColor = qxBatches[qxB];\n" + wide + "\nqxBatches[qxB] = outColor;\n}\n";
        } else {
            out += "for (int qxK = 0; qxK < " + pixels + "; ++qxK)\n{\nfloat4 outColor = qxPixels[qxK];\n" + step + "\nqxPixels[qxK] = outColor;\n}\n";
        }
    }
    if (perPixel) out += loadPixels;
    out += "}\n" + methods + "};\n" + wrapper;
    return out;
}

}  // namespace

OCIO::GpuShaderDescRcPtr extractMetalStage(std::size_t index, const OCIO::ConstProcessorRcPtr& processor) {
    auto desc = OCIO::GpuShaderDesc::CreateShaderDesc();
    desc->setLanguage(OCIO::GPU_LANGUAGE_MSL_2_0);
    desc->setFunctionName(("qxCMSBase" + std::to_string(index)).c_str());
    desc->setResourcePrefix(("qxCMS" + std::to_string(index) + "_").c_str());
    processor->getOptimizedGPUProcessor(OCIO::OPTIMIZATION_LOSSLESS)->extractGpuShaderInfo(desc);
    return desc;
}

MetalProgram generateMetalProgram(const Transform::Impl& impl, const ShaderStageSource& stageSource) {
    MetalProgram program;
    if (impl.identity) {
        program.source = "float4 qxOCIO(float4 p) { return p; }\n";
        return program;
    }

    std::string calls;
    std::vector<std::string> batchCalls;
    const std::string eachBlock =
        "\n#pragma GCC unroll " + std::to_string(kMetalBatchBlocks) + "\nfor(int b=0;b<" + std::to_string(kMetalBatchBlocks) + ";++b)";
    const std::string eachPixel = "for(int k=0;k<" + std::to_string(kMetalBatchBlocks * kMetalBatchPixels) + ";++k)";
    for (std::size_t i = 0; i < impl.processors.size(); ++i) {
        const OCIO::GpuShaderDescRcPtr desc = stageSource(i, impl.processors[i]);
        if (desc->getNumUniforms() > 0) {
            throw std::runtime_error("Fixed CMS transform unexpectedly requires dynamic uniforms: " + impl.key);
        }
        std::string stage = hoistConstantTables(desc->getShaderText(), "qxCMS" + std::to_string(i) + "_");

        // A blend by a 0/1 factor turns NaN and infinities of the unused segment into
        // NaN; select() takes one segment only.
        replaceAll(stage, "isAboveBreak * logSeg + ( float3(1., 1., 1.) - isAboveBreak ) * linSeg",
                   "select(linSeg, logSeg, isAboveBreak > float3(0.5))");
        // Reversed comparison: a value equal to the break, or NaN, selects the log
        // segment, as the CPU renderer does.
        for (const char* word : {"linear_break", "log_break"}) {
            for (int c = 0; c < 3; ++c) {
                const std::string channel = std::to_string(c);
                replaceAll(stage,
                           "(outColor.rgb[" + channel + "] > " + word + "[" + channel + "]) ? 1.0 : 0.0",
                           "float(!(outColor.rgb[" + channel + "] < " + word + "[" + channel + "]))");
            }
        }
        program.source += floatLiterals(stage);

        std::string arguments;
        for (unsigned t = 0; t < desc->getNum3DTextures(); ++t) {
            const char* textureName = nullptr;
            const char* samplerName = nullptr;
            unsigned edge = 0;
            OCIO::Interpolation interpolation = OCIO::INTERP_UNKNOWN;
            desc->get3DTexture(t, textureName, samplerName, edge, interpolation);
            if (edge > kMax3DEdge) throw std::runtime_error("CMS 3D texture is too large");
            const float* values = nullptr;
            desc->get3DTextureValues(t, values);
            ShaderTexture table;
            table.dimension = 3;
            table.width = table.height = table.depth = edge;
            table.channels = 3;
            const std::size_t k = program.textures.size();
            addTable(program, impl.key, std::move(table), interpolation, values);
            arguments += "qxBound" + std::to_string(k) + ",qxSampler" + std::to_string(k) + ",";
        }
        for (unsigned t = 0; t < desc->getNumTextures(); ++t) {
            const char* textureName = nullptr;
            const char* samplerName = nullptr;
            unsigned width = 0, height = 0;
            OCIO::GpuShaderDesc::TextureType channel = OCIO::GpuShaderDesc::TEXTURE_RGB_CHANNEL;
            OCIO::Interpolation interpolation = OCIO::INTERP_UNKNOWN;
            desc->getTexture(t, textureName, samplerName, width, height, channel, interpolation);
            if (width > kMaxTextureSide || height > kMaxTextureSide) throw std::runtime_error("CMS texture is too large");
            const float* values = nullptr;
            desc->getTextureValues(t, values);
            ShaderTexture table;
            // OpenColorIO 2.1 reports no dimension: a table of height 1 is a 1D texture.
            table.dimension = height == 1 ? 1 : 2;
            table.width = width;
            table.height = height;
            table.depth = 1;
            table.channels = channel == OCIO::GpuShaderDesc::TEXTURE_RED_CHANNEL ? 1 : 3;
            const std::size_t k = program.textures.size();
            const std::uint32_t dimension = table.dimension;
            addTable(program, impl.key, std::move(table), interpolation, values);
            arguments += "qxBound" + std::to_string(k) + ",qxSampler" + std::to_string(k) + ",";

            if (interpolation == OCIO::INTERP_LINEAR) {
                const std::string lookup = "qxCMSLookup" + std::to_string(k);
                program.source =
                    "float4 " + lookup + (dimension == 1 ? kLookup1D : kLookup2D) + program.source;
                replaceAll(program.source, std::string(textureName) + ".sample(" + samplerName + ", ",
                           lookup + "(" + textureName + ", ");
            }
        }
        calls += "p=qxCMSBase" + std::to_string(i) + "(" + arguments + "p);p=select(float4(0),p,isfinite(p));\n";
        batchCalls.push_back("qxCMSBase" + std::to_string(i) + "Batch(" + arguments + "p);");
    }

    program.source +=
        "\nfloat qxCCEncode(float x) {return x<=0?((-16.f+9.72f)/17.52f):((log2(x<1.f/32768.f?1.f/65536.f+x*.5f:x)+"
        "9.72f)/17.52f);}\n";
    program.source +=
        "float qxCCDecode(float x) {return x<((9.72f-15.f)/17.52f)?((exp2(x*17.52f-9.72f)-1.f/65536.f)*2.f):"
        "min(exp2(x*17.52f-9.72f),65504.f);}\nfloat4 qxOCIO(";
    std::string tables;
    for (std::size_t k = 0; k < program.textures.size(); ++k) {
        tables += "texture" + std::to_string(program.textures[k].dimension) + "d<float> qxBound" + std::to_string(k) +
                  ", sampler qxSampler" + std::to_string(k) + ", ";
    }
    program.source += tables + "float4 p) {\n";
    if (impl.acesccInput) program.source += "p.rgb=float3(qxCCDecode(p.r),qxCCDecode(p.g),qxCCDecode(p.b));\n";
    program.source += calls;
    if (impl.acesccOutput) {
        program.source +=
            "p=select(float4(0),p,isfinite(p));p.rgb=float3(qxCCEncode(p.r),qxCCEncode(p.g),qxCCEncode(p.b));\n";
    }
    program.source += "return p;}\n";

    // The batch form: every stage split into steps, or none.
    std::vector<std::string> helpers;
    std::string batch = wideHelpers(program.source, helpers), calling;
    for (std::size_t i = 0; i < impl.processors.size(); ++i) {
        bool scrubbed = false;
        const std::string stage = batchStage(program.source, "qxCMSBase" + std::to_string(i), helpers, scrubbed);
        if (stage.empty()) return program;
        batch += stage;
        calling += batchCalls[i] + (scrubbed ? std::string() : eachBlock + "p[b]=wide::finite(p[b]);") + "\n";
    }
    batch += "void qxOCIOBatch(" + tables + "thread wide::f4 (&p)[" + std::to_string(kMetalBatchBlocks) + "]) {\n";
    const std::string block = std::to_string(kMetalBatchPixels);
    const std::string pixels = "{float4 q[" + std::to_string(kMetalBatchBlocks * kMetalBatchPixels) + "];" + eachBlock +
                               "wide::store(p[b],q+b*" + block + ");";
    const std::string back = eachBlock + "wide::load(q+b*" + block + ",p[b]);}\n";
    if (impl.acesccInput) {
        batch += pixels + eachPixel + "q[k].rgb=float3(qxCCDecode(q[k].r),qxCCDecode(q[k].g),qxCCDecode(q[k].b));" + back;
    }
    batch += calling;
    if (impl.acesccOutput) {
        batch += pixels + eachPixel + "{q[k]=select(float4(0),q[k],isfinite(q[k]));"
                 "q[k].rgb=float3(qxCCEncode(q[k].r),qxCCEncode(q[k].g),qxCCEncode(q[k].b));}" + back;
    }
    program.batchSource = batch + "}\n";
    return program;
}

}  // namespace detail

MetalProgram Transform::metalProgram() const { return detail::generateMetalProgram(*m_impl, detail::extractMetalStage); }

}  // namespace qxcm
