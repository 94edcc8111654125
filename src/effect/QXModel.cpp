// SPDX-License-Identifier: Apache-2.0
// The parameter catalogue: the one table of grading parameters and inspector
// sections, built once in catalogue order from the rules below.
#include "effect/QXModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "effect/QXFormat.h"

namespace {

constexpr QXCMOption kSceneSpaces[] = {
    {99, "ORVEN Default"},
    {1, "ACEScct"},
    {2, "Apple Log"},
    {3, "Apple Log 2"},
    {4, "ARRI LogC3"},
    {5, "ARRI LogC4"},
    {6, "Blackmagic Film Gen 5"},
    {7, "Canon C-Log"},
    {8, "Canon C-Log 2"},
    {9, "Canon C-Log 3"},
    {10, "DaVinci Intermediate"},
    {11, "DJI D-Log"},
    {12, "DJI D-Log 2"},
    {13, "DJI D-Log M"},
    {14, "Fujifilm F-Log"},
    {15, "Fujifilm F-Log2"},
    {16, "Fujifilm F-Log2 C"},
    {17, "GoPro GP-Log"},
    {18, "GoPro GP-Log2"},
    {30, "GoPro GP-Log2 (Official, 0 EV)"},
    {29, "Insta I-Log"},
    {19, "Leica L-Log"},
    {20, "Linear"},
    {21, "Nikon N-Log"},
    {22, "Panasonic V-Log"},
    {23, "Phantom Log 1"},
    {24, "Phantom Log 2"},
    {25, "REDLog3G10"},
    {26, "Samsung Log"},
    {27, "Sony S-Log2"},
    {28, "Sony S-Log3"},
};

constexpr QXCMOption kDisplaySpaces[] = {
    {1001, "Gamma 2.2"},
    {1002, "Gamma 2.4"},
    {1003, "Gamma 2.6"},
};

constexpr QXCMOption kGamuts[] = {
    {99, "ORVEN Default"},
    {1, "ACES AP0"},
    {2, "ACES AP1"},
    {3, "Apple Log 2"},
    {4, "ARRI WG3"},
    {5, "ARRI WG4"},
    {6, "Blackmagic Wide Gamut"},
    {7, "Canon Cinema Gamut"},
    {16, "DaVinci Wide Gamut"},
    {8, "DJI Action 5"},
    {9, "DJI Air 2S"},
    {10, "DJI D-Gamut"},
    {28, "DJI D-Gamut 2"},
    {11, "DJI Mavic2 Pro"},
    {12, "DJI Mavic 3 Pro"},
    {13, "DJI Mini 4 Pro"},
    {14, "DJI Mini 5 Pro"},
    {15, "DJI Pocket 3"},
    {17, "Fujifilm F-GamutC"},
    {18, "GoPro GP-Log"},
    {19, "P3-DCI"},
    {20, "P3 D65"},
    {21, "Panasonic V-Gamut"},
    {22, "Rec.709 / BT.709"},
    {23, "Rec.2020 / BT.2020"},
    {24, "RED Wide Gamut RGB"},
    {25, "Sony S-Gamut"},
    {26, "Sony S-Gamut3"},
    {27, "Sony S-Gamut3.Cine"},
};

constexpr QXCMOption kToneMapping[] = {
    {0, "关闭"},
    {1, "开启"},
};

const std::vector<std::string> kCameraInputProfiles = {
    "无",           "Apple Log",    "ARRI LogC3",   "ARRI LogC4",   "Blackmagic Film Gen5", "Canon C-Log",
    "Canon C-Log2", "Canon C-Log3", "DJI D-Log",    "DJI D-Log M",  "Fujifilm F-Log",       "Fujifilm F-Log2",
    "Nikon N-Log",  "Panasonic V-Log", "RED Log3G10", "Sony S-Log2", "Sony S-Log3",         "Sony HLG",
};

const std::vector<std::string> kPrintLooks = {
    "无", "Kodak 2383", "Kodak 2393", "Kodak 2302 BW", "Fuji 3510", "Fuji 3513", "Fuji 3519", "Fuji 3521", "Agfa CP30",
};

// The colour-management block of the record starts here; cm rows are placed by
// their offset inside it.
constexpr int kCMBlockOffset = 944;

struct Catalogue {
    std::vector<QXDescriptor> descriptors;
    std::vector<QXSection> sections;
    std::unordered_map<std::string_view, std::size_t> byKey;
    std::unordered_map<std::uint32_t, std::size_t> byPID;
    std::unordered_map<std::string_view, std::size_t> sectionByKey;
};

// Builds the descriptors in catalogue order. Sections refer to their rows by key
// while the vector still grows and are resolved to pointers at the end.
class Builder {
public:
    QXDescriptor& row(std::string key, std::string title, int offset, double min, double max, double def,
                      QXParameterKind kind = QXParameterKind::Float) {
        QXDescriptor d;
        d.key = std::move(key);
        d.title = std::move(title);
        d.offset = offset;
        d.pid = QXFirstUniformParameterID + static_cast<std::uint32_t>(offset / 4);
        d.min = min;
        d.max = max;
        d.defaultValue = def;
        d.step = (max - min > 10) ? 1.0 : 0.01;
        d.kind = kind;
        m_descriptors.push_back(std::move(d));
        return m_descriptors.back();
    }

