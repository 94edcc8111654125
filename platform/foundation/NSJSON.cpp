// SPDX-License-Identifier: Apache-2.0
// JSON on nlohmann-json: a SAX reader that builds Values directly (so the depth
// limit holds before anything deep is built) and a writer through nlohmann's
// serializer. nlohmann's exceptions stay inside this file.
#include "foundation/NSJSON.h"

#include <cmath>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

namespace ns {

namespace {

using json = nlohmann::json;

qx::Error readError(const std::string& message) {
    return qx::Error(qx::kCocoaErrorDomain, kJSONReadCorruptError,
                     "The data couldn't be read because it isn't in the correct format: " + message + ".");
}

qx::Error writeError(const std::string& message) {
    return qx::Error(qx::kCocoaErrorDomain, kJSONWriteInvalidError, "Invalid value in JSON write: " + message + ".");
}

class ValueBuilder final : public nlohmann::json_sax<json> {
public:
    bool null() override { return deliver(Value()); }
    bool boolean(bool v) override { return deliver(Value(v)); }
    bool number_integer(number_integer_t v) override { return deliver(Value(static_cast<long long>(v))); }
    bool number_unsigned(number_unsigned_t v) override {
        return deliver(Value(static_cast<unsigned long long>(v)));
    }
    bool number_float(number_float_t v, const string_t&) override { return deliver(Value(v)); }
    bool string(string_t& v) override { return deliver(Value(std::move(v))); }
    bool binary(binary_t&) override { return problem("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& v) override {
        m_stack.back().key = std::move(v);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        return problem("malformed JSON at byte " + std::to_string(position) + " (" + e.what() + ")");
    }

    std::optional<Value> result(qx::Error* error) {
        if (!m_message.empty() || !m_done) {
            qx::fail(error, readError(m_message.empty() ? "the text holds no JSON value" : m_message));
            return std::nullopt;
        }
        return std::move(m_root);
    }

private:
    struct Frame {
        bool object;
        Array array;
        Dictionary dictionary;
        std::string key;
    };

    bool problem(std::string message) {
        if (m_message.empty()) m_message = std::move(message);
        return false;
    }

    bool open(bool object) {
        if (m_stack.size() >= kJSONMaxDepth)
            return problem("arrays and objects are nested more than " + std::to_string(kJSONMaxDepth) + " deep");
        m_stack.push_back(Frame{object, {}, {}, {}});
        return true;
    }

    bool close() {
        Frame frame = std::move(m_stack.back());
        m_stack.pop_back();
        return deliver(frame.object ? Value(std::move(frame.dictionary)) : Value(std::move(frame.array)));
    }

    // Duplicate keys: the last one wins.
    bool deliver(Value v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            m_done = true;
        } else if (m_stack.back().object) {
            m_stack.back().dictionary.insert_or_assign(std::move(m_stack.back().key), std::move(v));
        } else {
            m_stack.back().array.push_back(std::move(v));
        }
        return true;
    }

    std::vector<Frame> m_stack;
    Value m_root;
    bool m_done = false;
    std::string m_message;
};

bool toJSON(const Value& v, json& out, std::size_t depth, std::string& message) {
    switch (v.kind()) {
    case Kind::Nil: out = nullptr; return true;
    case Kind::Boolean: out = v.boolValue(); return true;
    case Kind::Integer:
        if (v.isUnsigned()) {
            out = v.unsignedValue();
        } else {
            out = v.integerValue();
        }
        return true;
    case Kind::Real:
        if (!std::isfinite(v.doubleValue())) {
            message = "the real " + v.description() + " has no JSON form";
            return false;
        }
        out = v.doubleValue();
        return true;
    case Kind::String: out = v.string(); return true;
    case Kind::Data: message = "data has no JSON form"; return false;
    case Kind::Date: message = "a date has no JSON form"; return false;
    case Kind::Array:
    case Kind::Dictionary: break;
    }
    if (depth >= kJSONMaxDepth) {
        message = "arrays and objects are nested more than " + std::to_string(kJSONMaxDepth) + " deep";
        return false;
    }
    if (v.isArray()) {
        out = json::array();
        for (const Value& e : v.array()) {
            json element;
            if (!toJSON(e, element, depth + 1, message)) return false;
            out.push_back(std::move(element));
        }
    } else {
        out = json::object();
        for (const auto& [key, e] : v.dictionary()) {
            json element;
            if (!toJSON(e, element, depth + 1, message)) return false;
            out[key] = std::move(element);
        }
    }
    return true;
}

}  // namespace

std::optional<Value> jsonToValue(std::string_view text, qx::Error* error) {
    // The parser takes a NUL byte for the end of the text, so whatever follows one
    // would pass unread ("3\0garbage" as 3). No JSON text holds a raw NUL.
    if (text.find('\0') != std::string_view::npos) {
        qx::fail(error, readError("the text holds a NUL byte"));
        return std::nullopt;
    }
    ValueBuilder builder;
    try {
        json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& e) {
        qx::fail(error, readError(std::string("the text could not be parsed (") + e.what() + ")"));
        return std::nullopt;
    }
    return builder.result(error);
}

std::optional<std::string> valueToJSON(const Value& value, JSONWriteOptions options, qx::Error* error) {
    try {
        json document;
        std::string message;
        if (!toJSON(value, document, 0, message)) {
            qx::fail(error, writeError(message));
            return std::nullopt;
        }
        // nlohmann keeps objects in a std::map, so keys come out sorted whatever
        // `sortedKeys` says; strict UTF-8 handling refuses strings that are not text.
        return document.dump(options.prettyPrinted ? 2 : -1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& e) {
        qx::fail(error, writeError(std::string("the value could not be written (") + e.what() + ")"));
        return std::nullopt;
    }
}

}  // namespace ns
