/*
 * Checks how user, auth, invoice, prompt and project file records are read from JSON and written
 * back. A table of bodies goes through a common reader that keeps just success or the error, which
 * puts accepted bodies beside the exact error text of rejected ones. The remaining tests inspect
 * parsed fields or compare written text byte for byte, which pins key order and the null written
 * for an absent value. The shared user and invoice texts feed both groups, so editing one shifts
 * expectations in several tests.
 */
#include <gtest/gtest.h>

#include <functional>

#include "models/invoice.hpp"
#include "models/project_file.hpp"
#include "models/system_prompt.hpp"
#include "models/user.hpp"

namespace vantrel::models {
namespace {

// One row per answer body: which reader, the text, and the error it gives (empty: accepted).
struct ReadCase {
  const char* label;
  // A common signature lets rows for different record types share one array.
  std::function<Status(std::string_view)> reader;
  std::string text;
  // Null is a third case: the read must fail with a JSON error, but its wording is left open.
  const char* error;
};

// Drops the parsed record and passes the error on unchanged, so the table can judge any type with
// a matching static parse.
template <typename T>
std::function<Status(std::string_view)> reader() {
  return [](std::string_view text) -> Status {
    auto r = T::parse(text);
    if (!r) return fail(r.error());
    return {};
  };
}

// Also serves as expected output below, so its key order and lack of spaces must match what the
// writer produces.
const std::string kUser = R"({"id":"u1","email":"a@b.c","name":"Ann","role":"user"})";
// Leaves out dueDate and invoicePdfUrl, which the round trip test expects back as null.
const std::string kInvoice =
    R"({"id":"in_1","created":1700000000,"amountPaidDisplay":"$5.00","amountPaid":500,"currency":"usd","status":"paid"})";

TEST(AccountRecords, ReadingRules) {
  // Rows pin several reading rules: the unknown key "extra" is ignored, "Email" does not count as
  // "email", and 3600.0 is no integer although it is whole. totalInvoices accepts 2147483647 and
  // rejects 2147483648, one past the i32 range. Errors inside nested records end with a path, and
  // list positions count from zero, so the second invoice is invoices[1].
  const ReadCase cases[] = {
      {"user", reader<FrontendUser>(), kUser, ""},
      {"user without name", reader<FrontendUser>(), R"({"id":"u","email":"e","role":"r"})", ""},
      {"user without role", reader<FrontendUser>(), R"({"id":"u","email":"e","name":"n"})",
       "missing field `role` in struct FrontendUser"},
      {"user with Email", reader<FrontendUser>(), R"({"id":"u","Email":"e","role":"r"})",
       "missing field `email` in struct FrontendUser"},
      {"user as string", reader<FrontendUser>(), R"("u1")",
       "invalid type: string \"u1\", expected struct FrontendUser"},
      {"auth", reader<AuthDataResponse>(),
       R"({"user":)" + kUser + R"(,"token":"t","tokenType":"Bearer","expiresIn":3600,"extra":[1]})", ""},
      {"auth expiresIn 3600.0", reader<AuthDataResponse>(),
       R"({"user":)" + kUser + R"(,"token":"t","tokenType":"Bearer","expiresIn":3600.0})",
       "invalid type: floating point `3600.0`, expected i64 for field `expiresIn` in struct AuthDataResponse"},
      {"auth repeats token", reader<AuthDataResponse>(),
       R"({"user":)" + kUser + R"(,"token":"t","token":"u","tokenType":"Bearer","expiresIn":1})",
       "duplicate field `token`"},
      {"auth user lacks role", reader<AuthDataResponse>(),
       R"({"user":{"id":"u","email":"e"},"token":"t","tokenType":"B","expiresIn":1})",
       "missing field `role` in struct FrontendUser at user"},
      {"prompt", reader<DefaultSystemPrompt>(),
       R"({"id":"p","taskType":"text_improvement","systemPrompt":"Be brief","version":"1","createdAt":1,"updatedAt":2})",
       ""},
      {"prompt version as number", reader<DefaultSystemPrompt>(),
       R"({"id":"p","taskType":"t","systemPrompt":"s","version":1,"createdAt":1,"updatedAt":2})",
       "invalid type: integer `1`, expected a string for field `version` in struct DefaultSystemPrompt"},
      {"invoices", reader<ListInvoicesResponse>(),
       R"({"invoices":[)" + kInvoice + R"(],"totalInvoices":2147483647,"hasMore":false})", ""},
      {"invoices total too big", reader<ListInvoicesResponse>(),
       R"({"invoices":[],"totalInvoices":2147483648,"hasMore":false})",
       "invalid value: integer `2147483648`, expected i32 for field `totalInvoices` in struct ListInvoicesResponse"},
      {"invoice lacks amountPaid", reader<ListInvoicesResponse>(),
       R"({"invoices":[)" + kInvoice +
           R"(,{"id":"in_2","created":1,"amountPaidDisplay":"$1","currency":"usd","status":"paid"}],"totalInvoices":2,"hasMore":true})",
       "missing field `amountPaid` in struct Invoice at invoices[1]"},
      {"hasMore as string", reader<ListInvoicesResponse>(), R"({"invoices":[],"totalInvoices":0,"hasMore":"no"})",
       "invalid type: string \"no\", expected a boolean for field `hasMore` in struct ListInvoicesResponse"},
      {"not JSON", reader<ListInvoicesResponse>(), "<html>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = c.reader(c.text);
    // The null test must come first, since the second half reads the character behind the pointer.
    if (c.error && *c.error == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    // Reading the error below needs a failed result, so an unexpected success ends the whole test
    // here and later rows do not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::JsonError);
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(AccountRecords, UserWritesNullNameAndOptionalUserWritesNull) {
  // A missing name and an explicit null read alike, and both are written as null.
  for (const char* text : {R"({"id":"u","email":"e","role":"r"})", R"({"id":"u","email":"e","name":null,"role":"r"})"}) {
    auto u = FrontendUser::parse(text);
    ASSERT_TRUE(u.has_value());
    EXPECT_FALSE(u->name.has_value());
    EXPECT_EQ(u->to_json_string(), R"({"id":"u","email":"e","name":null,"role":"r"})");
  }
  EXPECT_EQ(optional_user_to_json_string(std::nullopt), "null");
  auto u = FrontendUser::parse(kUser);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(optional_user_to_json_string(*u), kUser);
  // A negative lifetime is read as it stands; parsing applies no lower bound.
  auto auth = AuthDataResponse::parse(R"({"user":)" + kUser + R"(,"token":"t","tokenType":"Bearer","expiresIn":-5})");
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->user, *u);
  EXPECT_EQ(auth->expires_in, -5);
}

TEST(AccountRecords, InvoicesRoundTripWithNullsForAbsentValues) {
  // Keys arrive in another order than the writer uses, so the comparison below shows that output
  // order does not follow input order.
  auto list = ListInvoicesResponse::parse(R"({"hasMore":true,"totalInvoices":1,"invoices":[)" + kInvoice + "]}");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  const Invoice& inv = list->invoices.at(0);
  EXPECT_FALSE(inv.due_date.has_value());
  EXPECT_FALSE(inv.invoice_pdf_url.has_value());
  const std::string written = list->to_json_string();
  EXPECT_EQ(written,
            R"({"invoices":[{"id":"in_1","created":1700000000,"dueDate":null,"amountPaidDisplay":"$5.00",)"
            R"("amountPaid":500,"currency":"usd","status":"paid","invoicePdfUrl":null}],"totalInvoices":1,"hasMore":true})");
  // The first text omitted the optional keys while this one holds nulls, yet both must give equal
  // records.
  auto again = ListInvoicesResponse::parse(written);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *list);
}

TEST(AccountRecords, PromptOptionalDescription) {
  auto p = DefaultSystemPrompt::parse(
      R"({"id":"p","taskType":"text_improvement","systemPrompt":"Be brief","version":"3","createdAt":-1,"updatedAt":2})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->system_prompt, "Be brief");
  EXPECT_FALSE(p->description.has_value());
  EXPECT_EQ(p->created_at, -1);
}

TEST(ProjectFileInfo, WritesEveryKeyInOrder) {
  // Covers the number edges: size holds 18446744073709551615, the largest unsigned 64-bit value,
  // while modifiedAt may be -1. Quotes in a path are escaped on output, slashes are not.
  std::vector<ProjectFileInfo> files = {
      {"src/a.cpp", "a.cpp", 1234, 1700000000123, false},
      {"src", "src", std::nullopt, std::nullopt, false},
      {"img/\"q\".png", "\"q\".png", 18446744073709551615ull, -1, true},
  };
  EXPECT_EQ(project_files_to_json_string(files),
            R"([{"path":"src/a.cpp","name":"a.cpp","size":1234,"modifiedAt":1700000000123,"isBinary":false},)"
            R"({"path":"src","name":"src","size":null,"modifiedAt":null,"isBinary":false},)"
            R"({"path":"img/\"q\".png","name":"\"q\".png","size":18446744073709551615,"modifiedAt":-1,"isBinary":true}])");
  EXPECT_EQ(project_files_to_json_string({}), "[]");
}

}  // namespace
}  // namespace vantrel::models