    QXDescriptor& boolRow(std::string key, std::string title, int offset, double def) {
        return row(std::move(key), std::move(title), offset, 0, 1, def, QXParameterKind::Bool);
    }

    QXDescriptor& popupRow(std::string key, std::string title, int offset, double min, double max, double def,
                           std::vector<std::string> options, std::vector<double> values) {
        QXDescriptor& d = row(std::move(key), std::move(title), offset, min, max, def, QXParameterKind::Popup);
        d.options = std::move(options);
        d.values = std::move(values);
        return d;
    }

    // A colour-management row at offset r inside the cm block, on page `tab`.
    QXDescriptor& cmRow(std::string key, std::string title, int r, int tab, double min, double max, double def,
                        std::span<const QXCMOption> list = {}) {
        QXDescriptor& d = row(std::move(key), std::move(title), kCMBlockOffset + r, min, max, def,
                              list.empty() ? QXParameterKind::Float : QXParameterKind::Popup);
        d.cmTab = tab;
        if (!list.empty()) {
            d.notAnimatable = true;
            for (const QXCMOption& o : list) {
                d.options.emplace_back(o.name);
                d.values.push_back(o.id);
            }
        }
        return d;
    }

    // A section with its own switch row `key + "Enabled"` at `offset`.
    void section(const std::string& key, const std::string& title, int offset, std::vector<std::string> rows) {
        const QXDescriptor& sw = boolRow(key + "Enabled", title, offset, 1);
        recordSection(key, title, sw.pid, std::move(rows));
    }

    // A section whose switch is an existing row.
    void recordSection(std::string key, std::string title, std::uint32_t enabledPID, std::vector<std::string> rows) {
        m_sections.push_back({std::move(key), std::move(title), enabledPID, std::move(rows)});
    }

    void append(QXDescriptor d) { m_descriptors.push_back(std::move(d)); }

    std::vector<std::string> keysOfPage(int tab, std::string_view except) const {
        std::vector<std::string> keys;
        for (const QXDescriptor& d : m_descriptors)
            if (d.cmTab == tab && d.key != except) keys.push_back(d.key);
        return keys;
    }

