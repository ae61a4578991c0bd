// How each billing record reads a server answer and what it writes back: required and optional
// keys, null, integers against floats, duplicates, unknown keys, key order and number forms.

#include <gtest/gtest.h>

#include <functional>

#include "billing/billing_records.hpp"
#include "billing/request_frame.hpp"
#include "models/invoice.hpp"

namespace vantrel::billing {
namespace {

namespace json = runtime::json;

// The answer read as T and written back as the command would; "ERR: <message>" when refused.
template <typename T>
std::string round_trip(const std::string& body) {
  // The second member of FrameAnswer selects the wording of a refusal: false gives "Failed to
  // parse response: ", while true, as the checkout session test passes it, gives "Failed to parse
  // response after retry: ".
  auto r = decode_answer<T>(FrameAnswer{body, false});
  if (!r) return "ERR: " + r.error().message();
  // Writing the record back makes the key order, the nulls and the number form visible, which a
  // comparison of single fields would not show.
  return json::to_text(r->to_json());
}

// One table row. The reader is a std::function so that pointers to round_trip for different record
// types and the invoices lambda fit the same table.
struct Case {
  const char* name;
  std::function<std::string(const std::string&)> read;
  std::string body;
  std::string want;  // the written result, or the start of "ERR: …"
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A failure is reported at the same source line for every row, so the trace has to say which
    // row it was.
    SCOPED_TRACE(c.name);
    std::string got = c.read(c.body);
    // The expected text picks the comparison, not the result. A refusal is compared by its start:
    // rfind(want, 0) tries position 0 alone and gives 0 on a match, npos otherwise. An unexpected
    // refusal therefore fails the whole-text comparison and prints its message.
    if (c.want.starts_with("ERR"))
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

// A row that expects this prefix alone accepts whatever reason follows it. Rows that append text
// also pin the reason, such as the missing field or a duplicate.
const std::string kParse = "ERR: Failed to parse response: ";

TEST(BillingRecords, Dashboard) {
  auto read = &round_trip<BillingDashboardData>;
  // The members come without the outer braces so that rows can append more of them. The two
  // optional keys, freeCreditsExpiresAt and customerBillingInfo, are left out, and 12 and 100 are
  // written as integers on purpose.
  const std::string head =
      R"("creditBalanceUsd":12,"freeCreditBalanceUsd":0.5,"servicesBlocked":false,"isPaymentMethodRequired":true,)"
      R"("isBillingInfoRequired":false,"usageLimitUsd":100,"currentUsage":7.25)";
  // The written form of the same answer: 12 becomes 12.0, 100 becomes 100.0, 7.25 stays, and the
  // two absent keys appear as null at their fixed places. The expiry row replaces the first "null"
  // in this text, so freeCreditsExpiresAt must stay ahead of customerBillingInfo.
  const std::string nulls =
      R"("creditBalanceUsd":12.0,"freeCreditBalanceUsd":0.5,"freeCreditsExpiresAt":null,"servicesBlocked":false,)"
      R"("isPaymentMethodRequired":true,"isBillingInfoRequired":false,"customerBillingInfo":null,)"
      R"("usageLimitUsd":100.0,"currentUsage":7.25)";
  // An optional object may be absent or null, but once present its own required keys count: {} is
  // refused over taxIds. A tax id key spelled "type" is dropped as unknown, so the refusal speaks
  // of the missing `type_`. For the balance given as text, substr cuts the first member off the
  // shared text, so that creditBalanceUsd appears once, as "12", and not as a duplicate.
  run({
      {"minimal answer, integral doubles keep .0", read, "{" + head + "}", "{" + nulls + "}"},
      {"billing info null", read, "{" + head + R"(,"customerBillingInfo":null})", "{" + nulls + "}"},
      {"expiry passed through, extra key dropped", read,
       "{" + head + R"(,"freeCreditsExpiresAt":"not a date","extra":{"x":1}})",
       "{" + std::string(nulls).replace(nulls.find("null"), 4, "\"not a date\"") + "}"},
      {"empty billing info object", read, "{" + head + R"(,"customerBillingInfo":{}})",
       kParse + "missing field `taxIds`"},
      {"billing info with only required keys", read,
       "{" + head + R"(,"customerBillingInfo":{"taxIds":[],"hasBillingInfo":false}})",
       R"({"creditBalanceUsd":12.0,"freeCreditBalanceUsd":0.5,"freeCreditsExpiresAt":null,"servicesBlocked":false,)"
       R"("isPaymentMethodRequired":true,"isBillingInfoRequired":false,"customerBillingInfo":{"customerName":null,)"
       R"("customerEmail":null,"phone":null,"taxExempt":null,"taxIds":[],"addressLine1":null,"addressLine2":null,)"
       R"("addressCity":null,"addressState":null,"addressPostalCode":null,"addressCountry":null,"hasBillingInfo":false},)"
       R"("usageLimitUsd":100.0,"currentUsage":7.25})"},
      {"tax id with type instead of type_", read,
       "{" + head +
           R"(,"customerBillingInfo":{"taxIds":[{"type":"eu_vat","value":"DE1"}],"hasBillingInfo":true}})",
       kParse + "missing field `type_`"},
      {"taxIds null", read, "{" + head + R"(,"customerBillingInfo":{"taxIds":null,"hasBillingInfo":true}})",
       kParse},
      {"balance as a string", read, R"({"creditBalanceUsd":"12",)" + head.substr(head.find("\"free")) + "}",
       kParse},
      {"duplicate nested key", read,
       "{" + head + R"(,"customerBillingInfo":{"taxIds":[],"hasBillingInfo":true,"hasBillingInfo":false}})",
       kParse + "duplicate"},
      {"null body", read, "null", kParse},
      {"bare number", read, "5", kParse},
      {"bare string", read, "\"x\"", kParse},
      {"empty body", read, "", kParse},
      {"trailing text", read, "{" + head + "} x", kParse},
  });
  // A valid tax id is looked for as a fragment, which spares repeating the surrounding record. It
  // shows that the key is written as type_ again and that the absent country and
  // verificationStatus come out as null.
  auto tax = round_trip<BillingDashboardData>(
      "{" + head +
      R"(,"customerBillingInfo":{"taxIds":[{"type_":"eu_vat","value":"DE1"}],"hasBillingInfo":true}})");
  EXPECT_NE(tax.find(R"({"type_":"eu_vat","value":"DE1","country":null,"verificationStatus":null})"),
            std::string::npos)
      << tax;
}

TEST(BillingRecords, CreditDetailsAndHistory) {
  auto details = &round_trip<CreditDetailsResponse>;
  // The amounts are given as integers and come back as 5.0 or 10.0, while transactionCount stays
  // 1. This tells the floating-point fields from the integer ones.
  const std::string stats =
      R"("stats":{"userId":"u","currentBalance":5,"totalPurchased":10,"totalConsumed":5,"totalRefunded":0,)"
      R"("netBalance":5,"transactionCount":1,"currency":"USD"})";
  // The count is passed as raw JSON text, not as a number, so that a row can put in forms such as
  // 1.5 or 3.0 that an integer parameter could not carry.
  auto detail = [&](const std::string& tx, const std::string& count = "1") {
    return "{" + stats + R"(,"transactions":[)" + tx + R"(],"totalTransactionCount":)" + count +
           R"(,"hasMore":true})";
  };
  // model, inputTokens and outputTokens are missing here and must come back as null. The createdAt
  // value "yesterday" passes through unchanged, so the record does not check it as a date.
  const std::string tx = R"({"id":"t","price":5,"currency":"USD","balanceAfter":5,"createdAt":"yesterday"})";
  // Numbers widen in one direction: an integer is taken for an amount, but 3.0 is refused for a
  // count even though it is whole. Text such as "5.00" is refused as an amount, unlike in the fee
  // tiers. The duplicate row inserts a second hasMore right behind the opening brace, at index 1.
  run({
      {"optional token counts written as null", details, detail(tx),
       R"({"stats":{"userId":"u","currentBalance":5.0,"totalPurchased":10.0,"totalConsumed":5.0,"totalRefunded":0.0,)"
       R"("netBalance":5.0,"transactionCount":1,"currency":"USD"},"transactions":[{"id":"t","price":5.0,)"
       R"("currency":"USD","model":null,"inputTokens":null,"outputTokens":null,"balanceAfter":5.0,)"
       R"("createdAt":"yesterday"}],"totalTransactionCount":1,"hasMore":true})"},
      {"money as a string", details,
       detail(R"({"id":"t","price":"5.00","currency":"USD","balanceAfter":5,"createdAt":"x"})"), kParse},
      {"fractional count", details, detail(tx, "1.5"), kParse},
      {"integral float count", details, detail(tx, "3.0"), kParse},
      {"duplicate top-level key", details, detail(tx).insert(1, R"("hasMore":false,)"), kParse + "duplicate"},
  });

  auto history = &round_trip<UnifiedCreditHistoryResponse>;
  // The extra text lands inside the entry after transactionType, so it must start with a comma.
  // The written form puts the token counts before balanceAfter, which shows that the output order
  // does not follow the input.
  auto entry = [](const std::string& extra) {
    return R"({"entries":[{"id":"h","price":1.5,"date":"d","model":"m","balanceAfter":2,"description":"x",)"
           R"("transactionType":"usage")" +
           extra + R"(}],"totalCount":1,"hasMore":false})";
  };
  // A token count may be null or absent with the same result. The model is required here and null
  // is refused, whereas a credit details transaction may go without one.
  run({
      {"absent and null token counts", history, entry(R"(,"inputTokens":null,"cacheReadTokens":7)"),
       R"({"entries":[{"id":"h","price":1.5,"date":"d","model":"m","inputTokens":null,"outputTokens":null,)"
       R"("cacheWriteTokens":null,"cacheReadTokens":7,"balanceAfter":2.0,"description":"x","transactionType":"usage"}],)"
       R"("totalCount":1,"hasMore":false})"},
      {"model null", history,
       R"({"entries":[{"id":"h","price":1,"date":"d","model":null,"balanceAfter":2,"description":"x","transactionType":"u"}],"totalCount":1,"hasMore":false})",
       kParse},
      {"count as 3.0", history, entry(R"(,"outputTokens":3.0)"), kParse},
      {"empty page", history, R"({"entries":[],"totalCount":0,"hasMore":false})",
       R"({"entries":[],"totalCount":0,"hasMore":false})"},
  });
}

TEST(BillingRecords, UsagePaymentMethodsAndInvoices) {
  auto usage = &round_trip<DetailedUsageResponse>;
  // Each value is a different digit and no key contains a digit, so a row can find one value by
  // its digit and replace just that: "3" hits totalRequests, "2" totalCost and "7"
  // totalDurationMs. Keep the digits distinct when changing this text.
  const std::string summary =
      R"("summary":{"totalCost":2,"totalRequests":3,"totalInputTokens":4,"totalOutputTokens":5,"totalCachedTokens":6,"totalDurationMs":7})";
  // The cost is a floating-point field, so 2 is accepted and written as 2.0. The counts take
  // integers: 3.0 and null are both refused.
  run({
      {"cost integer accepted", usage, R"({"detailedUsage":[],)" + summary + "}",
       R"({"detailedUsage":[],"summary":{"totalCost":2.0,"totalRequests":3,"totalInputTokens":4,"totalOutputTokens":5,)"
       R"("totalCachedTokens":6,"totalDurationMs":7}})"},
      {"count 3.0", usage,
       R"({"detailedUsage":[],)" + std::string(summary).replace(summary.find("3"), 1, "3.0") + "}", kParse},
      {"cost as string", usage,
       R"({"detailedUsage":[],)" + std::string(summary).replace(summary.find("2"), 1, "\"3.75\"") + "}",
       kParse},
      {"null count", usage,
       R"({"detailedUsage":[],)" + std::string(summary).replace(summary.find("7"), 1, "null") + "}", kParse},
  });

  auto methods = &round_trip<PaymentMethodsResponse>;
  // The total is raw JSON text and independent of the list. Its default of 5 stands beside one or
  // two methods in the rows below, so an accepted answer shows that the count is not compared with
  // the list.
  auto body = [](const std::string& method, const std::string& total = "5") {
    return R"({"totalMethods":)" + total + R"(,"hasDefault":true,"methods":[)" + method + "]}";
  };
  // The card is checked for type and width, not for sense: expMonth 13 passes, while 4294967296,
  // one more than a 32-bit unsigned integer can hold, and an expYear of -1 are refused. The
  // created time is signed, so -1 passes.
  run({
      {"card absent and null, counts passed on", methods,
       body(
           R"({"id":"a","type":"card","created":-1,"isDefault":true,"x":1},{"id":"b","type":"sepa","card":null,"created":2,"isDefault":false})"),
       R"({"totalMethods":5,"hasDefault":true,"methods":[{"id":"a","type":"card","card":null,"created":-1,"isDefault":true},)"
       R"({"id":"b","type":"sepa","card":null,"created":2,"isDefault":false}]})"},
      {"odd card passed on", methods,
       body(
           R"({"id":"a","type":"card","card":{"brand":"visa","last4":"42","expMonth":13,"expYear":2030,"z":0},"created":1,"isDefault":true})"),
       R"({"totalMethods":5,"hasDefault":true,"methods":[{"id":"a","type":"card","card":{"brand":"visa","last4":"42",)"
       R"("expMonth":13,"expYear":2030},"created":1,"isDefault":true}]})"},
      {"negative expYear", methods,
       body(
           R"({"id":"a","type":"card","card":{"brand":"v","last4":"1","expMonth":1,"expYear":-1},"created":1,"isDefault":true})"),
       kParse},
      {"expMonth beyond u32", methods,
       body(
           R"({"id":"a","type":"card","card":{"brand":"v","last4":"1","expMonth":4294967296,"expYear":1},"created":1,"isDefault":true})"),
       kParse},
      {"totalMethods 1.5", methods, body("", "1.5"), kParse},
      {"totalMethods as text", methods, body("", "\"3\""), kParse},
      {"card a number", methods, body(R"({"id":"a","type":"card","card":5,"created":1,"isDefault":true})"),
       kParse},
      {"hasDefault twice", methods, R"({"totalMethods":0,"hasDefault":true,"hasDefault":false,"methods":[]})",
       kParse},
  });

  // This record writes itself with to_json_string, so round_trip does not fit. The refusal text is
  // built the same way, which lets run treat both kinds of reader alike.
  auto invoices = [](const std::string& b) {
    auto r = decode_answer<models::ListInvoicesResponse>(FrameAnswer{b, false});
    return r ? r->to_json_string() : "ERR: " + r.error().message();
  };
  // The absent dueDate and invoicePdfUrl are written as null. amountPaid stays the integer 100,
  // and totalInvoices 42 is passed on beside a single invoice.
  run({
      {"optional invoice keys", invoices,
       R"({"invoices":[{"id":"in_1","created":1,"amountPaidDisplay":"$1","amountPaid":100,"currency":"usd","status":"paid"}],"totalInvoices":42,"hasMore":true})",
       R"({"invoices":[{"id":"in_1","created":1,"dueDate":null,"amountPaidDisplay":"$1","amountPaid":100,"currency":"usd",)"
       R"("status":"paid","invoicePdfUrl":null}],"totalInvoices":42,"hasMore":true})"},
      {"hasMore missing", invoices, R"({"invoices":[],"totalInvoices":0})",
       kParse + "missing field `hasMore`"},
  });
}

TEST(BillingRecords, CheckoutPortalTopOffAndConsent) {
  // Every row names its own reader because the record types differ. An empty portal URL is
  // accepted where null is not. The top-off threshold is a text field, so the number 25 is
  // refused, while leaving it out gives null.
  run({
      {"portal url only", &round_trip<BillingPortalResponse>, R"({"url":"","other":1})", R"({"url":""})"},
      {"portal url null", &round_trip<BillingPortalResponse>, R"({"url":null})", kParse},
      {"top-off absent texts", &round_trip<AutoTopOffSettings>, R"({"enabled":true})",
       R"({"enabled":true,"threshold":null,"amount":null})"},
      {"top-off threshold a number", &round_trip<AutoTopOffSettings>, R"({"enabled":true,"threshold":25})",
       kParse},
      {"consent item optionals", &round_trip<ConsentVerificationResponse>,
       R"({"requiresReconsent":true,"missing":["terms"],"details":[{"docType":"terms","region":"eu","currentVersion":"2",)"
       R"("requiresReconsent":true,"effectiveAt":"e","url":"u","x":0}]})",
       R"({"requiresReconsent":true,"missing":["terms"],"details":[{"docType":"terms","region":"eu","currentVersion":"2",)"
       R"("acceptedVersion":null,"acceptedAt":null,"requiresReconsent":true,"effectiveAt":"e","url":"u"}]})"},
      {"consent without missing", &round_trip<ConsentVerificationResponse>,
       R"({"requiresReconsent":false,"details":[]})", kParse + "missing field `missing`"},
  });
  // The flag is true here, as for an answer that came from the resend, and the message must say
  // "after retry".
  auto session = decode_answer<ServerCheckoutSession>(FrameAnswer{R"({"url":"u"})", true});
  // The assertion has to stop the test on a success, because the next statement reads the error of
  // the result.
  ASSERT_FALSE(session);
  EXPECT_EQ(
      session.error().message().rfind("Failed to parse response after retry: missing field `sessionId`", 0),
      0u)
      << session.error().message();
}

TEST(BillingRecords, FeeTiers) {
  auto read = &round_trip<FeeTierConfig>;
  // Tier amounts are read from numbers or from text, so "100" becomes 100.0, but text is not
  // trimmed and " 1" is refused. The key max must be present although its value may be null,
  // unlike the optional keys of the other records. "NaN" and "Infinity" are read, yet JSON cannot
  // express them and they are written as null; a min written that way would be refused if read
  // again. The order of the tiers is kept.
  run({
      {"empty", read, R"({"tiers":[]})", R"({"tiers":[]})"},
      {"strings become numbers, open top tier", read,
       R"({"tiers":[{"min":"100","max":null,"feeRate":"0.05","label":"Top","x":1},{"min":1,"max":"100","feeRate":0.1,"label":"Low"}]})",
       R"({"tiers":[{"min":100.0,"max":null,"feeRate":0.05,"label":"Top"},{"min":1.0,"max":100.0,"feeRate":0.1,"label":"Low"}]})"},
      {"non-finite written as null", read,
       R"({"tiers":[{"min":"-inf","max":"NaN","feeRate":"Infinity","label":"L"}]})",
       R"({"tiers":[{"min":null,"max":null,"feeRate":null,"label":"L"}]})"},
      {"max left out", read, R"({"tiers":[{"min":1,"feeRate":0.1,"label":"L"}]})",
       kParse + "missing field `max`"},
      {"blank around an amount", read, R"({"tiers":[{"min":" 1","max":null,"feeRate":0.1,"label":"L"}]})",
       kParse + "Invalid number string for field `min` in struct FeeTier at tiers[0]"},
      {"null min", read, R"({"tiers":[{"min":null,"max":null,"feeRate":0.1,"label":"L"}]})",
       kParse + "Expected number or string"},
      {"boolean max", read, R"({"tiers":[{"min":1,"max":true,"feeRate":0.1,"label":"L"}]})",
       kParse + "Expected number, string, or null"},
      {"label a number", read, R"({"tiers":[{"min":1,"max":null,"feeRate":0.1,"label":5}]})", kParse},
      {"duplicate feeRate", read,
       R"({"tiers":[{"min":1,"max":null,"feeRate":0.1,"feeRate":0.2,"label":"L"}]})", kParse + "duplicate"},
  });
}

}  // namespace
}  // namespace vantrel::billing
