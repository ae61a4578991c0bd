// Saving invoice PDFs in the XDG Downloads folder of a temporary home: the file name, the https
// and redirect rules, the size limit, statuses, and that no partial or temporary file is left.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "billing/invoice_download.hpp"
#include "billing_host.hpp"
#include "billing_routes.hpp"

namespace vantrel::billing_test {
namespace {

namespace fs = std::filesystem;

// Opens in binary so that the bytes can be compared unchanged with the fake server's sample. A
// file that cannot be opened gives an empty string instead of an exception, so a missing PDF shows
// up as a content mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names only, sorted because directory iteration has no fixed order. The error code keeps a
// missing folder from throwing: it gives an empty list, so an empty result alone does not prove
// that the folder exists.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Member order matters here: the home folder must exist before the paths and HOME derived from it,
// and both environment variables are set before the host is built. Destruction runs in reverse, so
// the host goes before the folder it saved into.
class InvoiceDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(downloads);
    // 2024-03-05 07:08:09 UTC
    runtime::set_system_now_override(std::chrono::system_clock::time_point(std::chrono::seconds(1709622489)));
  }
  // The clock override is not tied to the fixture's lifetime, so without this reset later tests in
  // the same process would keep running at the fixed time.
  void TearDown() override { runtime::set_system_now_override(std::nullopt); }

  // Hands back the result without asserting success, because many tests expect a refusal and read
  // its code and message.
  test_support::InvokeResult download(const std::string& id, const std::string& url) {
    return host.invoke("download_invoice_pdf_command", {{"invoiceId", id}, {"pdfUrl", url}});
  }
  std::string file_url(const std::string& name) const {
    return host.server.base_url() + "/invoices/files/" + name;
  }

  test_support::TempFolder home;
  fs::path downloads = home.path() / "Downloads";
  ScopedEnv home_env{"HOME", home.path().string()};
  // A config folder inherited from the machine running the tests could name a download folder
  // outside the temporary home.
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  BillingHost host;
};

// The host's session holds a valid token by default, so the missing Authorization header shows
// that the download leaves it out, not that there was none to send.
TEST_F(InvoiceDownload, SavedUnderItsNameWithoutAToken) {
  auto r = download("in_1ABC", file_url("in_1ABC.pdf"));
  ASSERT_TRUE(r.ok) << r.text;
  // The name is built from the identifier and the UTC time of the fixed clock, 07:08:09 becoming
  // 070809; the file name in the URL plays no part.
  const fs::path want = downloads / "invoice_in_1ABC_20240305_070809_download.pdf";
  EXPECT_EQ(r.value, want.string());
  EXPECT_EQ(read_file(want), fake_server::sample_invoice_pdf("in_1ABC.pdf"));
  // Comparing the whole listing, not just looking for the wanted file, also catches a leftover
  // temporary file.
  EXPECT_EQ(entries(downloads), std::vector<std::string>{want.filename().string()});
  auto sent = only_request(host.server, "/invoices/files/in_1ABC.pdf");
  EXPECT_FALSE(sent.header("Authorization"));

  // The same invoice in the same second replaces the file.
  ASSERT_TRUE(download("in_1ABC", file_url("other.pdf")).ok);
  EXPECT_EQ(read_file(want), fake_server::sample_invoice_pdf("other.pdf"));
  EXPECT_EQ(entries(downloads).size(), 1u);
}

TEST_F(InvoiceDownload, IdentifierCannotLeaveTheFolder) {
  for (const char* id : {"../../escape", "a/b", "..", "/etc/passwd", ""}) {
    SCOPED_TRACE(id);
    auto r = download(id, file_url("x.pdf"));
    ASSERT_TRUE(r.ok) << r.text;
    fs::path saved = r.value.get<std::string>();
    // A separator surviving from the identifier would give the saved path another parent, so this
    // one comparison covers the slash and dot-dot cases alike. The empty identifier must still
    // give a usable name.
    EXPECT_EQ(saved.parent_path(), downloads);
    EXPECT_TRUE(fs::is_regular_file(saved));
  }
  EXPECT_FALSE(fs::exists(home.path() / "escape"));
}

