#pragma once
// The clients of the billing and consent endpoints, one per selected server URL. Their requests
// are added with the billing and consent features; here they carry what the slots need.

#include <memory>
#include <string>

#include "api_clients/http_client.hpp"
#include "auth/token_refresh.hpp"

namespace vantrel::api_clients {

class BillingClient {
 public:
  BillingClient(std::string server_url, auth::RefreshContext auth);
  const std::string& server_url() const noexcept { return server_url_; }
  const std::shared_ptr<HttpClient>& http() const noexcept { return http_; }
  const auth::RefreshContext& auth_context() const noexcept { return auth_; }

 private:
  std::string server_url_;
  std::shared_ptr<HttpClient> http_;
  auth::RefreshContext auth_;
};

class ConsentClient {
 public:
  ConsentClient(std::string server_url, auth::RefreshContext auth);
  const std::string& server_url() const noexcept { return server_url_; }
  const std::shared_ptr<HttpClient>& http() const noexcept { return http_; }
  const auth::RefreshContext& auth_context() const noexcept { return auth_; }

 private:
  std::string server_url_;
  std::shared_ptr<HttpClient> http_;
  auth::RefreshContext auth_;
};

}  // namespace vantrel::api_clients
