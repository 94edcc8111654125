// SPDX-License-Identifier: Apache-2.0
// Constant colour-management states and their validation.
#include "effect/QXManagedColorState.h"

#include <cmath>
#include <string>

#include "colormanagement/QXColorSpaces.h"

namespace {

// Stored projects and presets compare these texts by equality.
constexpr const char* kCSTEngine = "Quilo-CST-f32";
constexpr const char* kPrimaryConfig = "primary-parameters-v1";
constexpr const char* kUnifiedConfig = "ordered-working-domain-v1";

ns::Value makeManagedDefaults() {
    return ns::Value(ns::Dictionary{
        {"version", ns::Value(2)},
        {"engine", ns::Value(std::string(qxcm::kEngineIdentifier))},
        {"config", ns::Value(std::string(qxcm::kConfigIdentifier))},
        {"mode", ns::Value(1)},
        {"input", ns::Value(static_cast<int>(qxcm::Space::SLog3SGamut3Cine))},
        {"output", ns::Value(static_cast<int>(qxcm::Output::Rec709))},
        {"gamutCompression", ns::Value(true)},
    });
}

ns::Value makeFixedState(int version, int mode, const char* config) {
    return ns::Value(ns::Dictionary{
        {"version", ns::Value(version)},
        {"mode", ns::Value(mode)},
        {"engine", ns::Value(kCSTEngine)},
        {"config", ns::Value(config)},
    });
}

// A number with a finite integral value.
bool integral(const ns::Value& v, double* out) {
    if (!v.isNumber()) return false;
    const double d = v.doubleValue();
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    *out = d;
    return true;
}

bool versionTwoValid(const ns::Value& v) {
    if (!v.isDictionary() || v.count() != 7) return false;
    if (!(v["version"] == ns::Value(2))) return false;
    if (!v["engine"].isString() || v["engine"].string() != qxcm::kEngineIdentifier) return false;
    if (!v["config"].isString() || v["config"].string() != qxcm::kConfigIdentifier) return false;
    double mode, input, output, compression;
    if (!integral(v["mode"], &mode) || !integral(v["input"], &input) || !integral(v["output"], &output) ||
        !integral(v["gamutCompression"], &compression))
        return false;
    if (mode < 1 || mode > 3) return false;
    if (compression != 0 && compression != 1) return false;
    if (input < 0 || input > UINT32_MAX || !qxcm::isKnownSpace(static_cast<std::uint32_t>(input))) return false;
    if (output < 0 || output > UINT32_MAX || !qxcm::isKnownOutput(static_cast<std::uint32_t>(output))) return false;
    return true;
}

}  // namespace

const ns::Value& QXManagedColorDefaults() {
    static const ns::Value value = makeManagedDefaults();
    return value;
}

const ns::Value& QXPrimaryColorDefaults() {
    static const ns::Value value = makeFixedState(3, 4, kPrimaryConfig);
    return value;
}

const ns::Value& QXUnifiedColorDefaults() {
    static const ns::Value value = makeFixedState(4, 5, kUnifiedConfig);
    return value;
}

bool QXUnifiedColorState(const ns::Value& value) {
    return value.isDictionary() && value["version"] == ns::Value(4) && value["mode"] == ns::Value(5);
}

bool QXPrimaryColorState(const ns::Value& value) {
    return QXUnifiedColorState(value) ||
           (value.isDictionary() && value["version"] == ns::Value(3) && value["mode"] == ns::Value(4));
}

bool QXManagedColorValid(const ns::Value& value, qx::Error* error) {
    if (QXUnifiedColorState(value)) return value == QXUnifiedColorDefaults();
    if (QXPrimaryColorState(value)) {
        if (value == QXPrimaryColorDefaults()) return true;
        return qx::fail(error, QXManagedColorErrorDomain, QXManagedColorErrorCode, "一级 CST 设置版本不匹配。");
    }
    if (versionTwoValid(value)) return true;
    return qx::fail(error, QXManagedColorErrorDomain, QXManagedColorErrorCode,
                    "色彩管理设置无效或组件版本不匹配，未修改工程。");
}
