// SPDX-License-Identifier: Apache-2.0
// Presets: the whole grade of one effect instance at the host's current time (every
// catalogue parameter, the LUT paths, the colour-management state, the spider mesh
// and the tool document) as one JSON file, and the way back into any instance.
//
// Reading is split from applying so that nothing is ever half-applied: QXReadPreset
// checks the whole file and builds everything the write needs; only a preset that
// passed every check reaches QXApplyPreset, which writes it inside one host action.
// The file is outside input: size, kinds, counts, ranges and paths are all checked,
// and each refusal names the part of the file that failed.
//
// JSON form (version 7 written; 1 to 7 read):
//   "format"          "com.quilo.color.preset"
//   "version"         7
//   "values"          parameter key -> number (catalogue order on write)
//   "paths"           asset key ("input", "look0".."look4") -> absolute .cube path
//   "colorManagement" the asset state's colour-management dictionary, {} for none (v7)
//   "spider"          {"hues", "saturation" (rings + 1), "x", "y", "pins", "linked"} (v3)
//   "tools"           Base64 of the tool document as a binary property list (v4)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxAPIManager.h"

namespace qx {

inline constexpr const char* QXPresetFormat = "com.quilo.color.preset";
inline constexpr int QXPresetVersion = 7;
// Larger files are refused before they are parsed.
inline constexpr std::size_t QXPresetMaxFileSize = 33554432;
// Catalogue parameters from this uniform offset on (channel mixer, film, lens and
// face-only skin rows) came after the first presets: a preset without them resets
// them to their defaults rather than keeping the instance's values.
inline constexpr std::int32_t QXPresetResetOffset = 1104;

inline constexpr const char* QXPresetDefaultName = "Quilo调色预设.json";

// The refusal messages; each leaves the grade unchanged.
inline constexpr const char* QXPresetTooLargeMessage = "预设文件过大";
inline constexpr const char* QXPresetInvalidMessage = "这不是有效的Quilo调色预设。";
inline constexpr const char* QXPresetColorManagementMessage = "预设色彩管理设置无效，当前调色未修改。";
inline constexpr const char* QXPresetSpiderMessage = "预设包含无效蜘蛛盘，当前调色未修改。";
inline constexpr const char* QXPresetToolsMessage = "预设包含无效工具或蒙版，当前调色未修改。";
inline constexpr const char* QXPresetValuesMessage = "预设包含无效参数，尚未修改当前调色。";
inline constexpr const char* QXPresetPathsMessage = "预设包含无效 LUT 路径，尚未修改当前调色。";
// Followed by the missing files' names, one a line.
inline constexpr const char* QXPresetMissingLUTsMessage = "调色参数已恢复，以下 LUT 文件需要重新选择：\n";

// Error domain and code of every preset refusal; the description is the message.
inline constexpr const char* QXPresetErrorDomain = "com.quilo.color";
inline constexpr std::int64_t QXPresetErrorCode = 1;

// The preset dictionary of the effect at the host's current time, read inside one
// host action; nil without the host's custom-parameter action interface. Values the
// host does not return keep the descriptor's default, non-finite ones are left out,
// and `cmConfigured` and `blackWhiteMix` come from the uniform record (as the
// renderer sees them). A tool document that cannot be serialised gives "tools" = "".
ns::Value QXPresetSnapshot(fx::APIManager* manager);

// The snapshot as the file holds it: pretty-printed UTF-8 JSON.
std::optional<std::string> QXPresetJSON(const ns::Value& snapshot, qx::Error* error);

// Writes the snapshot to `path` atomically: on any failure the file that was there
// stays as it was.
bool QXWritePreset(const std::string& path, const ns::Value& snapshot, qx::Error* error);

// A preset that passed every check, ready to be written.
struct QXPresetContents {
    int version = 0;
    // Parameter key -> number for the descriptors the file names (others dropped);
    // a switch or pop-up at the whole position its value rounds to.
    ns::Value values;
    // The asset paths whose files are readable.
    ns::Value paths;
    // Nil for none.
    ns::Value colorManagement;
    // The 4988-byte mesh blob; nil before version 3.
    ns::Value spiderMesh;
    bool spiderLinked = true;
    // The tool document to write (without the instance's starter tool yet); layer
    // LUTs whose files are unreadable are already removed.
    ns::Value tools;
    // File names of the LUTs that were left out because they cannot be read.
    std::vector<std::string> missingLUTs;
};

// Checks a preset file's bytes. On refusal the error holds the message naming the
// failed part (QXPreset...Message).
std::optional<QXPresetContents> QXReadPreset(std::string_view bytes, qx::Error* error);

// Reads a preset file: a file over QXPresetMaxFileSize gives QXPresetTooLargeMessage,
// another read failure the file system's message, then QXReadPreset.
std::optional<QXPresetContents> QXReadPresetFile(const std::string& path, qx::Error* error);

// Writes a checked preset into the effect inside one host action at the current
// time (no undo group of its own: the load is one user action in the host), keeps
// the instance's starter tool, and posts QXModelChanged. False, with nothing
// written, without the action interface; false also when the host refused one of
// the writes (the others stay: the host's own undo takes the whole action back).
bool QXApplyPreset(fx::APIManager* manager, const QXPresetContents& preset);

// Standard Base64 (no line breaks) as the "tools" entry carries it. The decoder
// accepts only the standard alphabet with correct padding.
std::string QXPresetBase64Encode(const ns::Bytes& bytes);
std::optional<ns::Bytes> QXPresetBase64Decode(std::string_view text);

// The tool document held by a snapshot's "tools" entry; nil when it is not Base64 of
// a property list.
ns::Value QXPresetDecodedTools(const ns::Value& tools);

}  // namespace qx
