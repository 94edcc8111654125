// SPDX-License-Identifier: Apache-2.0
// QXUniforms: the grade's value record. Every grading parameter of the catalogue
// owns one 32-bit float lane here, at the byte offset its descriptor gives. The
// record is packed into the plug-in state as 1344 bytes, passed by value to every
// render and export call and bound unchanged as a constant buffer of the shader
// functions, so its layout is a fixed binary contract: vectors of four floats are
// 16-byte aligned, vectors of two floats 8-byte aligned (as Metal lays them out),
// every byte skipped by that alignment is an explicit, zeroed padding member, and
// every field offset is pinned by a static_assert below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct alignas(16) QXFloat4 {
    float x, y, z, w;
};
struct alignas(8) QXFloat2 {
    float x, y;
};
static_assert(sizeof(QXFloat4) == 16 && alignof(QXFloat4) == 16);
static_assert(sizeof(QXFloat2) == 8 && alignof(QXFloat2) == 8);

// Colour-management rows of the primary colour-space transform (35 floats).
// `configured` is -1 in projects that predate colour-management configuration.
struct QXCMSettings {
    float configured;
    float inputTransfer;
    float inputGamut;
    float workingTransfer;
    float workingGamut;
    float inputEnabled;
    float basisEnabled;
    float outputEnabled;
    float outputTransfer;
    float outputGamut;
    float toneMapping;
    float exposure;
    float balanceAngle;
    float balanceStrength;
    float saturation;
    float contrast;
    float pivot;
    float hiContrast;
    float hiPivot;
    float shadowContrast;
    float shadowPivot;
    float white;
    float shoulder;
    float highlights;
    float midtones;
    float shadows;
    float black;
    float toe;
    float chromaMix;
    float bypassExposure;
    float bypassBalance;
    float bypassContrast;
    float bypassTone;
    float mix;
    float blackWhiteMix;
};

// Film emulation rows (29 floats).
struct QXFilmSettings {
    float enabled;
    float mix;
    float subtractiveEnabled;
    float gammaAll;
    float gammaCyan;
    float gammaMagenta;
    float gammaYellow;
    float density;
    float densityMode;
    float valueMode;
    float halationEnabled;
    float scatter;
    float dyeTransmission;
    float boost;
    float bloomEnabled;
    float sensitivity;
    float diffusion;
    float intensity;
    float grainEnabled;
    float grainAmount;
    float grainSize;
    float grainResponse;
    float grainColor;
    float grainHold;
    float grainSeed;
    float vignetteEnabled;
    float vignetteIntensity;
    float vignetteRadius;
    float vignetteFalloff;
};

