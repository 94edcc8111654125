// SPDX-License-Identifier: Apache-2.0
// Fonts: the private fontconfig configuration built from the exact font files, one
// Pango font map and context per thread, and font metrics of the primary faces.
#include "appkit/NSFont+Private.h"

#include "foundation/NSLog.h"

#include <fontconfig/fontconfig.h>
#include <hb-ot.h>
#include <hb.h>
#include <pango/pangofc-fontmap.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace ns {

// ---- Font configuration ------------------------------------------------------------

const std::vector<std::string>& TextFontFiles() {
    // Noto Sans CJK first (its SC face sets Latin and Chinese alike), DejaVu Sans for
    // the symbols it lacks, DejaVu Sans Mono last and as the monospaced font. The bold
    // DejaVu faces keep fallback symbols bold in bold text instead of synthesising.
    static const std::vector<std::string> files = {
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    };
    return files;
}

FcConfig* BuildFontConfiguration(const std::vector<std::string>& files, std::vector<std::string>* missing) {
    FcConfig* config = FcConfigCreate();
    bool complete = true;
    for (const std::string& file : files) {
        if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str()))) {
            complete = false;
            if (missing) missing->push_back(file);
        }
    }
    if (!complete) {
        FcConfigDestroy(config);
        return nullptr;
    }
    return config;
}

FcConfig* SharedFontConfiguration() {
    static FcConfig* shared = [] {
        std::vector<std::string> missing;
        FcConfig* config = BuildFontConfiguration(TextFontFiles(), &missing);
        if (config) return config;
        std::string names;
        for (const std::string& m : missing) names += (names.empty() ? "" : ",") + m;
        logEvent("quilo_font_files_missing files=%s fallback=system", names.c_str());
        FcInit();
        return FcConfigReference(nullptr);  // the system's configuration
    }();
    return shared;
}

// The process's configuration lives until exit. Fontconfig links a character set's
// pages by relative offsets, not pointers, so the leak checker of sanitizer builds
// cannot see that the configuration still reaches them and would report every page
// as lost; this tells it so. Fontconfig is built without frame pointers, so the
// checker's fast stacks end inside it and only the library's name can be matched.
// (Without a sanitizer nothing calls this.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// ---- Per-thread Pango state ---------------------------------------------------------

namespace {

struct ThreadText {
    PangoFontMap* fontMap = nullptr;
    PangoContext* context = nullptr;

    ThreadText() {
        fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap), SharedFontConfiguration());
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(fontMap), 72);
        context = pango_font_map_create_context(fontMap);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        pango_cairo_context_set_resolution(context, 72);
        pango_context_set_round_glyph_positions(context, FALSE);
        pango_context_set_language(context, pango_language_from_string("zh-cn"));
    }
    ~ThreadText() {
        g_object_unref(context);
        g_object_unref(fontMap);
    }
    ThreadText(const ThreadText&) = delete;
    ThreadText& operator=(const ThreadText&) = delete;
};

ThreadText& threadText() {
    thread_local ThreadText text;
    return text;
}

constexpr const char* kSystemFamilies = "Noto Sans CJK SC,DejaVu Sans,DejaVu Sans Mono";
constexpr const char* kMonospacedFamilies = "DejaVu Sans Mono,Noto Sans CJK SC,DejaVu Sans";

}  // namespace

PangoContext* ThreadPangoContext() { return threadText().context; }

PangoFontDescription* CreateFontDescription(const Font& font) {
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, font.design() == Font::Design::Monospaced ? kMonospacedFamilies
                                                                                      : kSystemFamilies);
    pango_font_description_set_weight(desc, font.isBold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(desc, font.pointSize() * PANGO_SCALE);
    return desc;
}

const char* FontFeatures(const Font& font) { return font.design() == Font::Design::MonospacedDigit ? "tnum" : ""; }

// ---- Font ---------------------------------------------------------------------------

namespace {

// A size of zero asks for the standard size; sizes that cannot be set get it too.
double usableSize(double size) { return std::isfinite(size) && size > 0 && size < 4096 ? size : Font::systemFontSize(); }

}  // namespace

Font Font::systemFontOfSize(double size, double weight) { return {Design::System, usableSize(size), weight}; }
Font Font::monospacedDigitSystemFontOfSize(double size, double weight) {
    return {Design::MonospacedDigit, usableSize(size), weight};
}
Font Font::monospacedSystemFontOfSize(double size, double weight) { return {Design::Monospaced, usableSize(size), weight}; }

Font Font::fontWithSize(double size) const { return {m_design, usableSize(size), m_weight}; }

std::string Font::familyName() const { return m_design == Design::Monospaced ? "DejaVu Sans Mono" : "Noto Sans CJK SC"; }

std::string Font::fontName() const {
    if (m_design == Design::Monospaced) return isBold() ? "DejaVuSansMono-Bold" : "DejaVuSansMono";
    return isBold() ? "NotoSansCJKsc-Bold" : "NotoSansCJKsc-Regular";
}

namespace {

struct Metrics {
    double ascender = 0, descender = 0, leading = 0, capHeight = 0, xHeight = 0;
};

// Metrics of the primary face (the first family alone), per thread and font.
const Metrics& metricsFor(const Font& font) {
    using Key = std::tuple<int, bool, double>;
    thread_local std::map<Key, Metrics> cache;
    const Key key{static_cast<int>(font.design()), font.isBold(), font.pointSize()};
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;

    Metrics m;
    PangoFontDescription* desc = CreateFontDescription(font);
    pango_font_description_set_family(desc, font.familyName().c_str());
    PangoContext* context = ThreadPangoContext();
    if (PangoFont* face = pango_font_map_load_font(pango_context_get_font_map(context), context, desc)) {
        PangoFontMetrics* fm = pango_font_get_metrics(face, pango_context_get_language(context));
        m.ascender = static_cast<double>(pango_font_metrics_get_ascent(fm)) / PANGO_SCALE;
        m.descender = -static_cast<double>(pango_font_metrics_get_descent(fm)) / PANGO_SCALE;
        const double height = static_cast<double>(pango_font_metrics_get_height(fm)) / PANGO_SCALE;
        m.leading = std::max(0.0, height - (m.ascender - m.descender));
        pango_font_metrics_unref(fm);
        if (hb_font_t* hb = pango_font_get_hb_font(face)) {
            int xScale = 0, yScale = 0;
            hb_font_get_scale(hb, &xScale, &yScale);
            hb_position_t value = 0;
            const double toPoints = yScale ? font.pointSize() / yScale : 0;
            if (hb_ot_metrics_get_position(hb, HB_OT_METRICS_TAG_CAP_HEIGHT, &value)) m.capHeight = value * toPoints;
            if (hb_ot_metrics_get_position(hb, HB_OT_METRICS_TAG_X_HEIGHT, &value)) m.xHeight = value * toPoints;
        }
        g_object_unref(face);
    }
    pango_font_description_free(desc);
    return cache.emplace(key, m).first->second;
}

}  // namespace

double Font::ascender() const { return metricsFor(*this).ascender; }
double Font::descender() const { return metricsFor(*this).descender; }
double Font::leading() const { return metricsFor(*this).leading; }
double Font::capHeight() const { return metricsFor(*this).capHeight; }
double Font::xHeight() const { return metricsFor(*this).xHeight; }
double Font::lineHeight() const {
    const Metrics& m = metricsFor(*this);
    return m.ascender - m.descender + m.leading;
}

}  // namespace ns
