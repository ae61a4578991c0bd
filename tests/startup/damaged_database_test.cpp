// A database that cannot be opened at start and has no backup: the start ends, and the user is
// shown (through the start-up's error seam, a native dialog in the program) the file's path and
// what to do; the damaged file stays exactly as it was and nothing is deleted.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "startup_fixture.hpp"

namespace vantrel::startup_test {
namespace {

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Damage {
  const char* name;
  // Changes the database file in place.
  void (*apply)(const fs::path& file);
};

class DamagedDatabase : public StartupTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedDatabase, TheStartShowsThePathAndWhatToDoAndKeepsTheFile) {
  seed_database({"INSERT OR REPLACE INTO app_settings(key, value) VALUES ('kept', 'yes');"});
  const fs::path folder = root_ / "data" / "com.vantrel";
  const fs::path file = folder / "appdata.db";
  ASSERT_TRUE(fs::exists(file));
  // The seeding pool's connections close on their own threads, and the last one checkpoints its
  // write-ahead log into the file: wait for them by leaving WAL mode (which needs them all gone),
  // so the file is complete and nothing writes it after the damage.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        try {
          SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
          db.setBusyTimeout(2000);
          return db.execAndGet("PRAGMA journal_mode=DELETE").getString() == "delete";
        } catch (const std::exception&) {
          return false;
        }
      }));
  ASSERT_FALSE(fs::exists(folder / "appdata.db-wal"));
  GetParam().apply(file);
  const std::string damaged = bytes_of(file);
  const auto names_before = names_in(folder);

  auto shown = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  auto mutex = std::make_shared<std::mutex>();
  options_.show_error = [shown, mutex](const std::string& title, const std::string& message) {
    std::lock_guard lock(*mutex);
    shown->emplace_back(title, message);
  };
  start();
  EXPECT_FALSE(app().ready());

  std::lock_guard lock(*mutex);
  ASSERT_EQ(shown->size(), 1u) << log_text();
  const auto& [title, message] = shown->front();
  EXPECT_EQ(title, "Vantrel cannot open its database");
  EXPECT_NE(message.find(file.string()), std::string::npos) << message;
  EXPECT_NE(message.find("nothing was deleted"), std::string::npos) << message;
  EXPECT_NE(message.find("move or rename this file"), std::string::npos) << message;
  // The file is kept byte for byte, and no file of the folder went.
  EXPECT_EQ(bytes_of(file), damaged);
  for (const auto& name : names_before)
    EXPECT_TRUE(fs::exists(folder / name)) << name << " was removed";
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedDatabase,
    ::testing::Values(
        Damage{"DamagedHeader",
               [](const fs::path& file) {
                 std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
                 f.write("this is no database file header", 32);
               }},
        Damage{"Truncated",
               [](const fs::path& file) {
                 // Cut inside the first pages: the header promises pages that are not there.
                 fs::resize_file(file, std::min<std::uintmax_t>(fs::file_size(file), 1536));
               }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::startup_test
