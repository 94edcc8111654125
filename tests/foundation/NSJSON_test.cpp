// SPDX-License-Identifier: Apache-2.0
// JSON: kinds kept both ways, sorted keys, pretty printing, and refusals.
#include "foundation/NSJSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using ns::Kind;
using ns::Value;

TEST(NSJSON, KindsSurviveARoundTrip) {
    const char* text =
        R"({"u": 18446744073709551615, "neg": -9223372036854775808, "i": 1, "r": 1.0, "b": true, )"
        R"("n": null, "s": "调色\n\u8272", "e": 1e300, "a": [0.5, -0.0, 2E-3]})";
    qx::Error error;
    const std::optional<Value> v = ns::jsonToValue(text, &error);
    ASSERT_TRUE(v) << error.localizedDescription;
    EXPECT_EQ((*v)["i"].kind(), Kind::Integer);
    EXPECT_EQ((*v)["r"].kind(), Kind::Real);
    EXPECT_EQ((*v)["b"].kind(), Kind::Boolean);
    EXPECT_TRUE((*v)["n"].isNil());
    EXPECT_TRUE(v->contains("n"));
    EXPECT_TRUE((*v)["u"].isUnsigned());
    EXPECT_EQ((*v)["u"].unsignedValue(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ((*v)["neg"].integerValue(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ((*v)["s"], Value("调色\n色"));
    EXPECT_TRUE(std::signbit((*v)["a"][1].doubleValue()));
    // A JSON boolean serves where a number is read.
    EXPECT_EQ((*v)["b"].integerValue(), 1);
    EXPECT_EQ((*v)["b"].doubleValue(), 1.0);

    const std::optional<std::string> out = ns::valueToJSON(*v, {true, false}, &error);
    ASSERT_TRUE(out) << error.localizedDescription;
    EXPECT_EQ(*out,
              R"({"a":[0.5,-0.0,0.002],"b":true,"e":1e+300,"i":1,"n":null,"neg":-9223372036854775808,)"
              R"("r":1.0,"s":"调色\n色","u":18446744073709551615})");
    const std::optional<Value> back = ns::jsonToValue(*out, nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *v);
    EXPECT_EQ((*back)["r"].kind(), Kind::Real);
}

TEST(NSJSON, KeysAreSortedByBytesAndPrettyPrintingIndents) {
    const Value v(ns::Dictionary{{"b", 1}, {"调色", ns::Array{true}}, {"B", ns::Dictionary{}}, {"a", "x"}});
    EXPECT_EQ(ns::valueToJSON(v, {true, false}, nullptr), R"({"B":{},"a":"x","b":1,"调色":[true]})");
    EXPECT_EQ(ns::valueToJSON(v, {true, true}, nullptr),
              "{\n  \"B\": {},\n  \"a\": \"x\",\n  \"b\": 1,\n  \"调色\": [\n    true\n  ]\n}");
}

TEST(NSJSON, ValuesWithoutAJSONFormAreRefused) {
    struct Case {
        const char* name;
        Value value;
        const char* fragment;
    };
    const Case cases[] = {
        {"NaN", Value(ns::Array{std::nan("")}), "nan"},
        {"infinity", Value(ns::Dictionary{{"x", INFINITY}}), "infinity"},
        {"data", Value::data("a", 1), "data"},
        {"date", Value::date(0), "date"},
        {"invalid UTF-8", Value(std::string("\xff")), "UTF-8"},
    };
    for (const Case& c : cases) {
        qx::Error error;
        EXPECT_FALSE(ns::valueToJSON(c.value, {}, &error)) << c.name;
        EXPECT_TRUE(error.is("NSCocoaErrorDomain", 3851)) << c.name;
        EXPECT_NE(error.localizedDescription.find(c.fragment), std::string::npos)
            << c.name << ": " << error.localizedDescription;
    }
}

TEST(NSJSON, MalformedTextIsRefused) {
    const std::string deep(600, '[');
    // A NUL byte ends nothing: what follows it is refused as any other trailing text.
    using namespace std::string_literals;
    const std::string cases[] = {"", "{", "[1,]", R"({"a" 1})", "1 2", "\"\xff\"", "[1e999999]x", "nul", deep,
                                 "3\0garbage"s, "[1]\0"s, "\"a\0b\""s, "\0"s};
    for (const std::string& text : cases) {
        qx::Error error;
        EXPECT_FALSE(ns::jsonToValue(text, &error)) << text.substr(0, 20);
        EXPECT_TRUE(error.is("NSCocoaErrorDomain", 3840)) << text.substr(0, 20);
    }
    qx::Error error;
    ns::jsonToValue(deep, &error);
    EXPECT_NE(error.localizedDescription.find("nested more than 512"), std::string::npos)
        << error.localizedDescription;
    // Exactly at the limit still reads.
    EXPECT_TRUE(ns::jsonToValue(std::string(512, '[') + std::string(512, ']'), nullptr));
}

}  // namespace