    Catalogue finish() {
        Catalogue c;
        c.descriptors = std::move(m_descriptors);
        for (std::size_t i = 0; i < c.descriptors.size(); ++i) {
            c.byKey.emplace(c.descriptors[i].key, i);
            c.byPID.emplace(c.descriptors[i].pid, i);
        }
        for (PendingSection& p : m_sections) {
            QXSection s;
            s.key = std::move(p.key);
            s.title = std::move(p.title);
            s.enabled = p.enabled;
            s.defaultEnabled = 1;
            for (const std::string& k : p.rows) s.rows.push_back(&c.descriptors.at(c.byKey.at(k)));
            c.sections.push_back(std::move(s));
        }
        for (std::size_t i = 0; i < c.sections.size(); ++i) c.sectionByKey.emplace(c.sections[i].key, i);
        return c;
    }

private:
    struct PendingSection {
        std::string key;
        std::string title;
        std::uint32_t enabled;
        std::vector<std::string> rows;
    };
    std::vector<QXDescriptor> m_descriptors;
    std::vector<PendingSection> m_sections;
};

std::vector<QXCMOption> transferOptions() {
    std::vector<QXCMOption> list(std::begin(kSceneSpaces), std::end(kSceneSpaces));
    list.insert(list.end(), std::begin(kDisplaySpaces), std::end(kDisplaySpaces));
    return list;
}

void addColorManagement(Builder& b) {
    const std::vector<QXCMOption> transfer = transferOptions();
    const std::span<const QXCMOption> gamut(kGamuts);
    const std::span<const QXCMOption> tone(kToneMapping);

    b.cmRow("cminputEnabled", "输入转换启用", 20, 0, 0, 1, 1);
    // A record that never saw the host starts from Sony S-Log3 / S-Gamut3.Cine. An
    // effect the host creates starts from the output's own space (as a fresh primary
    // layer does): with tone mapping off for the host too, its input transform is the
    // identity, and a freshly applied effect leaves the frame as it is until a
    // camera space is chosen.
    b.cmRow("cminputTransfer", "输入曲线", 4, 0, 0, 1003, 28, transfer).hostDefault = 1002;
    b.cmRow("cminputGamut", "输入色域", 8, 0, 0, 1003, 27, gamut).hostDefault = 22;
    b.cmRow("cmworkingTransfer", "工作曲线", 12, 0, 0, 1003, 10, transfer);
    b.cmRow("cmworkingGamut", "工作色域", 16, 0, 0, 1003, 16, gamut);
    b.cmRow("cmmix", "CST 混合", 132, 0, 0, 1, 1);

    b.cmRow("cmbasisEnabled", "一级调色启用", 24, 1, 0, 1, 1);
    b.cmRow("cmexposure", "一级曝光", 44, 1, -5, 5, 0);
    b.cmRow("cmbalanceAngle", "色彩平衡方向", 48, 1, 0, 360, 0);
    b.cmRow("cmbalanceStrength", "色彩平衡强度", 52, 1, 0, 1, 0);
    b.cmRow("cmsaturation", "一级饱和度", 56, 1, 0, 2, 1);
    b.cmRow("cmcontrast", "一级对比度", 60, 1, -1, 1, 0);
    b.cmRow("cmpivot", "对比度轴心", 64, 1, -3, 3, 0);
    b.cmRow("cmhiContrast", "高光对比度", 68, 1, -1, 1, 0);
    b.cmRow("cmhiPivot", "高光轴心", 72, 1, -1, 1, 0);
    b.cmRow("cmshadowContrast", "阴影对比度", 76, 1, -1, 1, 0);
    b.cmRow("cmshadowPivot", "阴影轴心", 80, 1, -1, 1, 0);
    b.cmRow("cmwhite", "白点", 84, 1, 0.5, 1.5, 1);
    b.cmRow("cmshoulder", "肩部压缩", 88, 1, 0, 1, 0.5);
    b.cmRow("cmhighlights", "一级高光", 92, 1, -1, 1, 0);
    b.cmRow("cmmidtones", "一级中间调", 96, 1, -1, 1, 0);
    b.cmRow("cmshadows", "一级阴影", 100, 1, -1, 1, 0);
    b.cmRow("cmblack", "黑点", 104, 1, -1, 1, 0);
    b.cmRow("cmtoe", "趾部压缩", 108, 1, 0, 1, 0.5);
    b.cmRow("cmchromaMix", "色度混合", 112, 1, 0, 1, 0.5);
    b.cmRow("cmbypassExposure", "旁路一级曝光", 116, 1, 0, 1, 0);
    b.cmRow("cmbypassBalance", "旁路一级色彩", 120, 1, 0, 1, 0);
    b.cmRow("cmbypassContrast", "旁路一级对比", 124, 1, 0, 1, 0);
    b.cmRow("cmbypassTone", "旁路一级影调", 128, 1, 0, 1, 0);

    const std::uint32_t outputSwitch = b.cmRow("cmoutputEnabled", "输出转换启用", 28, 2, 0, 1, 1).pid;
    b.cmRow("cmoutputTransfer", "输出曲线", 32, 2, 0, 1003, 1002, transfer);
    b.cmRow("cmoutputGamut", "输出色域", 36, 2, 0, 1003, 22, gamut);
    // The host keeps tone mapping off for parameters it creates, while a record
    // that never saw the host (a tool layer, a preset) maps tones.
    b.cmRow("cmtoneMapping", "自动色调映射", 40, 2, 0, 1, 1, tone).hostDefault = 0;

    b.section("input", "输入转换 / CST", 132, b.keysOfPage(0, "cminputEnabled"));
    b.recordSection("primary", "一级调色", QXFirstUniformParameterID + (kCMBlockOffset + 24) / 4,
                    b.keysOfPage(1, "cmbasisEnabled"));
    b.recordSection("output", "输出转换 / CST", outputSwitch, b.keysOfPage(2, "cmoutputEnabled"));
}

void addBaseRows(Builder& b) {
    static const char* const keys[] = {"exposure", "contrast", "highlights", "shadows", "whites",
                                       "blacks",   "temperature", "tint",    "saturation", "vibrance",
                                       "texture",  "clarity",  "dehaze"};
    static const char* const titles[] = {"曝光", "对比度", "高光",   "阴影",   "白色色阶", "黑色色阶", "色温",
                                         "色调", "饱和度", "鲜艳度", "纹理", "清晰度",   "去朦胧"};
    for (int i = 0; i < 13; ++i) {
        const bool isExposure = (i == 0);
        QXDescriptor& value = b.row(keys[i], titles[i], 4 * i, isExposure ? -5 : -100, isExposure ? 5 : 100, 0);
        value.enabled = QXFirstUniformParameterID + static_cast<std::uint32_t>((80 + 4 * i) / 4);
        b.boolRow(std::string(keys[i]) + "Enabled", std::string(titles[i]) + " 启用", 80 + 4 * i, 1);
    }
}

QXDescriptor copyAutoGradeDescriptor() {
    QXDescriptor d;
    d.key = "copyAutoGrade";
    d.title = "复制时自动调色";
    d.pid = QXCopyAutoGradeParameterID;
    d.offset = -1;
    d.kind = QXParameterKind::Bool;
    d.min = 0;
    d.max = 1;
    d.defaultValue = 0;
    d.step = 1;
    d.notAnimatable = true;
    return d;
}

void addLooks(Builder& b) {
    std::vector<std::string> rows;
    rows.push_back(b.row("postLUTStrength", "风格 1 强度", 60, 0, 1, 1).key);
    for (int w = 2; w <= 5; ++w) {
        rows.push_back(b.boolRow(QXFormat("look%dEnabled", w), QXFormat("风格 %d 启用", w), 160 + 4 * (w - 2), 1).key);
        rows.push_back(b.row(QXFormat("look%dStrength", w), QXFormat("风格 %d 强度", w), 64 + 4 * (w - 2), 0, 1, 1).key);
    }
    b.section("look", "风格 LUT", 144, std::move(rows));
}

const char* const kRGBWords[] = {"红", "绿", "蓝"};

void addCurves(Builder& b) {
    static const char* const yTitles[] = {"主曲线 阴影", "主曲线 暗部", "主曲线 亮部", "主曲线 高光", "红曲线 阴影",
                                          "红曲线 高光", "绿曲线 阴影", "绿曲线 高光", "蓝曲线 阴影", "蓝曲线 高光"};
    static const char* const bandWords[] = {"主", "红", "绿", "蓝"};
    std::vector<std::string> rows;
    for (int i = 0; i < 10; ++i) rows.push_back(b.row(QXFormat("curveY%d", i), yTitles[i], 184 + 4 * i, -100, 100, 0).key);
    for (int j = 0; j < 4; ++j)
        rows.push_back(b.row(QXFormat("masterX%d", j), QXFormat("主曲线 点%d X", j + 1), 224 + 4 * j, -1, 1, -1).key);
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 2; ++k)
            rows.push_back(b.row(QXFormat("channel%dX%d", c, k), QXFormat("%s曲线 点%d X", kRGBWords[c], k + 1),
                                 240 + 8 * c + 4 * k, -1, 1, -1)
                               .key);
    for (int band = 0; band < 4; ++band)
        for (int j = 0; j < 4; ++j) {
            rows.push_back(b.row(QXFormat("curve%dExtra%d", band, j), QXFormat("%s 扩展点%d 偏移", bandWords[band], j + 1),
                                 816 + 32 * band + 4 * j, -100, 100, 0)
                               .key);
            rows.push_back(b.row(QXFormat("curve%dExtraX%d", band, j), QXFormat("%s 扩展点%d X", bandWords[band], j + 1),
                                 832 + 32 * band + 4 * j, -1, 1, -1)
                               .key);
        }
    b.section("curve", "曲线", 176, std::move(rows));
}

