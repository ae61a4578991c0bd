/*
 * Reads the billing server's invoice list from JSON and writes it back under the same camelCase
 * keys. ListInvoicesResponse::parse takes the answer's text and hands it to the shared decoder,
 * naming the list as target type; to_json_string goes the other way by turning the to_json tree
 * into text. Invoice supplies the same pair of conversions for one element.
 */
#include "models/invoice.hpp"

#include "runtime/json.hpp"

namespace vantrel::models {

namespace json = runtime::json;

Result<Invoice> Invoice::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "Invoice", path);
  Invoice i;
  // The two keys read with optional are the two std::optional members. The others have plain
  // members, where a missing key would look like a real 0 or empty text, so they are required.
  r.required("id", i.id)
      .required("created", i.created)
      .optional("dueDate", i.due_date)
      .required("amountPaidDisplay", i.amount_paid_display)
      .required("amountPaid", i.amount_paid)
      .required("currency", i.currency)
      .required("status", i.status)
      .optional("invoicePdfUrl", i.invoice_pdf_url);
  return std::move(r).finish(std::move(i));
}

json::OrderedValue Invoice::to_json() const {
  // The tree keeps insertion order, so the order of these calls is the key order in the text.
  return json::ObjectWriter()
      .field("id", id)
      .field("created", created)
      .field("dueDate", due_date)
      .field("amountPaidDisplay", amount_paid_display)
      .field("amountPaid", amount_paid)
      .field("currency", currency)
      .field("status", status)
      .field("invoicePdfUrl", invoice_pdf_url)
      .take();
}

Result<ListInvoicesResponse> ListInvoicesResponse::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "ListInvoicesResponse", path);
  ListInvoicesResponse l;
  r.required("invoices", l.invoices).required("totalInvoices", l.total_invoices).required("hasMore", l.has_more);
  return std::move(r).finish(std::move(l));
}

Result<ListInvoicesResponse> ListInvoicesResponse::parse(std::string_view text) {
  return json::decode_text<ListInvoicesResponse>(text);
}

json::OrderedValue ListInvoicesResponse::to_json() const {
  return json::ObjectWriter()
      .field("invoices", invoices)
      .field("totalInvoices", total_invoices)
      .field("hasMore", has_more)
      .take();
}

std::string ListInvoicesResponse::to_json_string() const { return json::to_text(to_json()); }

}  // namespace vantrel::models
