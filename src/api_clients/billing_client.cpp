/*
 * Builds the billing and consent clients, each calling create_http_client for itself and keeping
 * the server URL and refresh context it is given.
 */
#include "api_clients/billing_client.hpp"

#include "api_clients/server_proxy_client.hpp"

namespace vantrel::api_clients {

BillingClient::BillingClient(std::string server_url, auth::RefreshContext auth)
    : server_url_(std::move(server_url)), http_(create_http_client()), auth_(std::move(auth)) {}

ConsentClient::ConsentClient(std::string server_url, auth::RefreshContext auth)
    : server_url_(std::move(server_url)), http_(create_http_client()), auth_(std::move(auth)) {}

}  // namespace vantrel::api_clients
