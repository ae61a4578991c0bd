#pragma once
// The fake's default answers for the billing, consent and invoice-file routes.

#include <optional>
#include <string>

#include "fake_server.hpp"

namespace vantrel::fake_server {

// The sample invoice file served at /invoices/files/{name}.
std::string sample_invoice_pdf(const std::string& name);

// The answer of a billing, consent or invoice-file route, or none for another path. `base_url`
// is the fake's own address (the invoice list points its PDF addresses there).
std::optional<Reply> billing_route(const RecordedRequest& req, const std::string& base_url);

}  // namespace vantrel::fake_server
