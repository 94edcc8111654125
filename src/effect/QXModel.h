// SPDX-License-Identifier: Apache-2.0
// The parameter catalogue: one descriptor per grading parameter (its key, Chinese
// title, host parameter id, slot offset in QXUniforms, range, default, slider step,
// kind and popup options) and one section per inspector card. Parameter creation,
// reading and writing, presets, the inspector, the viewer panel and the renderer
// all look parameters up here by key. Descriptor order is meaningful: it is the
// order in which host parameters are created and values are applied.
//
// The catalogue is built once per process, by the first call of any accessor, and
// is shared read-only by every thread afterwards; pointers to descriptors and
// sections stay valid for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class QXParameterKind : std::uint8_t { Float, Bool, Popup };

// "float", "bool" or "popup", as presets and the inspector name the kinds.
std::string_view QXParameterKindName(QXParameterKind kind);

struct QXDescriptor {
    std::string key;
    std::string title;
    std::uint32_t pid = 0;
    // Byte offset of the 32-bit float slot in QXUniforms; -1 without a slot.
    std::int32_t offset = -1;
    double min = 0;
    double max = 0;
    double defaultValue = 0;
    // Slider delta: 1 when max - min is above 10, otherwise 0.01.
    double step = 0.01;
    QXParameterKind kind = QXParameterKind::Float;
    // Popup labels, and the allowed values parallel to them. Without `values` a
    // popup's value is the option's index.
    std::vector<std::string> options;
    std::vector<double> values;
    bool notAnimatable = false;
    // Default given to the host in place of `defaultValue` when creating it.
    std::optional<double> hostDefault;
    // Page of a colour-management row: 0 input, 1 primary, 2 output.
    std::optional<int> cmTab;
    // Page of a channel-mixer row: the output channel 0 red, 1 green, 2 blue.
    std::optional<int> mixerTab;
    // Page of a film row: -1 every page, 0 subtractive, 1 halation, 2 bloom,
    // 3 grain, 4 vignette, 5 print.
    std::optional<int> filmTab;
    // Pid of the row's own on/off switch (the thirteen base value rows only).
    std::optional<std::uint32_t> enabled;

    bool hasSlot() const { return offset >= 0; }
};

struct QXSection {
    std::string key;
    std::string title;
    std::uint32_t enabled = 0;  // pid of the section's on/off switch
    double defaultEnabled = 1;
    std::vector<const QXDescriptor*> rows;  // in display order
};

// An option of the colour-management popups: the identifier stored in the record
// and the project, and its label.
struct QXCMOption {
    int id;
    const char* name;
};

// Posted on the default notification centre, object = the effect's API manager and
// no user info, after the effect's values changed; every view of the effect refreshes
// from the host when it arrives.
inline constexpr const char* QXModelChanged = "QXModelChanged";

// Fixed parameter identifiers outside the catalogue's slider range.
inline constexpr std::uint32_t QXInspectorParameterID = 9000;
inline constexpr std::uint32_t QXAssetsParameterID = 9001;
inline constexpr std::uint32_t QXToolsParameterID = 9002;
inline constexpr std::uint32_t QXCanvasSessionParameterID = 9003;
inline constexpr std::uint32_t QXCopyAutoGradeParameterID = 8800;
// Host parameter id of a slot: byte offset / 4 + 2000.
inline constexpr std::uint32_t QXFirstUniformParameterID = 2000;

// The 285 descriptors in catalogue order (284 with a slot plus `copyAutoGrade`).
std::span<const QXDescriptor> QXDescriptors();
// The 18 sections in inspector order.
std::span<const QXSection> QXSections();

// Lookups; null when no descriptor or section has that key or pid.
const QXDescriptor* QXDescriptorForKey(std::string_view key);
const QXDescriptor* QXDescriptorForPID(std::uint32_t pid);
const QXSection* QXSectionForKey(std::string_view key);

// A value as the descriptor admits it, never refused: a value with allowed values
// whose nearest integer (halves away from zero) is not among them becomes the
// default, and the result is limited to min..max (a NaN bound limits nothing on its
// side). Reading the host's values and writing a tool layer's values share it.
double QXAdmittedValue(const QXDescriptor& descriptor, double value);

// The position a switch or a pop-up menu takes for a stored value: the nearest whole
// number, halves away from zero (0.5 is on, -0.5 is -1), never half a switch; zero
// without a sign. A float parameter's value is its own. A tool layer's values and a
// preset's are read so.
double QXWholePosition(const QXDescriptor& descriptor, double value);

// Option lists of the colour-management popups.
std::span<const QXCMOption> QXCMSceneSpaces();    // 31 entries
std::span<const QXCMOption> QXCMDisplaySpaces();  // 3 entries
std::span<const QXCMOption> QXCMGamuts();         // 29 entries