struct alignas(16) QXUniforms {
    float exposure;
    float contrast;
    float highlights;
    float shadows;
    float whites;
    float blacks;
    float temperature;
    float tint;
    float saturation;
    float vibrance;
    float texture;
    float clarity;
    float dehaze;
    float inputProfile;
    float preLUTStrength;
    float postLUTStrength;
    QXFloat4 extraPostLUTStrengths;  // look2Strength .. look5Strength
    float exposureEnabled;
    float contrastEnabled;
    float highlightsEnabled;
    float shadowsEnabled;
    float whitesEnabled;
    float blacksEnabled;
    float temperatureEnabled;
    float tintEnabled;
    float saturationEnabled;
    float vibranceEnabled;
    float textureEnabled;
    float clarityEnabled;
    float dehazeEnabled;
    float inputSectionEnabled;
    float baseSectionEnabled;
    float colorSectionEnabled;
    float lookSectionEnabled;
    std::uint8_t padding148[12];
    QXFloat4 extraLookSectionEnableds;  // look2Enabled .. look5Enabled
    float curveSectionEnabled;
    float hslSectionEnabled;
    float curveShadows;
    float curveDarks;
    float curveLights;
    float curveHighlights;
    float redCurveShadows;
    float redCurveHighlights;
    float greenCurveShadows;
    float greenCurveHighlights;
    float blueCurveShadows;
    float blueCurveHighlights;
    QXFloat4 curveX;
    QXFloat2 redCurveX;
    QXFloat2 greenCurveX;
    QXFloat2 blueCurveX;
    std::uint8_t padding264[8];
    QXFloat4 hslHueA;
    QXFloat4 hslHueB;
    QXFloat4 hslSatA;
    QXFloat4 hslSatB;
    QXFloat4 hslLumA;
    QXFloat4 hslLumB;
    QXFloat4 hslCustomSample;  // sample0..2; w stays 0
    QXFloat4 hslCustomAdjust;  // custom0..2; w stays 0
    float colorGradingSectionEnabled;
    float colorGradingBlending;
    float colorGradingBalance;
    std::uint8_t padding412[4];
    QXFloat4 colorGradingHueSatA;  // midtone hue, midtone sat, shadow hue, shadow sat
    QXFloat4 colorGradingHueSatB;  // highlight hue, highlight sat
    QXFloat4 colorGradingLuma;     // midtone, shadow, highlight lightness
    QXFloat4 skinProtection;       // skinEnabled, skinStrength, skinHue
    float primariesSectionEnabled;
    float redPrimaryHue;
    float redPrimarySaturation;
    float greenPrimaryHue;
    float greenPrimarySaturation;
    float bluePrimaryHue;
    float bluePrimarySaturation;
    std::uint8_t padding508[4];
    // The primaries matrix: each lane vector holds one column of the 3x3 matrix
    // that the renderer applies (w stays 0); the default is the identity.
    QXFloat4 primariesM0;
    QXFloat4 primariesM1;
    QXFloat4 primariesM2;
    QXFloat4 hslCustomRange;  // range0..2; w stays 0
    float hslCustomVisualize;
    std::uint8_t padding580[12];
    QXFloat4 colorGradingGlobal;  // global hue, saturation, lightness
    float levelsSectionEnabled;
    std::uint8_t padding612[12];
    QXFloat4 levelsInputBlack;  // lanes: RGB, red, green, blue
    QXFloat4 levelsGamma;
    QXFloat4 levelsInputWhite;
    QXFloat4 levelsOutputBlack;
    QXFloat4 levelsOutputWhite;
    float blackWhiteSectionEnabled;
    std::uint8_t padding708[12];
    QXFloat4 blackWhiteMixA;  // red, yellow, green, cyan
    QXFloat2 blackWhiteMixB;  // blue, magenta
    QXFloat2 blackWhiteTint;  // hue, saturation
    float colorBalanceSectionEnabled;
    float colorBalancePreserveLuminosity;
    std::uint8_t padding760[8];
    QXFloat4 colorBalanceShadows;  // cyan-red, magenta-green, yellow-blue
    QXFloat4 colorBalanceMidtones;
    QXFloat4 colorBalanceHighlights;
    QXFloat4 curveExtra;
    QXFloat4 curveExtraX;
    QXFloat4 redCurveExtra;
    QXFloat4 redCurveExtraX;
    QXFloat4 greenCurveExtra;
    QXFloat4 greenCurveExtraX;
    QXFloat4 blueCurveExtra;
    QXFloat4 blueCurveExtraX;
    QXCMSettings cm;
    float primarySectionEnabled;
    float spiderSectionEnabled;
    float spiderMix;
    float legacyPadding;  // always 0
    std::uint8_t padding1100[4];
    QXFloat4 mixerRed;  // red output from red, green, blue input
    QXFloat4 mixerGreen;
    QXFloat4 mixerBlue;
    float mixerSectionEnabled;
    float mixerPreserveLuma;
    float mixerPreserveSaturation;
    float mixerMix;
    QXFilmSettings film;
    std::uint32_t filmFrameKey;  // film grain key of the frame
    std::uint8_t padding1288[8];
    QXFloat4 filmPrint;  // print look, print strength
    float lensSectionEnabled;
    float lensStrength;
    float lensScale;
    float lensCenterX;
    float lensCenterY;
    float skinFaceOnly;
    float skinVisualize;
    float extensionReserved;  // always 0
};

inline constexpr std::size_t kQXUniformsSize = 1344;

static_assert(std::is_standard_layout_v<QXUniforms>);
static_assert(std::is_trivially_copyable_v<QXUniforms>);
static_assert(sizeof(QXUniforms) == kQXUniformsSize);
static_assert(alignof(QXUniforms) == 16);
static_assert(sizeof(QXCMSettings) == 140);
static_assert(sizeof(QXFilmSettings) == 116);

