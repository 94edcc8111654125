// SPDX-License-Identifier: Apache-2.0
// What may leave the machine: the field sanitiser (allowed keys, finite numbers,
// redacted and capped strings), the error fields, and the release server's
// allow-list for URLs.
//
// Redaction runs ICU regular expressions over UTF-16 text, so that `\S`, case folding
// and the length caps count as the rest of the system counts (UTF-16 units).
// Besides web addresses and credentials it removes every absolute path that can hold
// a user name on Linux (home folders, /root, /run/user, removable media, /tmp) and
// the user's own home folder wherever it lives.
#include "telemetry/QXBetaFields.h"

#include <curl/curl.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/NSFileManager.h"
#include "telemetry/QXBetaText.h"

namespace {

constexpr std::array<std::string_view, 39> kAllowedKeys{
    "phase", "stage", "pipeline", "duration_ms", "status", "error_domain", "error_code", "exception",
    "signal", "frames", "report_time", "count", "pending", "model", "os_version", "fcp_version",
    "cpu_cores", "memory_gb", "gpu", "main_delay_ms", "active_stages", "source_version", "source_build",
    "process_role", "termination_namespace", "termination_code", "pid", "resource_kind", "memory_mb",
    "cpu_percent", "thread_count", "uptime_s", "max_duration_ms", "average_ms", "width", "height",
    "layer_count", "mask_count", "sample_status"};

constexpr const char* kRedacted = "[REDACTED]";

// Web addresses, and absolute paths up to the end of the line: the macOS user and
// system folders, and the Linux folders that name a user (/home/<user>, /root,
// /run/user/<uid>, /media/<user>, /mnt, /tmp).
constexpr const char* kPathPattern =
    "(?:https?://\\S+|(?:/Users/|/Volumes/|/private/|/var/|/home/|/root\\b|/run/user/|/media/|/mnt/|/tmp/)"
    "[^\\r\\n]*)";
constexpr const char* kCredentialPattern =
    "(?i)(?:bearer\\s+\\S+|(?:token|api[_-]?key|secret|password)\\s*[=:]\\s*\\S+)";

struct Redactor {
    std::vector<std::unique_ptr<icu::RegexPattern>> patterns;

    Redactor() {
        add(icu::UnicodeString::fromUTF8(kPathPattern));
        add(icu::UnicodeString::fromUTF8(kCredentialPattern));
        // A home folder outside the usual places (/srv/users/<name>, /data/<name>)
        // still carries the user name.
        const std::string home = ns::homeDirectory();
        if (home.size() > 1 && home.front() == '/' && home.find("\\E") == std::string::npos) {
            std::string trimmed = home;
            while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
            add(icu::UnicodeString::fromUTF8("\\Q" + trimmed + "\\E(?![^/\\r\\n\\s])[^\\r\\n]*"));
        }
    }

    void add(const icu::UnicodeString& text) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parse{};
        std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(text, 0, parse, status));
        if (U_SUCCESS(status) && pattern) patterns.push_back(std::move(pattern));
    }

    void redact(icu::UnicodeString& text) const {
        static const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8(kRedacted);
        for (const auto& pattern : patterns) {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
            if (U_FAILURE(status) || !matcher) continue;
            icu::UnicodeString replaced = matcher->replaceAll(replacement, status);
            // "[REDACTED]" holds no '$' or '\', so the replacement is literal.
            if (U_SUCCESS(status)) text = replaced;
        }
    }
};

const Redactor& redactor() {
    static const Redactor instance;
    return instance;
}

std::size_t lengthLimit(std::string_view key) {
    if (key == "frames") return 6000;
    if (key == "active_stages") return 1000;
    return 200;
}

std::string safeString(const std::string& value, std::string_view key) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(value);
    redactor().redact(text);
    const auto limit = static_cast<std::int32_t>(lengthLimit(key));
    if (text.length() > limit) {
        text.truncate(limit);
        // A cut between the halves of a surrogate pair would leave a lone high
        // surrogate, which is no character and cannot be written as UTF-8.
        if (U16_IS_LEAD(text.charAt(limit - 1))) text.truncate(limit - 1);
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The extension of the last path component, lower-cased; empty when it has none.
std::string lowercaseExtension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// One part of a parsed URL; nullopt when the URL has none.
struct URLHandle {
    CURLU* handle = curl_url();
    ~URLHandle() { curl_url_cleanup(handle); }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::string value(text);
        curl_free(text);
        return value;
    }
};

}  // namespace

