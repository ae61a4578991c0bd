#pragma once
// The page's HTTP client (libcurl), limited to the fetch scope of the calling window:
//   plugin:http|fetch             {clientConfig: {method, url, headers, data, maxRedirections?}}  request id
//   plugin:http|fetch_send        {rid}   {status, statusText, url, headers, rid} (rid of the body)
//   plugin:http|fetch_read_body   {rid}   the body as an array of bytes
//   plugin:http|fetch_cancel      {rid}   null
//   plugin:http|fetch_cancel_body {rid}   null
// The URL is checked against the scope when the request is made, and every redirect target again
// before it is followed ("url not allowed on the configured scope: {}"); "data:" URLs (the scheme
// in any case) are answered locally. What goes out is the URL as it was checked, written again
// from its parsed form, so that the scope and libcurl read the same host; a host that looks like
// a number but is not written as four decimal numbers (2130706433, 0x7f.1, 127.1, 0177.0.0.1, or
// an IPv6 literal that maps an IPv4 address) is refused, since resolvers read such forms as
// addresses the scope never saw, and so is a URL whose
// host the parser read only in part ("127.0.0.1.example.org").

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "framework/plugin.hpp"

namespace vantrel::plugins {

class HttpFetchPlugin final : public framework::Plugin, public std::enable_shared_from_this<HttpFetchPlugin> {
 public:
  explicit HttpFetchPlugin(std::shared_ptr<const context::ApplicationContext> app) : app_(std::move(app)) {}
  std::string_view name() const override { return "http"; }
  bool invoke(std::string_view command, framework::Invocation&& invocation, const framework::PluginGrant&) override;

  struct Request {
    std::string method = "GET";
    // How the request is answered, decided by the scope check when it was made: sent (to `url`,
    // the checked URL as written again) or answered from the data URL itself.
    context::FetchVerdict verdict = context::FetchVerdict::refuse;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    int max_redirections = 20;
    context::HttpFetchScope scope;
  };
  struct Body {
    std::string bytes;
  };

 private:
  std::shared_ptr<const context::ApplicationContext> app_;
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Request> requests_;
  std::map<std::uint64_t, Body> bodies_;
};

}  // namespace vantrel::plugins
