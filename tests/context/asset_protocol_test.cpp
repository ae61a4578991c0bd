// The asset scope and the asset request handler on a temporary tree with dot-names, symbolic
// links and "..".

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "context/asset_protocol.hpp"
#include "context/asset_scope.hpp"
#include "context/context.hpp"
#include "headless/scoped_env.hpp"

namespace vantrel::context {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own tree on disk and a scope built from the configured
// patterns, with the folder variables pointing into that tree. home_ plays the part of the user's
// home folder, so a test can ask for paths inside and outside the scope without touching the real
// one.
class AssetTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs side by side apart. A tree left by an earlier run
    // with the same pid is removed before the new one is made.
    root_ = fs::temp_directory_path() / ("vantrel_assets_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The temporary folder may itself be reached through a link. Resolving root_ here means that
    // the paths built from it later can be handed to contains_canonical, which compares resolved
    // paths. It has to follow create_directories, because canonical throws for a path that does
    // not exist.
    root_ = fs::canonical(root_);
    home_ = root_ / "home";
    write("Documents/a.txt", "a");
    write("Documents/sub/deep/clip.mp4", "0123456789");
    write("Documents/.config/c.txt", "c");
    write("Documents/.hidden.txt", "h");
    write("Documents/sub/.b", "b");
    write(".cache/thumbs/t.png", "png");
    write(".cache/sub/.b", "b");
    write(".local/share/com.vantrel/rec.wav", "wav");
    write(".local/share/other.app/private.db", "db");
    // This sibling's name begins with the same text as the application's data folder. A scope that
    // compared plain text prefixes, without stopping at "/", would let it in.
    write(".local/share/com.vantrel.db", "db");
    write("Desktop/d.txt", "d");
    write("Library/Preferences/p.plist", "p");
    fs::create_directories(home_ / "Documents/empty_dir");
    // The four links cover the directions that matter: a file link leading out, a folder link
    // leading out, a link from outside leading in, and a link with a plain name leading to a
    // dot-name.
    fs::create_symlink(home_ / "Desktop/d.txt", home_ / "Documents/escape.txt");
    fs::create_symlink(home_ / "Desktop", home_ / "Documents/linkdir");
    fs::create_symlink(home_ / "Documents/a.txt", home_ / "Desktop/into.txt");
    fs::create_symlink(home_ / "Documents/.config/c.txt", home_ / "Documents/visible.txt");

    // data is filled in although no configured pattern uses $DATA. The 403 for other.app therefore
    // comes from the pattern list and not from a folder that is unknown.
    folders_.app_data = home_ / ".local/share/com.vantrel";
    folders_.document = home_ / "Documents";
    folders_.cache = home_ / ".cache";
    folders_.data = home_ / ".local/share";
    scope_ = AssetScope::build(configured_scope(), configured_deny(), folders_);
  }
  // TearDown also runs after a failed ASSERT in the test body. remove_all deletes links themselves
  // and does not follow them.
  void TearDown() override { fs::remove_all(root_); }

  // Built once, on first use, and shared by the tests of this fixture. The two helpers below
  // return copies of its lists.
  static const ApplicationContext& configured() {
    static const ApplicationContext c = inner({});
    return c;
  }
  static std::vector<std::string> configured_scope() { return configured().configuration.app.security.asset_protocol.scope; }
  static std::vector<std::string> configured_deny() { return configured().configuration.app.security.asset_protocol.deny; }

