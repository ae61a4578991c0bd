#pragma once
// Saving an invoice's PDF in the user's Downloads folder.
//
// The address must be https (plain http only to a loopback host, as for every request that
// could carry a credential); redirects are followed by hand, at most kMaxInvoiceRedirects, and
// each target must pass the same rule. The body may be at most kMaxInvoiceBytes; a larger one is
// refused while it arrives. The bytes go to a temporary file in the Downloads folder, synced, and
// renamed to "invoice_{id}_{%Y%m%d_%H%M%S UTC}_download.pdf" only when complete, so a failed
// download or write leaves no partial file. The identifier goes through sanitize_filename, so the
// file always lands directly in the folder.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api_clients/http_client.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::billing {

inline constexpr std::size_t kMaxInvoiceBytes = 20u << 20;  // 20 MiB
inline constexpr int kMaxInvoiceRedirects = 5;
inline constexpr std::size_t kMaxPdfUrlLength = 2048;

struct InvoiceDownloadLimits {
  std::size_t max_bytes = kMaxInvoiceBytes;
  int max_redirects = kMaxInvoiceRedirects;
};

// The Downloads folder: XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (or
// ~/.config/user-dirs.dirs) when it names a folder other than the home folder, else the home
// folder joined with "Downloads". The home folder is $HOME when set and not empty, else the
// account's home in the user database. None without a home folder. Not created.
std::optional<std::string> downloads_directory();

// "invoice_{sanitized id}_{YYYYmmdd_HHMMSS}_download.pdf" for the given instant (UTC).
std::string invoice_file_name(std::string_view invoice_id, std::chrono::system_clock::time_point when);

// The checks made before anything is sent: the length (2048 bytes at most: ValidationError
// "PDF URL URL exceeds maximum length"), the scheme ("http://" or "https://" in lower case:
// "PDF URL must be a valid HTTP or HTTPS URL") and the https rule ("PDF URL must use HTTPS: {}").
// An empty text passes; the request then fails.
Status validate_pdf_url(std::string_view pdf_url);

// Fetches the PDF with `http` (no token, no header of its own) and saves it; the full path of the
// file. ValidationError (above), NetworkError "Failed to download PDF: {}", "Failed to download
// PDF: HTTP {status}", "Failed to read PDF bytes: {}", FileSystemError "Could not find Downloads
// directory", "Failed to save PDF: {}".
runtime::Task<Result<std::string>> download_invoice_pdf(std::shared_ptr<api_clients::HttpClient> http,
                                                        std::string invoice_id, std::string pdf_url,
                                                        InvoiceDownloadLimits limits = {});

}  // namespace vantrel::billing
