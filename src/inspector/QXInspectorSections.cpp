// SPDX-License-Identifier: Apache-2.0
// The inspector's presentation sections and row rules.
#include "inspector/QXInspectorSections.h"

#include <cstdio>

namespace qx {

namespace {

// Builds the inspector's card list from the parameter catalogue, then answers questions about the
// rows on it. QXPresentationSections regroups catalogue sections into cards whose rows carry
// string keys; QXShowRow and QXRowHeight take such keys as identifiers, so a key changed in one
// place has to change in the others. No state is kept here: the display state comes in with each
// call. Rows point at catalogue descriptors without owning them, so the catalogue must outlive the
// cards.
QXPresentationRow parameterRow(const QXDescriptor& d) {
    return {d.key, d.title, &d, std::string(QXParameterKindName(d.kind))};
}

QXPresentationSection fromCatalogue(const QXSection& s) {
    QXPresentationSection p;
    p.key = s.key;
    p.title = s.title;
    // A switch id of 0 means the section has no switch, so the optional stays empty.
    if (s.enabled != 0) p.enabled = s.enabled;
    p.defaultEnabled = s.defaultEnabled;
    for (const QXDescriptor* d : s.rows) p.rows.push_back(parameterRow(*d));
    return p;
}

std::optional<std::uint32_t> sectionSwitch(std::string_view key) {
    const QXSection* s = QXSectionForKey(key);
    if (!s || s->enabled == 0) return std::nullopt;
    return s->enabled;
}

// Parses "<prefix><a>_<b>" exactly.
bool parsePair(std::string_view text, const char* prefix, int* a, int* b) {
    if (!text.starts_with(prefix)) return false;
    const std::string rest(text.substr(std::char_traits<char>::length(prefix)));
    int consumed = 0;
    // %n is not counted in sscanf's result, so 2 means both numbers were read. Comparing the
    // consumed length then rejects trailing text: "hsl3_4" gives 3 and 4, "hsl3_4x" fails. The
    // outputs may be written even on failure, so read them only after true.
    if (std::sscanf(rest.c_str(), "%d_%d%n", a, b, &consumed) != 2) return false;
    return static_cast<std::size_t>(consumed) == rest.size();
}

bool parseOne(std::string_view text, const char* prefix, const char* suffix, int* n) {
    if (!text.starts_with(prefix) || !text.ends_with(suffix)) return false;
    const std::size_t p = std::char_traits<char>::length(prefix);
    const std::size_t s = std::char_traits<char>::length(suffix);
    // Demands at least one character between prefix and suffix, which also keeps the subtraction
    // below from wrapping: "lookStrength" has 12 characters, 4 + 8, and fails.
    if (text.size() <= p + s) return false;
    const std::string digits(text.substr(p, text.size() - p - s));
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    *n = std::atoi(digits.c_str());
    return true;
}

bool isRowOfSection(std::string_view sectionKey, std::string_view rowKey) {
    const QXSection* s = QXSectionForKey(sectionKey);
    if (!s) return false;
    for (const QXDescriptor* d : s->rows)
        if (d->key == rowKey) return true;
    return false;
}

}  // namespace

std::vector<QXPresentationSection> QXPresentationSections(bool cstStarter, bool separateOutput) {
    std::vector<std::string> merged;
    // The case with both flags comes first because the later branches test one flag each. A
    // separate output is never merged, so its rows appear on one card only.
    if (cstStarter && separateOutput) merged = {"input"};
    else if (separateOutput) merged = {"input", "primary"};
    else if (cstStarter) merged = {"input", "output"};
    else merged = {"input", "primary", "output"};

    QXPresentationSection primary = fromCatalogue(*QXSectionForKey("primary"));
    // Title and default state stay; the rows are rebuilt below, grouped under headings.
    primary.rows.clear();
    for (const std::string& k : merged) {
        const char* heading = k == "input" ? "输入与工作空间" : k == "output" ? "输出转换" : "一级调色";
        primary.rows.push_back({"heading:" + k, heading, nullptr, "heading"});
        for (const QXDescriptor* d : QXSectionForKey(k)->rows) {
            if (d->key.starts_with("cmbypass") || d->key == "cmbalanceStrength") continue;
            // One wheel row without a descriptor takes the place of the angle row; the strength
            // row was skipped above.
            if (d->key == "cmbalanceAngle") {
                primary.rows.push_back({"primaryBalance", "一级白平衡色轮", nullptr, "balanceWheel"});
                continue;
            }
            primary.rows.push_back(parameterRow(*d));
        }
    }
    if (cstStarter) primary.title = "CST 色彩空间转换";
    // The master switch replaces the section's own as the card's main switch. The section switches
    // go into enableParameters instead, and that list includes output even when output has its own
    // card.
    if (const QXDescriptor* master = QXDescriptorForKey("primaryMasterEnabled")) primary.enabled = master->pid;
    for (const char* k : {"input", "primary", "output"})
        if (auto pid = sectionSwitch(k)) primary.enableParameters.push_back(*pid);

    QXPresentationSection base = fromCatalogue(*QXSectionForKey("base"));
    base.rows.clear();
    // The list fixes the row order, and a key the catalogue lacks is left out.
    for (const char* k : {"temperature", "tint", "exposure", "contrast", "highlights", "shadows", "whites", "blacks",
                          "texture", "clarity", "dehaze", "vibrance", "saturation", "skinEnabled", "copyAutoGrade"})
        if (const QXDescriptor* d = QXDescriptorForKey(k)) base.rows.push_back(parameterRow(*d));
    base.extraEnabled = sectionSwitch("color");
    base.title = "基础调整";

    std::vector<QXPresentationSection> sections;
    sections.push_back(std::move(primary));
    sections.push_back(fromCatalogue(*QXSectionForKey("spider")));
    sections.push_back(std::move(base));
    for (const char* k : {"skin", "look", "hsl", "curve", "grading", "primaries", "levels", "blackwhite", "balance",
                          "mixer", "film", "lens"})
        sections.push_back(fromCatalogue(*QXSectionForKey(k)));
    if (separateOutput) sections.push_back(fromCatalogue(*QXSectionForKey("output")));
    return sections;
}

bool QXStrengthUsesUnitRange(const QXDescriptor& descriptor) {
    return descriptor.key.ends_with("Strength") && descriptor.max <= 1;
}

// The tests run in order and the first that returns decides, so moving one can change the result.
// A row that no test claims is shown, except on the look card, where unknown rows are hidden.
bool QXShowRow(const QXRowRuleState& state, std::string_view id, std::string_view k) {
    const std::int64_t tab = state.tab;
    if (id == "toolMasks") return !state.workspaceEditor && state.maskContentHeight > 0;
    if (!state.embedded && k == "base" && id == "skinEnabled" && state.hasSkinCard) return !state.skinRemoved;
    if (id == "legacyInput") return !state.primaryCMS && !state.managedColor && state.legacyInput;
    if (k == "primary" && (state.managedColor || (state.unified && state.embedded))) {
        if (id == "heading:input" || id == "heading:output") return false;
        // Must precede the tab test, which could otherwise hide this row by its page.
        if (id == "cmmix") return true;
        if (const QXDescriptor* d = QXDescriptorForKey(id); d && d->cmTab && *d->cmTab != 1) return false;
    }
    if (k == "primary" && state.workspaceEditor && state.unified) {
        if (id == "heading:output" || isRowOfSection("output", id)) return false;
    }
    if (k == "curve") return id == "curveGraph";
    int a = 0, b = 0;
    if (k == "hsl") {
        // The second number is the page here: on tab 3, "hsl0_3" shows and "hsl0_4" does not.
        // Levels and balance compare the first number instead.
        if (parsePair(id, "hsl", &a, &b)) return b == tab;
        if (id.starts_with("sample") || id.starts_with("custom") || id.starts_with("range") || id == "hslVisualize")
            return tab == 8;
    }
    // Independent of the tab: "grade0_2" shows, "grade0_1" stays hidden.
    if (k == "grading" && parsePair(id, "grade", &a, &b)) return b == 2;
    if (k == "levels" && parsePair(id, "level", &a, &b)) return a == tab;
    if (k == "balance" && parsePair(id, "balance", &a, &b)) return a == tab;
    if (k == "mixer" || k == "film") {
        if (isRowOfSection(k, id)) {
            const QXDescriptor* d = QXDescriptorForKey(id);
            const std::optional<int> page = k == "mixer" ? d->mixerTab : d->filmTab;
            // No page, or a negative one, puts the row on every page.
            if (!page || *page < 0) return true;
            return *page == tab;
        }
    }
    if (k != "look") return true;
    int n = 0;
    // Asset rows count from 0 and strength rows from 1, hence the m - 1 below. With visibleLooks
    // at 2, "asset:look1" and "look2Strength" both give 1 and show, while "look3Strength" gives 2
    // and hides.
    if (parseOne(id, "asset:look", "", &n)) {
    } else if (id == "postLUTStrength") {
        n = 0;
    } else if (int m = 0; parseOne(id, "look", "Strength", &m)) {
        n = m - 1;
    } else {
        return false;
    }
    return n < state.visibleLooks;
}

// Visibility is not considered: a hidden row gets a height too, so ask QXShowRow before adding
// heights up.
double QXRowHeight(std::string_view id, double panelContentHeight) {
    if (id == "toolMasks" || id == "managedColor") return panelContentHeight;
    if (id == "spiderGraph") return 444;
    if (id == "primaryBalance") return 232;
    if (id.starts_with("heading:")) return 27;
    if (id == "curveGraph") return 240;
    if (id == "gradingWheels") return 292;
    return 32;
}

bool QXInitiallyExpandedSection(std::string_view key, bool embeddedOrWorkspace,
                                const std::optional<std::string>& soleCard) {
    if (embeddedOrWorkspace) return true;
    if (soleCard && *soleCard == key) return true;
    return key == "primary" || key == "base" || key == "spider";
}

}  // namespace qx