// Component words shared by the HSL mixer and the colour grading rows.
const char* const kHSLWords[] = {"色相", "饱和度", "明亮度"};

void addHSL(Builder& b) {
    static const char* const bands[] = {"红", "橙", "黄", "绿", "青", "蓝", "紫", "洋红"};
    static const char* const sampleWords[] = {"R", "G", "B"};
    static const double sampleDefaults[] = {1, 0.1, 0.58};
    std::vector<std::string> rows;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 8; ++j)
            rows.push_back(
                b.row(QXFormat("hsl%d_%d", i, j), QXFormat("%s %s", bands[j], kHSLWords[i]), 272 + 32 * i + 4 * j, -100, 100, 0)
                    .key);
    for (int n = 0; n < 3; ++n) {
        rows.push_back(b.row(QXFormat("sample%d", n), QXFormat("自定义色 %s", sampleWords[n]), 368 + 4 * n, 0, 1,
                             sampleDefaults[n])
                           .key);
        rows.push_back(b.row(QXFormat("custom%d", n), QXFormat("自定义 %s", kHSLWords[n]), 384 + 4 * n, -100, 100, 0).key);
        rows.push_back(b.row(QXFormat("range%d", n), QXFormat("自定义 %s范围", kHSLWords[n]), 560 + 4 * n, 5,
                             n == 0 ? 180 : 100, n == 0 ? 30 : 40)
                           .key);
    }
    rows.push_back(b.boolRow("hslVisualize", "显示自定义色选区", 576, 0).key);
    b.section("hsl", "HSL 混色", 180, std::move(rows));
}

