#pragma once
// The user's invoices as the billing server lists them; written back to the page with the same keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace vantrel::models {

struct Invoice {
  std::string id;
  std::int64_t created = 0;
  std::optional<std::int64_t> due_date;
  std::string amount_paid_display;
  std::int64_t amount_paid = 0;
  std::string currency;
  std::string status;
  std::optional<std::string> invoice_pdf_url;

  friend bool operator==(const Invoice&, const Invoice&) = default;
  static Result<Invoice> from_json(const nlohmann::json& value, std::string_view path = {});
  nlohmann::ordered_json to_json() const;
};

struct ListInvoicesResponse {
  std::vector<Invoice> invoices;
  std::int32_t total_invoices = 0;
  bool has_more = false;

  friend bool operator==(const ListInvoicesResponse&, const ListInvoicesResponse&) = default;
  static Result<ListInvoicesResponse> from_json(const nlohmann::json& value, std::string_view path = {});
  // Strict read of an answer body (a key given twice fails).
  static Result<ListInvoicesResponse> parse(std::string_view text);
  nlohmann::ordered_json to_json() const;
  // {"invoices":[...],"totalInvoices":..,"hasMore":..}
  std::string to_json_string() const;
};

}  // namespace vantrel::models