TEST_F(InvoiceDownload, AddressRulesBeforeAnyRequest) {
  const std::string base = "https://files.example.com/";
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {base + std::string(2049 - base.size(), 'a'), "Validation error: PDF URL URL exceeds maximum length"},
      {"HTTPS://files.example.com/a.pdf", "Validation error: PDF URL must be a valid HTTP or HTTPS URL"},
      {"ftp://files.example.com/a.pdf", "Validation error: PDF URL must be a valid HTTP or HTTPS URL"},
      {"http://files.example.com/a.pdf", "Validation error: PDF URL must use HTTPS: "},
      {"http://127.0.0.1.example.com/a.pdf", "Validation error: PDF URL must use HTTPS: "},
      {"http://", "Validation error: PDF URL must use HTTPS: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    auto r = download("in_1", c.url);
    EXPECT_EQ(r.error_code(), "VALIDATION_ERROR");
    EXPECT_EQ(r.error_message().rfind(c.error, 0), 0u) << r.error_message();
  }
  EXPECT_EQ(host.server.request_count(), 0u);

  // An empty address passes the rules above and fails only when the fetch is tried, hence a
  // network error instead of a validation error.
  auto empty = download("in_1", "");
  EXPECT_EQ(empty.error_code(), "NETWORK_ERROR");
  EXPECT_EQ(empty.error_message().rfind("Network error: Failed to download PDF: ", 0), 0u)
      << empty.error_message();

  // 2048 bytes pass the length check.
  std::string url = file_url("long.pdf") + "?pad=";
  url += std::string(2048 - url.size(), 'p');
  ASSERT_EQ(url.size(), 2048u);
  EXPECT_TRUE(download("in_1", url).ok);
  EXPECT_EQ(entries(downloads).size(), 1u);
}

TEST_F(InvoiceDownload, RedirectsAndStatuses) {
  auto followed = download("in_2", host.server.base_url() + "/invoices/redirect/in_2.pdf");
  ASSERT_TRUE(followed.ok) << followed.text;
  EXPECT_EQ(read_file(followed.value.get<std::string>()), fake_server::sample_invoice_pdf("in_2.pdf"));
  // Removed so that the empty listing at the end of the test speaks for the failed downloads
  // alone.
  fs::remove(followed.value.get<std::string>());

  // The first address is acceptable and only the redirect target breaks the HTTPS rule, so the
  // rule has to be applied to the Location as well.
  Reply away = Reply::empty(302);
  away.with_header("Location", "http://files.example.com/in_3.pdf");
  host.server.enqueue("GET", "/away", away);
  auto refused = download("in_3", host.server.base_url() + "/away");
  EXPECT_EQ(refused.error_code(), "NETWORK_ERROR");
  EXPECT_EQ(refused.error_message().rfind("Network error: Failed to download PDF: redirect refused: ", 0), 0u)
      << refused.error_message();

  Reply loop = Reply::empty(307);
  loop.with_header("Location", "/loop");
  // A fixed reply, since the same path is requested again on every hop.
  host.server.set_fixed("GET", "/loop", loop);
  auto looping = download("in_4", host.server.base_url() + "/loop");
  EXPECT_EQ(looping.error_message(), "Network error: Failed to download PDF: too many redirects");
  // The first request plus one for each redirect followed; the redirect after that is refused
  // without another request.
  EXPECT_EQ(host.server.request_count("/loop"), static_cast<std::size_t>(billing::kMaxInvoiceRedirects + 1));

  host.server.enqueue("GET", "/invoices/files/gone.pdf", Reply::text(404, "no"));
  auto missing = download("in_5", file_url("gone.pdf"));
  EXPECT_EQ(missing.error_code(), "NETWORK_ERROR");
  EXPECT_EQ(missing.error_message(), "Network error: Failed to download PDF: HTTP 404 Not Found");
  EXPECT_TRUE(entries(downloads).empty());
}