void addGrading(Builder& b) {
    static const char* const regions[] = {"阴影", "中间调", "高光", "全局"};
    // Offsets of (hue, saturation, lightness) per region; the record groups the
    // lanes by what the kernel reads together, not by region.
    static const int offsets[4][3] = {{424, 428, 452}, {416, 420, 448}, {432, 436, 456}, {592, 596, 600}};
    static const double maxima[] = {360, 100, 100};
    static const double minima[] = {0, 0, -100};
    std::vector<std::string> rows;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            rows.push_back(b.row(QXFormat("grade%d_%d", r, c), QXFormat("%s %s", regions[r], kHSLWords[c]), offsets[r][c],
                                 minima[c], maxima[c], 0)
                               .key);
    rows.push_back(b.row("gradingBlending", "混合", 404, 0, 100, 50).key);
    rows.push_back(b.row("gradingBalance", "平衡", 408, -100, 100, 0).key);
    b.section("grading", "颜色分级", 400, std::move(rows));
}

void addPrimaries(Builder& b) {
    static const char* const components[] = {"色相", "饱和度"};
    std::vector<std::string> rows;
    for (int e = 0; e < 3; ++e)
        for (int k = 0; k < 2; ++k)
            rows.push_back(b.row(QXFormat("primary%d_%d", e, k), QXFormat("%s原色 %s", kRGBWords[e], components[k]),
                                 484 + 8 * e + 4 * k, -100, 100, 0)
                               .key);
    b.section("primaries", "三原色", 480, std::move(rows));
}

