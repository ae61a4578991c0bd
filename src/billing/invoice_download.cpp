/*
 * Fetches an invoice's PDF over HTTP and stores it in the user's Downloads folder. The address is
 * checked first, then requested in a loop that follows redirects one at a time and puts each
 * target through the same destination check before asking for it. The body is gathered in memory
 * under a size limit. Only after its last chunk has arrived is the folder looked up and the file
 * written, so a failed transfer never touches the disk.
 */
#include "billing/invoice_download.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "utils/beneath.hpp"
#include "utils/fs_utils.hpp"
#include "utils/path_utils.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::billing {

namespace {

using api_clients::HttpRequest;

const log::Logger* logger() { return log::get("app::commands::billing_commands"); }

// An empty HOME counts as unset and falls through to the user database. The result is copied into
// a string because getpwuid returns a pointer to storage that a later call may overwrite.
std::optional<std::string> home_directory() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir);
  return std::nullopt;
}

// XDG_DOWNLOAD_DIR="$HOME/…" or an absolute path, from user-dirs.dirs; none when absent, unreadable,
// or naming the home folder itself (how xdg-user-dirs switches a folder off).
std::optional<std::string> xdg_download_dir(const std::string& home) {
  // A relative XDG_CONFIG_HOME is ignored just like a missing one; only a value starting with "/"
  // replaces ~/.config.
  std::string config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/')
    config = c;
  else
    config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  std::optional<std::string> found;
  // The whole file is read and the last usable line wins. A later line that names the home folder
  // also resets an earlier find to none.
  while (std::getline(in, line)) {
    std::string_view l = line;
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    // The key with its opening quote is 18 characters, so a line needs at least 19 for the closing
    // quote to be a separate character. Without the size test, a line that is just the key would
    // pass on its opening quote and the length computed below would wrap around.
    if (!l.starts_with(kKey) || l.size() < kKey.size() + 1 || l.back() != '"') continue;
    std::string_view value = l.substr(kKey.size(), l.size() - kKey.size() - 1);
    std::string path;
    if (value.starts_with("$HOME")) {
      std::string_view rest = value.substr(5);
      // Only "$HOME" alone or followed by "/" is the variable: "$HOME/Files" gives home +
      // "/Files", while "$HOMEWORK" is skipped.
      if (!rest.empty() && rest.front() != '/') continue;
      path = home + std::string(rest);
    } else if (value.starts_with("/")) {
      path = std::string(value);
    } else {
      continue;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are dropped on both sides before comparing. With a home of "/home/u/", the
    // value "$HOME/" becomes "/home/u//", is cut to "/home/u" and still matches the home folder.
    std::string bare_home = home;
    while (bare_home.size() > 1 && bare_home.back() == '/') bare_home.pop_back();
    found = path == bare_home ? std::nullopt : std::optional<std::string>(path);
  }
  return found;
}

// Other 3xx statuses, such as 304, are not followed; the caller reports them as HTTP errors.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirect target resolved against the address that answered.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  // The base must be an absolute URL, but the target may be relative: "/files/1.pdf" keeps the
  // base's scheme and host. Both parse results are views into the arguments, so the resolved
  // address is built in a url object that owns its text.
  auto b = boost::urls::parse_uri(base);
  auto r = boost::urls::parse_uri_reference(location);
  if (!b || !r) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return std::nullopt;
  return std::string(out.buffer());
}

// The https rule of the invoice addresses: the one of every credential-carrying request.
std::optional<std::string> destination_refusal(std::string_view url) {
  // The sense is inverted here: a value is the reason for refusal, and none means that the
  // destination is allowed.
  auto allowed = api_clients::check_bearer_destination(url);
  if (allowed) return std::nullopt;
  return allowed.error();
}

// Only a header made up entirely of digits that fit in size_t counts. An empty, signed,
// overflowing or otherwise odd value such as "12, 12" is treated as no declared length, which
// leaves the limit to the reading loop.
std::optional<std::size_t> content_length(const api_clients::ResponseStream& stream) {
  auto h = stream.header("Content-Length");
  if (!h) return std::nullopt;
  std::size_t n = 0;
  auto [ptr, ec] = std::from_chars(h->data(), h->data() + h->size(), n);
  if (ec != std::errc() || ptr != h->data() + h->size()) return std::nullopt;
  return n;
}

std::string size_refusal(std::size_t max_bytes) {
  return "Failed to read PDF bytes: the PDF is larger than the limit of " + std::to_string(max_bytes) +
         " bytes";
}

// Writes the bytes to a temporary file in the folder, syncs it and renames it to `name`; 0 or
// the errno. Nothing is left behind on failure.
int save_complete_file(const std::string& folder, const std::string& name, const std::string& bytes) {
  // O_PATH gives a handle that serves only to locate the folder, so read permission on it is not
  // needed. O_DIRECTORY makes the open fail when the path is something else. A missing folder is
  // not created: the caller gets ENOENT.
  int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  utils::ResolvedPath target{utils::UniqueFd(dir), name, folder + "/" + name};
  return utils::replace_file_at(target, bytes);
}

}  // namespace

std::optional<std::string> downloads_directory() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  if (auto xdg = xdg_download_dir(*home)) return xdg;
  std::string h = *home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  // A home of "/" is special because the loop above keeps its one slash; plain joining would give
  // "//Downloads".
  return h == "/" ? std::string("/Downloads") : h + "/Downloads";
}