#define QX_UNIFORM_AT(field, offset) static_assert(offsetof(QXUniforms, field) == (offset), #field)
QX_UNIFORM_AT(exposure, 0);
QX_UNIFORM_AT(contrast, 4);
QX_UNIFORM_AT(highlights, 8);
QX_UNIFORM_AT(shadows, 12);
QX_UNIFORM_AT(whites, 16);
QX_UNIFORM_AT(blacks, 20);
QX_UNIFORM_AT(temperature, 24);
QX_UNIFORM_AT(tint, 28);
QX_UNIFORM_AT(saturation, 32);
QX_UNIFORM_AT(vibrance, 36);
QX_UNIFORM_AT(texture, 40);
QX_UNIFORM_AT(clarity, 44);
QX_UNIFORM_AT(dehaze, 48);
QX_UNIFORM_AT(inputProfile, 52);
QX_UNIFORM_AT(preLUTStrength, 56);
QX_UNIFORM_AT(postLUTStrength, 60);
QX_UNIFORM_AT(extraPostLUTStrengths, 64);
QX_UNIFORM_AT(exposureEnabled, 80);
QX_UNIFORM_AT(contrastEnabled, 84);
QX_UNIFORM_AT(highlightsEnabled, 88);
QX_UNIFORM_AT(shadowsEnabled, 92);
QX_UNIFORM_AT(whitesEnabled, 96);
QX_UNIFORM_AT(blacksEnabled, 100);
QX_UNIFORM_AT(temperatureEnabled, 104);
QX_UNIFORM_AT(tintEnabled, 108);
QX_UNIFORM_AT(saturationEnabled, 112);
QX_UNIFORM_AT(vibranceEnabled, 116);
QX_UNIFORM_AT(textureEnabled, 120);
QX_UNIFORM_AT(clarityEnabled, 124);
QX_UNIFORM_AT(dehazeEnabled, 128);
QX_UNIFORM_AT(inputSectionEnabled, 132);
QX_UNIFORM_AT(baseSectionEnabled, 136);
QX_UNIFORM_AT(colorSectionEnabled, 140);
QX_UNIFORM_AT(lookSectionEnabled, 144);
QX_UNIFORM_AT(padding148, 148);
QX_UNIFORM_AT(extraLookSectionEnableds, 160);
QX_UNIFORM_AT(curveSectionEnabled, 176);
QX_UNIFORM_AT(hslSectionEnabled, 180);
QX_UNIFORM_AT(curveShadows, 184);
QX_UNIFORM_AT(curveDarks, 188);
QX_UNIFORM_AT(curveLights, 192);
QX_UNIFORM_AT(curveHighlights, 196);
QX_UNIFORM_AT(redCurveShadows, 200);
QX_UNIFORM_AT(redCurveHighlights, 204);
QX_UNIFORM_AT(greenCurveShadows, 208);
QX_UNIFORM_AT(greenCurveHighlights, 212);
QX_UNIFORM_AT(blueCurveShadows, 216);
QX_UNIFORM_AT(blueCurveHighlights, 220);
QX_UNIFORM_AT(curveX, 224);
QX_UNIFORM_AT(redCurveX, 240);
QX_UNIFORM_AT(greenCurveX, 248);
QX_UNIFORM_AT(blueCurveX, 256);
QX_UNIFORM_AT(padding264, 264);
QX_UNIFORM_AT(hslHueA, 272);
QX_UNIFORM_AT(hslHueB, 288);
QX_UNIFORM_AT(hslSatA, 304);
QX_UNIFORM_AT(hslSatB, 320);
QX_UNIFORM_AT(hslLumA, 336);
QX_UNIFORM_AT(hslLumB, 352);
QX_UNIFORM_AT(hslCustomSample, 368);
QX_UNIFORM_AT(hslCustomAdjust, 384);
QX_UNIFORM_AT(colorGradingSectionEnabled, 400);
QX_UNIFORM_AT(colorGradingBlending, 404);
QX_UNIFORM_AT(colorGradingBalance, 408);
QX_UNIFORM_AT(padding412, 412);
QX_UNIFORM_AT(colorGradingHueSatA, 416);
QX_UNIFORM_AT(colorGradingHueSatB, 432);
QX_UNIFORM_AT(colorGradingLuma, 448);
QX_UNIFORM_AT(skinProtection, 464);
QX_UNIFORM_AT(primariesSectionEnabled, 480);
QX_UNIFORM_AT(redPrimaryHue, 484);
QX_UNIFORM_AT(redPrimarySaturation, 488);
QX_UNIFORM_AT(greenPrimaryHue, 492);
QX_UNIFORM_AT(greenPrimarySaturation, 496);
QX_UNIFORM_AT(bluePrimaryHue, 500);
QX_UNIFORM_AT(bluePrimarySaturation, 504);
QX_UNIFORM_AT(padding508, 508);
QX_UNIFORM_AT(primariesM0, 512);
QX_UNIFORM_AT(primariesM1, 528);
QX_UNIFORM_AT(primariesM2, 544);
QX_UNIFORM_AT(hslCustomRange, 560);
QX_UNIFORM_AT(hslCustomVisualize, 576);
QX_UNIFORM_AT(padding580, 580);
QX_UNIFORM_AT(colorGradingGlobal, 592);
QX_UNIFORM_AT(levelsSectionEnabled, 608);
QX_UNIFORM_AT(padding612, 612);
QX_UNIFORM_AT(levelsInputBlack, 624);
QX_UNIFORM_AT(levelsGamma, 640);
QX_UNIFORM_AT(levelsInputWhite, 656);
QX_UNIFORM_AT(levelsOutputBlack, 672);
QX_UNIFORM_AT(levelsOutputWhite, 688);
QX_UNIFORM_AT(blackWhiteSectionEnabled, 704);
QX_UNIFORM_AT(padding708, 708);
QX_UNIFORM_AT(blackWhiteMixA, 720);
QX_UNIFORM_AT(blackWhiteMixB, 736);
QX_UNIFORM_AT(blackWhiteTint, 744);
QX_UNIFORM_AT(colorBalanceSectionEnabled, 752);
QX_UNIFORM_AT(colorBalancePreserveLuminosity, 756);
QX_UNIFORM_AT(padding760, 760);
QX_UNIFORM_AT(colorBalanceShadows, 768);
QX_UNIFORM_AT(colorBalanceMidtones, 784);
QX_UNIFORM_AT(colorBalanceHighlights, 800);
QX_UNIFORM_AT(curveExtra, 816);
QX_UNIFORM_AT(curveExtraX, 832);
QX_UNIFORM_AT(redCurveExtra, 848);
QX_UNIFORM_AT(redCurveExtraX, 864);
QX_UNIFORM_AT(greenCurveExtra, 880);
QX_UNIFORM_AT(greenCurveExtraX, 896);
QX_UNIFORM_AT(blueCurveExtra, 912);
QX_UNIFORM_AT(blueCurveExtraX, 928);
QX_UNIFORM_AT(cm, 944);
QX_UNIFORM_AT(primarySectionEnabled, 1084);
QX_UNIFORM_AT(spiderSectionEnabled, 1088);
QX_UNIFORM_AT(spiderMix, 1092);
QX_UNIFORM_AT(legacyPadding, 1096);
QX_UNIFORM_AT(padding1100, 1100);
QX_UNIFORM_AT(mixerRed, 1104);
QX_UNIFORM_AT(mixerGreen, 1120);
QX_UNIFORM_AT(mixerBlue, 1136);
QX_UNIFORM_AT(mixerSectionEnabled, 1152);
QX_UNIFORM_AT(mixerPreserveLuma, 1156);
QX_UNIFORM_AT(mixerPreserveSaturation, 1160);
QX_UNIFORM_AT(mixerMix, 1164);
QX_UNIFORM_AT(film, 1168);
QX_UNIFORM_AT(filmFrameKey, 1284);
QX_UNIFORM_AT(padding1288, 1288);
QX_UNIFORM_AT(filmPrint, 1296);
QX_UNIFORM_AT(lensSectionEnabled, 1312);
QX_UNIFORM_AT(lensStrength, 1316);
QX_UNIFORM_AT(lensScale, 1320);
QX_UNIFORM_AT(lensCenterX, 1324);
QX_UNIFORM_AT(lensCenterY, 1328);
QX_UNIFORM_AT(skinFaceOnly, 1332);
QX_UNIFORM_AT(skinVisualize, 1336);
QX_UNIFORM_AT(extensionReserved, 1340);
#undef QX_UNIFORM_AT