  // The parent folders come first because ofstream does not create them and would fail without a
  // word. The stream is a temporary, so the content is flushed and the file closed at the end of
  // the statement.
  void write(const std::string& rel, const std::string& content) {
    fs::path p = home_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  // Joins without normalising, so ".." and "%2E" reach the handler just as a test wrote them. rel
  // must be relative: an absolute path would replace home_.
  std::string at(const std::string& rel) const { return (home_ / rel).string(); }

  fs::path root_, home_;
  UserFolders folders_;
  AssetScope scope_;
};

// Pins the order of the checks as well as their results. The path is resolved and judged against
// the scope first (403), then the file must exist and be regular (404), and what passes both is
// served (200). Documents/linkdir/missing.txt resolves to Desktop/missing.txt, which is outside,
// so it gives 403, while Documents/missing.txt is inside and gives 404.
TEST_F(AssetTree, ScopeAndStatusTable) {
  struct Case {
    std::string rel;
    int status;
  };
  // The leading-dot rule applies below the folder that a variable stands for, not to that folder's
  // own path. .cache/thumbs/t.png is served because .cache is the folder itself, while
  // .cache/sub/.b is refused for the name beneath it.
  const Case cases[] = {
      {"Documents/a.txt", 200},                   // directly in the documents folder
      {"Documents/sub/deep/clip.mp4", 200},       // any number of folders below
      {"Documents/sub/../a.txt", 200},            // ".." that stays inside
      {".cache/thumbs/t.png", 200},
      {".local/share/com.vantrel/rec.wav", 200},  // this application's data folder
      {"Desktop/into.txt", 200},                  // a link outside that leads inside is judged by its target
      {"Documents/.config/c.txt", 403},           // leading dot
      {"Documents/.hidden.txt", 403},
      {"Documents/sub/.b", 403},
      {".cache/sub/.b", 403},
      {"Documents/visible.txt", 403},             // a link inside that leads to a dot-name
      {".local/share/other.app/private.db", 403}, // another application's data: $DATA is not in the scope
      {".local/share/com.vantrel.db", 403},
      {"Desktop/d.txt", 403},
      {"Library/Preferences/p.plist", 403},
      {"Documents/escape.txt", 403},              // a link inside that leads out
      {"Documents/linkdir/d.txt", 403},           // through a linked folder
      {"Documents/../Desktop/d.txt", 403},        // ".." that leads out
      {"Documents/missing.txt", 404},
      {"Documents/sub/missing/x.mp4", 404},
      {"Documents/empty_dir", 404},               // not a regular file
      {"Desktop/missing.txt", 403},               // outside the scope comes before missing
      {"Documents/linkdir/missing.txt", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // nullopt means that the request carries no range, so a served file comes back whole with 200
    // and not 206.
    AssetResponse r = handle_asset_request(scope_, at(c.rel), std::nullopt);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // file_size follows links and "..", so for Desktop/into.txt the expected size is that of
      // Documents/a.txt, one byte.
      EXPECT_EQ(r.body.read_all().value().size(), fs::file_size(home_ / c.rel));
    } else {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

// The application's data folder is in the scope for its recordings, but its database, the
// database's side files and the backups are not.
TEST_F(AssetTree, TheDatabaseAndItsBackupsAreNotServed) {
  // SQLite keeps the -wal, -shm and -journal files beside its database, and the first can hold
  // committed pages that the main file does not have yet. They need the same refusal as the
  // database.
  write(".local/share/com.vantrel/appdata.db", "SQLite format 3");
  write(".local/share/com.vantrel/appdata.db-wal", "wal");
  write(".local/share/com.vantrel/appdata.db-shm", "shm");
  write(".local/share/com.vantrel/appdata.db-journal", "journal");
  write(".local/share/com.vantrel/backups/appdata_backup_20250101_000000.db", "backup");
  write(".local/share/com.vantrel/backups/nested/pre_restore_backup_x.db", "backup");
  write(".local/share/com.vantrel/videos/rec.webm", "webm");
  write(".local/share/com.vantrel/notes.txt", "n");
  // The link's own path matches the documents pattern and its name says nothing of a database. It
  // can be refused only by judging the resolved target.
  fs::create_symlink(home_ / ".local/share/com.vantrel/appdata.db", home_ / "Documents/db_link");
  struct Case {
    std::string rel;
    int status;
  };
  // The ".." row resolves to appdata.db itself. The two rows with 200 show that the refusals are
  // aimed at certain names and do not shut the whole data folder.
  const Case cases[] = {
      {".local/share/com.vantrel/appdata.db", 403},
      {".local/share/com.vantrel/appdata.db-wal", 403},
      {".local/share/com.vantrel/appdata.db-shm", 403},
      {".local/share/com.vantrel/appdata.db-journal", 403},
      {".local/share/com.vantrel/backups/appdata_backup_20250101_000000.db", 403},
      {".local/share/com.vantrel/backups/nested/pre_restore_backup_x.db", 403},
      {".local/share/com.vantrel/videos/../appdata.db", 403},
      {"Documents/db_link", 403},  // a link from an allowed folder is judged by its target
      {".local/share/com.vantrel/videos/rec.webm", 200},
      {".local/share/com.vantrel/notes.txt", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(handle_asset_request(scope_, at(c.rel), std::nullopt).status, c.status);
  }
}

// Pipes, devices and sockets are never opened, inside the scope or outside it, and nothing
// outside the scope is opened at all: the scope is judged first.
TEST_F(AssetTree, OnlyRegularFilesInsideTheScopeAreOpened) {
  // A blocking open of a pipe for reading waits until a writer appears, so a handler that opened
  // one could hang. The two pipes put that case outside the scope and inside it.
  ASSERT_EQ(::mkfifo(at("Desktop/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(at("Documents/pipe").c_str(), 0600), 0);
  fs::create_symlink(home_ / "Desktop/pipe", home_ / "Documents/pipe_link");
  // IN_NONBLOCK is what makes the later read return at once with an error when no event is queued.
  // Without it a passing row would block the test.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // A watch belongs to the file and not to the name, so opening through a link is seen too:
  // pipe_link leads to Desktop/pipe and escape.txt to Desktop/d.txt. The watches come after the
  // files were written, or those opens would be counted.
  for (const char* rel : {"Desktop/pipe", "Documents/pipe", "Desktop/d.txt"})
    ASSERT_GE(::inotify_add_watch(watch, at(rel).c_str(), IN_OPEN), 0) << rel;
  struct Case {
    std::string rel;
    int status;
  };
  const Case cases[] = {
      {"Desktop/pipe", 403},        // outside the scope
      {"Documents/pipe_link", 403}, // inside, leading to a pipe outside
      {"Documents/pipe", 404},      // inside, not a regular file
      {"Desktop/d.txt", 403},       // a regular file outside
      {"Documents/escape.txt", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(handle_asset_request(scope_, at(c.rel), std::nullopt).status, c.status);
    // The kernel fills this with inotify_event records, hence the alignment. The size matters as
    // well: a buffer too small for an event makes read fail, which would look the same as no
    // event.
    alignas(inotify_event) char events[4096];
    // Reading after each request ties an open to the row that caused it. A result below zero means
    // that nothing was queued.
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the handler opened a file it does not serve";
  }
  ::close(watch);
}

// The handler decodes percent escapes before it judges the path, and refuses with 403 what it
// cannot turn into a usable absolute path.
TEST_F(AssetTree, PercentEncodedPathsAndBadPaths) {
  std::string encoded;
  for (char c : at("Documents/a.txt")) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  // With its slashes escaped, the text no longer begins with "/", so one is put in front. After
  // decoding, the path starts with two slashes and must still be found.
  EXPECT_EQ(handle_asset_request(scope_, "/" + encoded, std::nullopt).status, 200);
  EXPECT_EQ(handle_asset_request(scope_, at("Documents/sub/deep/clip%2Emp4"), std::nullopt).status, 200);
  // "%00" decodes to a zero byte. A C function would stop reading there and see Documents/a.txt,
  // which is in the scope, so the path must be refused as a whole.
  EXPECT_EQ(handle_asset_request(scope_, at("Documents/a.txt%00.png"), std::nullopt).status, 403);
  EXPECT_EQ(handle_asset_request(scope_, at("Documents/%zz"), std::nullopt).status, 403);
  EXPECT_EQ(handle_asset_request(scope_, "relative/a.txt", std::nullopt).status, 403);
  // Here ".." appears only after decoding. Judged as written, the path would seem to stay below
  // Documents.
  EXPECT_EQ(handle_asset_request(scope_, at("Documents/%2E%2E/Desktop/d.txt"), std::nullopt).status, 403);
}

// When the documents folder is a link, a request may name it by the link or by the real folder,
// and the scope built from the link has to accept both.
TEST_F(AssetTree, BothSpellingsOfALinkedFolderMatch) {
  fs::create_directories(root_ / "real_docs");
  std::ofstream(root_ / "real_docs/r.txt") << "r";
  fs::create_symlink(root_ / "real_docs", root_ / "docs_link");
  UserFolders f = folders_;
  f.document = root_ / "docs_link";
  AssetScope scope = AssetScope::build(configured_scope(), {}, f);
  EXPECT_EQ(handle_asset_request(scope, (root_ / "docs_link/r.txt").string(), std::nullopt).status, 200);
  EXPECT_EQ(handle_asset_request(scope, (root_ / "real_docs/r.txt").string(), std::nullopt).status, 200);
  // Neither x nor x/y exists. contains_canonical answers from the patterns and does not need the
  // file to be there.
  EXPECT_TRUE(scope.contains_canonical((root_ / "real_docs/x/y").string()));
}

TEST_F(AssetTree, PatternsAndVariables) {
  // An unknown folder drops its pattern; an unknown variable stays as written; deny before allow.
  UserFolders f;
  f.document = folders_.document;
  AssetScope scope = AssetScope::build({"$APPDATA/**", "$DOCUMENT/sub/**", "$NOPE/**"}, {"$DOCUMENT/sub/deep/**"}, f);
  EXPECT_FALSE(scope.contains_canonical(at(".local/share/com.vantrel/rec.wav")));
  EXPECT_TRUE(scope.contains_canonical(at("Documents/sub/x.txt")));
  EXPECT_FALSE(scope.contains_canonical(at("Documents/sub/deep/clip.mp4")));
  EXPECT_FALSE(scope.contains_canonical(at("Documents/a.txt")));
  // Searches the list for the text and does not look at a fixed position, so the check does not
  // depend on how many patterns the others turned into.
  bool kept_as_written = false;
  for (const auto& p : scope.allow_patterns()) kept_as_written = kept_as_written || p.text() == "$NOPE/**";
  EXPECT_TRUE(kept_as_written);
  // Glob characters in a folder's name match only themselves.
  fs::create_directories(root_ / "we[i]rd*");
  std::ofstream(root_ / "we[i]rd*/f.txt") << "f";
  UserFolders weird;
  weird.document = root_ / "we[i]rd*";
  AssetScope w = AssetScope::build({"$DOCUMENT/*"}, {}, weird);
  EXPECT_TRUE(w.contains_canonical((root_ / "we[i]rd*/f.txt").string()));
  EXPECT_FALSE(w.contains_canonical((root_ / "weird*/f.txt").string()));
  EXPECT_FALSE(w.contains_canonical((root_ / "we[i]rd*/sub/f.txt").string()));  // "*" stops at "/"
}

// Works on a file of ten bytes whose digits equal their offsets, so a body shows at once which
// bytes were taken.
TEST_F(AssetTree, RangeRequests) {
  const std::string clip = at("Documents/sub/deep/clip.mp4");
  struct Case {
    std::optional<std::string> range;
    int status;
    std::string content_range;
    std::string body;
  };
  // Both ends of a range are inclusive and are cut to the file: "-4" starts at 10 - 4 = 6, "-40"
  // is held at 0, and "8-100" ends at 9. Two ranges become one from the lowest start to the
  // highest end, so "0-1, 4-5" also sends bytes 2 and 3. A part wholly past the end is dropped,
  // and if nothing is left the answer is 416.
  const Case cases[] = {
      {std::nullopt, 200, "", "0123456789"},
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=-4", 206, "bytes 6-9/10", "6789"},
      {"bytes=-40", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"Bytes = 2-2", 206, "bytes 2-2/10", "2"},
      {"bytes=0-1, 4-5", 206, "bytes 0-5/10", "012345"},  // served as one covering range
      {"bytes=0-1,20-30", 206, "bytes 0-1/10", "01"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=abc", 200, "", "0123456789"},  // a header that does not parse is ignored
      {"bytes=5-2", 200, "", "0123456789"},
      {"items=0-1", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("(none)"));
    AssetResponse r = handle_asset_request(scope_, clip, c.range);
    EXPECT_EQ(r.status, c.status);
    // A header that is absent compares as empty, which is how the 200 rows state that no range is
    // reported.
    EXPECT_EQ(r.header("content-range").value_or(""), c.content_range);
    auto body = r.body.read_all();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(std::string(body->begin(), body->end()), c.body);
    // The length is that of the part sent and not of the file: 4 for "bytes=0-3" and 0 for a 416.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  }
  // A large body is read in parts.
  AssetResponse r = handle_asset_request(scope_, clip, "bytes=2-7");
  // The offset counts from the start of the served range, not of the file. The body is "234567",
  // so offset 4 gives "67", and the 100 bytes asked for are cut at the end of the body.
  auto part = r.body.read(4, 100).value();
  EXPECT_EQ(std::string(part.begin(), part.end()), "67");
}

TEST(AssetFolders, XdgFoldersWithOverrides) {
  // Each change is undone, last first, however the test ends.
  std::vector<std::unique_ptr<vantrel::test_support::ScopedEnv>> saved;
  // A null value is passed on as nullopt, which stands for a variable that is not set.
  auto set = [&](const char* name, const char* value) {
    // Holding each object through a pointer keeps it in place when the vector grows.
    saved.push_back(std::make_unique<vantrel::test_support::ScopedEnv>(
        name, value ? std::optional<std::string>(value) : std::nullopt));
  };
  const fs::path dir = fs::temp_directory_path() / ("vantrel_xdg_" + std::to_string(::getpid()));
  fs::create_directories(dir / "cfg");
  // The value contains "$HOME" as text, which the reader has to replace with the HOME of this test
  // to arrive at /home/tester/Dokumente.
  std::ofstream(dir / "cfg/user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  set("HOME", "/home/tester");
  set("XDG_DATA_HOME", nullptr);
  set("XDG_CACHE_HOME", "relative/ignored");
  set("XDG_DOCUMENTS_DIR", nullptr);
  set("XDG_CONFIG_HOME", (dir / "cfg").c_str());
  // First pass, on the fallbacks: no XDG_DATA_HOME gives .local/share under HOME, a relative
  // XDG_CACHE_HOME is ignored in favour of .cache, and the documents folder comes from
  // user-dirs.dirs. /home/tester need not exist.
  UserFolders f = user_folders_from_environment("com.vantrel");
  EXPECT_EQ(f.data, fs::path("/home/tester/.local/share"));
  EXPECT_EQ(f.app_data, fs::path("/home/tester/.local/share/com.vantrel"));
  EXPECT_EQ(f.cache, fs::path("/home/tester/.cache"));
  EXPECT_EQ(f.document, fs::path("/home/tester/Dokumente"));
  set("XDG_DATA_HOME", "/data");
  set("XDG_CACHE_HOME", "/cache");
  set("XDG_DOCUMENTS_DIR", "/docs");
  // The environment is read anew on this call. user-dirs.dirs is still in place, so /docs shows
  // that the variable is preferred to the file.
  f = user_folders_from_environment("com.vantrel");
  EXPECT_EQ(f.app_data, fs::path("/data/com.vantrel"));
  EXPECT_EQ(f.cache, fs::path("/cache"));
  EXPECT_EQ(f.document, fs::path("/docs"));
  while (!saved.empty()) saved.pop_back();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::context