// Calls the download function directly, because the command takes only an identifier and an
// address and the cap has to vary.
TEST_F(InvoiceDownload, SizeLimit) {
  auto http = host.session.billing(host.server.base_url())->http();
  const std::string body = fake_server::sample_invoice_pdf("x.pdf");
  auto fetch = [&](const std::string& url, std::size_t cap) {
    billing::InvoiceDownloadLimits limits;
    limits.max_bytes = cap;
    return runtime::block_on(billing::download_invoice_pdf(http, "in_1", url, limits));
  };
  // The limit is inclusive: a body of exactly the cap is saved, and one byte less of allowance
  // refuses the same body.
  auto at_cap = fetch(file_url("x.pdf"), body.size());
  ASSERT_TRUE(at_cap) << at_cap.error().display();
  fs::remove(*at_cap);

  auto declared = fetch(file_url("x.pdf"), body.size() - 1);
  ASSERT_FALSE(declared);
  EXPECT_EQ(
      declared.error().display().rfind("Network error: Failed to read PDF bytes: the PDF is larger than", 0),
      0u)
      << declared.error().display();

  // Without a Content-Length the limit holds while the body arrives.
  Reply chunked = Reply::text(200, "");
  // Thirty bytes in three chunks against a cap of 25: the total is 10, then 20, and only the third
  // chunk passes the limit, after part of the body has already arrived.
  chunked.chunks = {std::string(10, 'a'), std::string(10, 'b'), std::string(10, 'c')};
  host.server.enqueue("GET", "/chunked", chunked);
  auto streamed = fetch(host.server.base_url() + "/chunked", 25);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().code(), "NETWORK_ERROR");
  EXPECT_TRUE(entries(downloads).empty());
  EXPECT_EQ(billing::kMaxInvoiceBytes, 20u * 1024 * 1024);
}

TEST_F(InvoiceDownload, FolderProblemsLeaveNothingBehind) {
  // The target name is taken by a folder: the write fails and no temporary file stays.
  const fs::path blocked = downloads / "invoice_in_7_20240305_070809_download.pdf";
  fs::create_directories(blocked);
  auto r = download("in_7", file_url("in_7.pdf"));
  EXPECT_EQ(r.error_code(), "FILE_SYSTEM_ERROR");
  EXPECT_EQ(r.error_message().rfind("File system error: Failed to save PDF: ", 0), 0u) << r.error_message();
  EXPECT_EQ(entries(downloads), std::vector<std::string>{blocked.filename().string()});
  // Nothing may be moved into the blocking folder either, which the listing of its parent would
  // not reveal.
  EXPECT_TRUE(entries(blocked).empty());

  // No Downloads folder: fetched, then refused; the folder is not created.
  fs::remove_all(downloads);
  host.server.clear_log();
  auto gone = download("in_8", file_url("in_8.pdf"));
  EXPECT_EQ(gone.error_code(), "FILE_SYSTEM_ERROR");
  EXPECT_EQ(gone.error_message().rfind("File system error: Failed to save PDF: ", 0), 0u)
      << gone.error_message();
  // One request shows that the PDF is fetched before the missing folder is noticed.
  EXPECT_EQ(host.server.request_count("/invoices/files/in_8.pdf"), 1u);
  EXPECT_FALSE(fs::exists(downloads));
}

TEST_F(InvoiceDownload, XdgDownloadFolder) {
  const fs::path config = home.path() / "config";
  fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                           << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                           << "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
  fs::create_directories(home.path() / "Telechargements");
  // Set after the host was built, so the setting has to be read at the time of the download. The
  // named folder is created beforehand because a missing one is refused, not created.
  ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  auto r = download("in_9", file_url("in_9.pdf"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(fs::path(r.value.get<std::string>()).parent_path(), home.path() / "Telechargements");

  // A folder set to the home folder itself means "none": the default folder is used.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
  // Reopening the file truncated it, so only the new entry counts. The trailing slash in the value
  // must not hide that it equals the home folder.
  EXPECT_EQ(billing::downloads_directory(), downloads.string());
}

}  // namespace
}  // namespace vantrel::billing_test