void addLevels(Builder& b) {
    static const char* const channels[] = {"RGB", "红", "绿", "蓝"};
    static const char* const items[] = {"输入黑", "伽马", "输入白", "输出黑", "输出白"};
    std::vector<std::string> rows;
    for (int c = 0; c < 4; ++c)
        for (int j = 0; j < 5; ++j) {
            const bool gamma = (j == 1);
            const double def = gamma ? 1 : (j == 2 || j == 4) ? 255 : 0;
            rows.push_back(b.row(QXFormat("level%d_%d", c, j), QXFormat("%s %s", channels[c], items[j]), 624 + 4 * c + 16 * j,
                                 gamma ? 0.1 : 0, gamma ? 10 : 255, def)
                               .key);
        }
    b.section("levels", "色阶", 608, std::move(rows));
}

void addBlackWhite(Builder& b) {
    static const char* const words[] = {"红", "黄", "绿", "青", "蓝", "洋红"};
    static const double defaults[] = {40, 60, 40, 60, 20, 80};
    std::vector<std::string> rows;
    for (int j = 0; j < 6; ++j)
        rows.push_back(b.row(QXFormat("bw%d", j), QXFormat("黑白 %s", words[j]), 720 + 4 * j, 0, 200, defaults[j]).key);
    rows.push_back(b.row("bwHue", "着色色相", 744, 0, 360, 0).key);
    rows.push_back(b.row("bwSat", "着色饱和度", 748, 0, 100, 0).key);
    const std::string mix = b.row("blackWhiteMix", "黑白混合", 1080, 0, 1, 0).key;
    rows.insert(rows.begin(), mix);
    b.section("blackwhite", "黑白混色", 704, std::move(rows));
}

void addColorBalance(Builder& b) {
    static const char* const regions[] = {"阴影", "中间调", "高光"};
    static const char* const axes[] = {"青 ↔ 红", "洋红 ↔ 绿", "黄 ↔ 蓝"};
    std::vector<std::string> rows;
    rows.push_back(b.boolRow("preserveLuma", "保持明度", 756, 1).key);
    for (int r = 0; r < 3; ++r)
        for (int a = 0; a < 3; ++a)
            rows.push_back(
                b.row(QXFormat("balance%d_%d", r, a), QXFormat("%s %s", regions[r], axes[a]), 768 + 16 * r + 4 * a, -100, 100, 0)
                    .key);
    b.section("balance", "色彩平衡", 752, std::move(rows));
}

void addMixer(Builder& b) {
    std::vector<std::string> rows;
    for (int o = 0; o < 3; ++o)
        for (int i = 0; i < 3; ++i) {
            QXDescriptor& d = b.row(QXFormat("mixer%d%d", o, i), QXFormat("%s输出 ← %s输入", kRGBWords[o], kRGBWords[i]),
                                    1104 + 16 * o + 4 * i, -2, 2, o == i ? 1 : 0);
            d.mixerTab = o;
            rows.push_back(d.key);
        }
    rows.push_back(b.boolRow("mixerPreserveLuma", "保持亮度", 1156, 0).key);
    rows.push_back(b.boolRow("mixerPreserveSaturation", "保持饱和度", 1160, 0).key);
    rows.push_back(b.row("mixerMix", "通道混合强度", 1164, 0, 1, 1).key);
    b.section("mixer", "通道混合器", 1152, std::move(rows));
}

