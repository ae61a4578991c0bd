#pragma once
// The consent check of one server: GET {server}/api/consent/verify?region={region} with the
// stored token as it is (never refreshed, never resent) and errors of its own:
//   no token                    AuthError "No authentication token available"
//   no response                 NetworkError "Request failed: {}"
//   a status outside 200-299    ExternalServiceError "Server error: {}" ("401 Unauthorized")
//   a body that does not read   InvalidResponse "Failed to parse response: {}"

#include <memory>
#include <string>

#include "api_clients/billing_client.hpp"
#include "billing/billing_records.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::billing {

inline constexpr std::string_view kConsentVerifyPath = "/api/consent/verify";

runtime::Task<Result<ConsentVerificationResponse>> verify_consent(
    std::shared_ptr<const api_clients::ConsentClient> client, std::string region);

}  // namespace vantrel::billing