ns::Dictionary QXBetaSafeFields(const ns::Value& value) {
    ns::Dictionary out;
    if (!value.isDictionary()) return out;
    for (const auto& [key, item] : value.dictionary()) {
        if (std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) == kAllowedKeys.end()) continue;
        if (item.isNumber()) {
            if (std::isfinite(item.doubleValue())) out[key] = item;
        } else if (item.isString()) {
            out[key] = ns::Value(safeString(item.string(), key));
        }
    }
    return out;
}

ns::Dictionary QXBetaErrorFields(const qx::Error* error, std::optional<std::string_view> stage) {
    ns::Dictionary fields;
    fields["stage"] = ns::Value(stage ? std::string(*stage) : std::string("unknown"));
    fields["error_domain"] = ns::Value(error ? error->domain : std::string("unknown"));
    fields["error_code"] = ns::Value(static_cast<long long>(error ? error->code : 0));
    if (error && !error->filePath.empty()) {
        static constexpr std::array<std::string_view, 4> kKnownKinds{"cube", "qxlut", "metallib", "bin"};
        const std::string extension = lowercaseExtension(error->filePath);
        const bool known = std::find(kKnownKinds.begin(), kKnownKinds.end(), extension) != kKnownKinds.end();
        fields["resource_kind"] = ns::Value(known ? extension : std::string("other_file"));
    }
    return fields;
}

std::string QXBetaUpdateCheckURL(std::string_view currentBuild) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : currentBuild) {
        // RFC 3986 unreserved characters stand as they are; every other byte is %XX.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return "https://" + std::string(kQXBetaServerHost) +
           "/wp-json/quilo-color/v1/update?bundle_id=com.quilo.color&channel=beta&current_build=" + encoded;
}

ns::Dictionary QXBetaDictionary(const ns::Value& value) {
    return value.isDictionary() ? value.dictionary() : ns::Dictionary{};
}

std::string QXBetaString(const ns::Value& value) { return value.isString() ? value.string() : std::string(); }

bool QXBetaAllowedURL(std::string_view url, bool updates) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    URLHandle parsed;
    if (!parsed.handle) return false;
    // PATH_AS_IS keeps "/../" as written, so that it is seen here before any
    // normalisation could turn a refused path into an allowed-looking one.
    const std::string text(url);
    if (curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return false;

    const auto scheme = parsed.part(CURLUPART_SCHEME);
    if (!scheme || qx::beta::text::lowercase(*scheme) != "https") return false;
    const auto host = parsed.part(CURLUPART_HOST);
    if (!host || qx::beta::text::lowercase(*host) != kQXBetaServerHost) return false;
    const auto user = parsed.part(CURLUPART_USER);
    const auto password = parsed.part(CURLUPART_PASSWORD);
    if ((user && !user->empty()) || (password && !password->empty())) return false;
    if (const auto port = parsed.part(CURLUPART_PORT); port && *port != "443") return false;

    const auto path = parsed.part(CURLUPART_PATH);
    if (!path) return false;
    const std::string_view prefix =
        updates ? "/wp-content/uploads/quilo-color-beta/updates/" : "/wp-json/quilo-color/v1/";
    if (path->compare(0, prefix.size(), prefix) != 0) return false;
    // No ".." component, written out or percent-encoded (a server decodes "%2e%2e"
    // to the same step up).
    std::size_t start = 0;
    while (start <= path->size()) {
        const std::size_t end = std::min(path->find('/', start), path->size());
        const std::string component = qx::beta::text::lowercase(path->substr(start, end - start));
        if (component == ".." || component == "%2e%2e" || component == ".%2e" || component == "%2e.") return false;
        start = end + 1;
    }
    return true;
}