void addFilm(Builder& b) {
    std::vector<std::string> rows;
    auto page = [&](QXDescriptor& d, int tab) {
        d.filmTab = tab;
        rows.push_back(d.key);
    };
    page(b.row("filmMix", "胶片混合强度", 1172, 0, 1, 1), -1);
    page(b.boolRow("filmSubtractive", "启用减色", 1176, 0), 0);
    page(b.row("filmGammaAll", "整体减色", 1180, 0.25, 4, 1), 0);
    page(b.row("filmGammaCyan", "青色减色", 1184, 0.25, 4, 1), 0);
    page(b.row("filmGammaMagenta", "洋红减色", 1188, 0.25, 4, 1), 0);
    page(b.row("filmGammaYellow", "黄色减色", 1192, 0.25, 4, 1), 0);
    page(b.row("filmDensity", "密度", 1196, -1, 1, 0), 0);
    page(b.popupRow("filmDensityMode", "密度模式", 1200, 1, 2, 2, {"模式 1 · 最大值", "模式 2 · 平均值"}, {2, 1}), 0);
    b.row("filmValueMode", "胶片亮度模型", 1204, 1, 6, 6);
    page(b.boolRow("filmHalation", "启用晕光", 1208, 0), 1);
    page(b.row("filmScatter", "散射半径", 1212, 0, 100, 5), 1);
    page(b.row("filmTransmission", "染料透射", 1216, 0, 100, 0), 1);
    page(b.row("filmBoost", "晕光增强", 1220, 0, 5, 1), 1);
    page(b.boolRow("filmBloom", "启用辉光", 1224, 0), 2);
    page(b.row("filmSensitivity", "辉光灵敏度", 1228, 0, 100, 50), 2);
    page(b.row("filmDiffusion", "辉光扩散", 1232, 0, 100, 30), 2);
    page(b.row("filmIntensity", "辉光强度", 1236, 0, 100, 50), 2);
    page(b.boolRow("filmGrain", "启用颗粒", 1240, 0), 3);
    page(b.row("filmGrainAmount", "颗粒数量", 1244, 0, 1, 0), 3);
    page(b.row("filmGrainSize", "颗粒大小", 1248, 1, 20, 1), 3);
    page(b.row("filmGrainResponse", "胶片响应", 1252, -1, 1, 0), 3);
    page(b.row("filmGrainColor", "颜色变化", 1256, 0, 1, 0), 3);
    page(b.popupRow("filmGrainHold", "颗粒帧保持", 1260, 1, 5, 1,
                    {"每帧更新", "保持 2 帧", "保持 3 帧", "保持 4 帧", "保持 5 帧"}, {1, 2, 3, 4, 5}),
         3);
    page(b.row("filmGrainSeed", "颗粒种子", 1264, 0, 65535, 0), 3);
    page(b.boolRow("filmVignette", "启用暗角", 1268, 0), 4);
    page(b.row("filmVignetteIntensity", "暗角强度", 1272, -2, 2, 1), 4);
    page(b.row("filmVignetteRadius", "暗角半径", 1276, 0, 100, 50), 4);
    page(b.row("filmVignetteFalloff", "暗角过渡", 1280, 0, 1, 0.5), 4);
    QXDescriptor& print = b.popupRow("filmPrintLook", "印片外观", 1296, 0, 8, 0, kPrintLooks, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    print.notAnimatable = true;
    page(print, 5);
    page(b.row("filmPrintStrength", "印片强度", 1300, 0, 1, 1), 5);
    b.section("film", "胶片模拟", 1168, std::move(rows));
}

Catalogue buildCatalogue() {
    Builder b;
    QXDescriptor& inputProfile = b.row("inputProfile", "相机输入", 52, 0, 17, 0, QXParameterKind::Popup);
    inputProfile.options = kCameraInputProfiles;
    b.row("preLUTStrength", "旧版输入强度", 56, 0, 1, 1);
    b.row("cmConfigured", "CST 配置版本", 944, -1, 1, 0, QXParameterKind::Bool);

    addColorManagement(b);
    addBaseRows(b);
    b.append(copyAutoGradeDescriptor());

    b.boolRow("primaryMasterEnabled", "一级调色总开关", 1084, 1);
    b.row("spiderMix", "蜘蛛盘混合", 1092, 0, 1, 1);
    b.section("spider", "蜘蛛盘校色仪", 1088, {"spiderMix"});

    b.section("base", "基础调色", 136,
              {"exposure", "contrast", "highlights", "shadows", "whites", "blacks", "texture", "clarity", "dehaze",
               "copyAutoGrade"});
    b.section("color", "白平衡与颜色", 140, {"temperature", "tint", "vibrance", "saturation"});

    b.row("skinStrength", "保护程度", 468, 0, 100, 60);
    b.row("skinHue", "肤色色相", 472, 0, 60, 28);
    b.boolRow("skinFaceOnly", "仅保护人脸肤色", 1332, 1);
    b.boolRow("skinVisualize", "显示肤色保护区域", 1336, 0);
    b.section("skin", "肤色保护", 464, {"skinStrength", "skinHue", "skinFaceOnly", "skinVisualize"});

    addLooks(b);
    addCurves(b);
    addHSL(b);
    addGrading(b);
    addPrimaries(b);
    addLevels(b);
    addBlackWhite(b);
    addColorBalance(b);
    addMixer(b);
    addFilm(b);

    b.row("lensStrength", "畸变校正", 1316, -100, 100, 0);
    b.row("lensScale", "画面缩放", 1320, 1, 2, 1);
    b.row("lensCenterX", "光学中心 X", 1324, 0, 1, 0.5);
    b.row("lensCenterY", "光学中心 Y", 1328, 0, 1, 0.5);
    b.section("lens", "镜头畸变修复", 1312, {"lensStrength", "lensScale", "lensCenterX", "lensCenterY"});

    return b.finish();
}

const Catalogue& catalogue() {
    static const Catalogue instance = buildCatalogue();  // once per process, thread-safe
    return instance;
}

}  // namespace