#define QX_CM_AT(field, offset) static_assert(offsetof(QXCMSettings, field) == (offset), #field)
QX_CM_AT(configured, 0);
QX_CM_AT(inputTransfer, 4);
QX_CM_AT(inputGamut, 8);
QX_CM_AT(workingTransfer, 12);
QX_CM_AT(workingGamut, 16);
QX_CM_AT(inputEnabled, 20);
QX_CM_AT(basisEnabled, 24);
QX_CM_AT(outputEnabled, 28);
QX_CM_AT(outputTransfer, 32);
QX_CM_AT(outputGamut, 36);
QX_CM_AT(toneMapping, 40);
QX_CM_AT(exposure, 44);
QX_CM_AT(balanceAngle, 48);
QX_CM_AT(balanceStrength, 52);
QX_CM_AT(saturation, 56);
QX_CM_AT(contrast, 60);
QX_CM_AT(pivot, 64);
QX_CM_AT(hiContrast, 68);
QX_CM_AT(hiPivot, 72);
QX_CM_AT(shadowContrast, 76);
QX_CM_AT(shadowPivot, 80);
QX_CM_AT(white, 84);
QX_CM_AT(shoulder, 88);
QX_CM_AT(highlights, 92);
QX_CM_AT(midtones, 96);
QX_CM_AT(shadows, 100);
QX_CM_AT(black, 104);
QX_CM_AT(toe, 108);
QX_CM_AT(chromaMix, 112);
QX_CM_AT(bypassExposure, 116);
QX_CM_AT(bypassBalance, 120);
QX_CM_AT(bypassContrast, 124);
QX_CM_AT(bypassTone, 128);
QX_CM_AT(mix, 132);
QX_CM_AT(blackWhiteMix, 136);
#undef QX_CM_AT