std::string invoice_file_name(std::string_view invoice_id, std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The stamp takes 15 characters (8 digits, "_", 6 digits) and a terminating null, so 32 bytes
  // are enough for four-digit years.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  return "invoice_" + utils::sanitize_filename(invoice_id) + "_" + stamp + "_download.pdf";
}

// The order of the tests decides which message is shown: an overlong address with a wrong scheme
// is reported for its length.
Status validate_pdf_url(std::string_view pdf_url) {
  if (pdf_url.empty()) return {};
  if (pdf_url.size() > kMaxPdfUrlLength)
    return fail(AppError::ValidationError("PDF URL URL exceeds maximum length"));
  if (!pdf_url.starts_with("http://") && !pdf_url.starts_with("https://"))
    return fail(AppError::ValidationError("PDF URL must be a valid HTTP or HTTPS URL"));
  if (auto refusal = destination_refusal(pdf_url))
    return fail(AppError::ValidationError("PDF URL must use HTTPS: " + *refusal));
  return {};
}

runtime::Task<Result<std::string>> download_invoice_pdf(std::shared_ptr<api_clients::HttpClient> http,
                                                        std::string invoice_id, std::string pdf_url,
                                                        InvoiceDownloadLimits limits) {
  auto valid = validate_pdf_url(pdf_url);
  if (!valid) co_return fail(std::move(valid).error());

  std::string url = pdf_url;
  std::string bytes;
  // The counter holds the redirects already followed, not the requests. With a limit of 5, hops 0
  // to 5 allow six requests, and a redirect in answer to the sixth is refused.
  for (int hop = 0;; ++hop) {
    auto opened_op = http->open(HttpRequest::get(url));
    auto opened = co_await std::move(opened_op);
    if (!opened) co_return fail(AppError::NetworkError("Failed to download PDF: " + opened.error().message));
    api_clients::ResponseStream stream = std::move(*opened);
    const std::uint16_t status = stream.status();  // abort() lets go of the response
    if (is_redirect(status)) {
      std::optional<std::string> location;
      // The target is copied into an owned string before abort() releases the response it came
      // from.
      if (auto h = stream.header("Location")) location = std::string(*h);
      stream.abort();
      if (!location)
        co_return fail(
            AppError::NetworkError("Failed to download PDF: HTTP " + api_clients::status_text(status)));
      if (hop >= limits.max_redirects)
        co_return fail(AppError::NetworkError("Failed to download PDF: too many redirects"));
      // Here url is still the address that just answered, so on a second hop a relative target
      // resolves against the first redirect's address, not against the invoice's original one.
      auto next = resolve_location(url, *location);
      if (!next) co_return fail(AppError::NetworkError("Failed to download PDF: invalid redirect address"));
      if (auto refusal = destination_refusal(*next))
        co_return fail(AppError::NetworkError("Failed to download PDF: redirect refused: " + *refusal));
      url = std::move(*next);
      continue;
    }
    if (status < 200 || status >= 300) {
      stream.abort();
      co_return fail(
          AppError::NetworkError("Failed to download PDF: HTTP " + api_clients::status_text(status)));
    }
    // An honest oversized length is refused before any of the body is read. A length exactly equal
    // to the limit passes.
    if (auto declared = content_length(stream); declared && *declared > limits.max_bytes) {
      stream.abort();
      co_return fail(AppError::NetworkError(size_refusal(limits.max_bytes)));
    }
    // The limit is enforced again on the bytes received, because the length may have been absent
    // or too small.
    for (;;) {
      auto chunk_op = stream.next_chunk();
      auto chunk = co_await std::move(chunk_op);
      if (!chunk)
        co_return fail(AppError::NetworkError("Failed to read PDF bytes: " + chunk.error().message));
      // A successful read without a chunk marks the end of the body.
      if (!*chunk) break;
      // The sum is tested before appending, so the buffer never grows beyond max_bytes.
      if (bytes.size() + (*chunk)->size() > limits.max_bytes) {
        stream.abort();
        co_return fail(AppError::NetworkError(size_refusal(limits.max_bytes)));
      }
      bytes += **chunk;
    }
    break;
  }

  auto folder = downloads_directory();
  if (!folder) co_return fail(AppError::FileSystemError("Could not find Downloads directory"));
  const std::string name = invoice_file_name(invoice_id, runtime::system_now());
  const std::string path = *folder + "/" + name;
  // The closure owns its folder, name and data, so it does not refer to the coroutine's locals
  // while it runs. The PDF bytes are moved into it, which leaves the local buffer unusable from
  // here on.
  auto write = [folder = *folder, name, data = std::move(bytes)] {
    return save_complete_file(folder, name, data);
  };
  auto error_op = runtime::blocking(std::move(write));
  int error = co_await std::move(error_op);
  if (error != 0)
    co_return fail(
        AppError::FileSystemError("Failed to save PDF: " + utils::write_error_text(error)));
  // A path on disk may hold bytes that are not UTF-8. The log and the caller get a readable form,
  // which in that case differs from the real file name.
  std::string shown = utils::to_utf8_lossy(path);
  logger()->info("Successfully downloaded invoice PDF to: {}", shown);
  co_return shown;
}

}  // namespace vantrel::billing