std::string_view QXParameterKindName(QXParameterKind kind) {
    switch (kind) {
    case QXParameterKind::Float: return "float";
    case QXParameterKind::Bool: return "bool";
    case QXParameterKind::Popup: return "popup";
    }
    return "float";
}

std::span<const QXDescriptor> QXDescriptors() { return catalogue().descriptors; }
std::span<const QXSection> QXSections() { return catalogue().sections; }

const QXDescriptor* QXDescriptorForKey(std::string_view key) {
    const Catalogue& c = catalogue();
    const auto it = c.byKey.find(key);
    return it == c.byKey.end() ? nullptr : &c.descriptors[it->second];
}

const QXDescriptor* QXDescriptorForPID(std::uint32_t pid) {
    const Catalogue& c = catalogue();
    const auto it = c.byPID.find(pid);
    return it == c.byPID.end() ? nullptr : &c.descriptors[it->second];
}

double QXAdmittedValue(const QXDescriptor& d, double value) {
    if (!d.values.empty() && std::find(d.values.begin(), d.values.end(), std::round(value)) == d.values.end())
        value = d.defaultValue;
    if (!std::isnan(d.min) && value < d.min) value = d.min;
    if (!std::isnan(d.max) && value > d.max) value = d.max;
    return value;
}

double QXWholePosition(const QXDescriptor& d, double value) {
    if (d.kind == QXParameterKind::Float) return value;
    return std::round(value) + 0.0;
}

const QXSection* QXSectionForKey(std::string_view key) {
    const Catalogue& c = catalogue();
    const auto it = c.sectionByKey.find(key);
    return it == c.sectionByKey.end() ? nullptr : &c.sections[it->second];
}

std::span<const QXCMOption> QXCMSceneSpaces() { return kSceneSpaces; }
std::span<const QXCMOption> QXCMDisplaySpaces() { return kDisplaySpaces; }
std::span<const QXCMOption> QXCMGamuts() { return kGamuts; }
