#pragma once
// Texts of the billing request addresses: percent-encoding of one value, the query convention of
// the billing requests, and the serialisation that a URL parser applies before sending.

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::billing {

// Every byte outside ASCII letters, digits and "-", ".", "_", "~" as "%XX" (upper-case hex); a
// space is "%20".
std::string percent_encode_component(std::string_view text);

// "?" and the pieces joined with "&", or "" when there are none.
std::string query_suffix(const std::vector<std::string>& pieces);

// The URL as a WHATWG URL parser serialises it: after the authority, bytes that may not stand
// raw are percent-encoded (controls, space, '"', '<', '>' and bytes above 0x7E; in the path also
// '`', '{' and '}'; in the query also "'"), "%" sequences are kept, and a "#" starts a fragment,
// which is not sent.
std::string serialize_request_url(std::string_view url);

}  // namespace vantrel::billing
