// The money decoders of the fee tiers and the decimal texts of the automatic top-off.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "billing/money.hpp"

namespace vantrel::billing {
namespace {

using Json = nlohmann::json;

// Numbers and texts go through the same decoder. It accepts a leading plus, a bare point on either
// side of the digits, and infinity in any of the tested spellings. The wanted values are exactly
// representable, so plain equality is enough.
TEST(MoneyDecoders, NumbersAndNumericTexts) {
  struct Case {
    Json in;
    double want;
  };
  for (const auto& c : std::vector<Case>{{Json(12), 12.0},
                                         {Json(12.5), 12.5},
                                         {Json("12.50"), 12.5},
                                         {Json("1e3"), 1000.0},
                                         {Json("-.5"), -0.5},
                                         {Json("+7."), 7.0},
                                         {Json("INF"), std::numeric_limits<double>::infinity()},
                                         {Json("-Infinity"), -std::numeric_limits<double>::infinity()}}) {
    SCOPED_TRACE(c.in.dump());
    auto v = deserialize_bigdecimal_to_f64(c.in);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
  // Kept out of the table because NaN is unequal to itself and would fail the equality check even
  // when decoded correctly.
  auto nan = deserialize_bigdecimal_to_f64(Json("nan"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(MoneyDecoders, RefusedValuesWithTheirTexts) {
  // Nothing is trimmed or skipped: surrounding spaces, separators, currency signs and hexadecimal
  // are refused, as are an exponent without digits and a point without any.
  for (const Json& bad : {Json(""), Json(" 12"), Json("12 "), Json("0x10"), Json("1,000"), Json("$5"),
                          Json("1e"), Json("."), Json("++1")}) {
    SCOPED_TRACE(bad.dump());
    auto v = deserialize_bigdecimal_to_f64(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "Invalid number string");
  }
  for (const Json& bad : {Json(true), Json(nullptr), Json::array(), Json::object()})
    EXPECT_EQ(deserialize_bigdecimal_to_f64(bad).error().message(), "Expected number or string")
        << bad.dump();

  // Two layers: the outer result says whether decoding worked, the inner optional whether there
  // was a value. Null is therefore a success without a value, which the plain decoder above
  // refuses.
  auto none = deserialize_option_bigdecimal_to_f64(Json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(**deserialize_option_bigdecimal_to_f64(Json("2.25")), 2.25);
  // A bad text keeps the plain decoder's message, while a wrong type gets one that also names
  // null.
  EXPECT_EQ(deserialize_option_bigdecimal_to_f64(Json("x")).error().message(), "Invalid number string");
  EXPECT_EQ(deserialize_option_bigdecimal_to_f64(Json::array()).error().message(),
            "Expected number, string, or null");
}

// The top-off texts use a grammar of their own: a strtod reading would take "nan" (which passes
// both range tests, every comparison with NaN being false), "inf", "+5", " 5" and "0x10".
TEST(TopOffDecimalText, Grammar) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // An empty optional means the text is refused. This is stricter than the decoders above, which
  // take "+7.", "nan" and "INF"; bare points such as ".5" and "5." and either case of the exponent
  // letter stay allowed.
  for (const auto& c : std::vector<Case>{{"25", 25.0},
                                         {"10.50", 10.5},
                                         {".5", 0.5},
                                         {"5.", 5.0},
                                         {"1e2", 100.0},
                                         {"1E-2", 0.01},
                                         {"-5", -5.0},
                                         {"nan", std::nullopt},
                                         {"NaN", std::nullopt},
                                         {"inf", std::nullopt},
                                         {"infinity", std::nullopt},
                                         {"+5", std::nullopt},
                                         {" 5", std::nullopt},
                                         {"5 ", std::nullopt},
                                         {"0x10", std::nullopt},
                                         {"$25", std::nullopt},
                                         {"1,000", std::nullopt},
                                         {"", std::nullopt},
                                         {"-", std::nullopt},
                                         {"1e", std::nullopt},
                                         {"e5", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal_text(c.text), c.want);
  }
  // Well-formed texts outside the range of a double are not refused: too large gives infinity, too
  // small gives zero. A caller can thus still receive infinity although the word "inf" is
  // rejected, and needs its own upper bound.
  EXPECT_EQ(parse_decimal_text("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal_text("1e-400"), 0.0);
}

}  // namespace
}  // namespace vantrel::billing