#define QX_FILM_AT(field, offset) static_assert(offsetof(QXFilmSettings, field) == (offset), #field)
QX_FILM_AT(enabled, 0);
QX_FILM_AT(mix, 4);
QX_FILM_AT(subtractiveEnabled, 8);
QX_FILM_AT(gammaAll, 12);
QX_FILM_AT(gammaCyan, 16);
QX_FILM_AT(gammaMagenta, 20);
QX_FILM_AT(gammaYellow, 24);
QX_FILM_AT(density, 28);
QX_FILM_AT(densityMode, 32);
QX_FILM_AT(valueMode, 36);
QX_FILM_AT(halationEnabled, 40);
QX_FILM_AT(scatter, 44);
QX_FILM_AT(dyeTransmission, 48);
QX_FILM_AT(boost, 52);
QX_FILM_AT(bloomEnabled, 56);
QX_FILM_AT(sensitivity, 60);
QX_FILM_AT(diffusion, 64);
QX_FILM_AT(intensity, 68);
QX_FILM_AT(grainEnabled, 72);
QX_FILM_AT(grainAmount, 76);
QX_FILM_AT(grainSize, 80);
QX_FILM_AT(grainResponse, 84);
QX_FILM_AT(grainColor, 88);
QX_FILM_AT(grainHold, 92);
QX_FILM_AT(grainSeed, 96);
QX_FILM_AT(vignetteEnabled, 100);
QX_FILM_AT(vignetteIntensity, 104);
QX_FILM_AT(vignetteRadius, 108);
QX_FILM_AT(vignetteFalloff, 112);
#undef QX_FILM_AT

// Fills `record` with the defaults: every byte zero (padding included), then each
// catalogue parameter with a slot writes its default as a single-precision float at
// its offset, then the primaries matrix is set to the identity.
void QXDefaultUniforms(QXUniforms* record);

// The float lane at a byte offset of the record (offset a multiple of 4 below
// 1344, and not the integer `filmFrameKey`); used by code that fills the record
// from the catalogue by offset.
float QXUniformFloat(const QXUniforms& record, std::size_t offset);
void QXSetUniformFloat(QXUniforms* record, std::size_t offset, float value);

// A record that came from outside (the plug-in state the host hands back with a
// frame) made fit for the stages, which trust their lanes: every catalogue lane is
// admitted as reading the host's values admits it (a value that is not finite takes
// the descriptor's default, then QXAdmittedValue limits it to its range), every byte
// the catalogue does not own (padding, reserved lanes, the primaries matrix the
// render derives) is reset to the default record's, and the film grain key, an
// integer any value of which is valid, is kept. A record read from the host comes
// through unchanged.
void QXAdmitUniforms(QXUniforms* record);
