/*
 * Shows why text for the metadata column goes through json_column_text first. Raw text is inserted
 * directly and SQLite refuses it; the helper reports the same text earlier as a ValidationError,
 * and what it lets through is then inserted successfully.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "db_test_support.hpp"
#include "db_utils/json_column.hpp"

namespace vantrel::db_utils::testing {
namespace {

TEST(JsonColumn, IndexedMetadataTakesOnlyJsonOrNull) {
  test_support::TempFolder dir;
  auto db = fresh_database(dir.path());
  // The jobs inserted below refer to session 's', so it has to exist first.
  exec(db.pool, "INSERT INTO sessions (id, name, project_directory, project_hash, created_at, updated_at) "
                "VALUES ('s', 'n', '/p', 'h', 1, 1)");
  auto insert = [&](std::string id, std::optional<std::string> metadata) {
    return run(db.pool->with_connection([id, metadata](SQLite::Database& c) -> Status {
      SQLite::Statement q(c, "INSERT INTO background_jobs (id, session_id, prompt, metadata) VALUES (?, 's', 'p', ?)");
      q.bind(1, id);
      // An empty optional is bound as SQL NULL, which the JSON indexes accept.
      if (metadata)
        q.bind(2, *metadata);
      else
        q.bind(2);
      q.exec();
      return {};
    }));
  };
  // The schema's json_extract indexes refuse other text outright.
  auto raw = insert("raw", "not json");
  ASSERT_FALSE(raw.has_value());
  EXPECT_NE(raw.error().message().find("malformed JSON"), std::string::npos) << raw.error().message();

  auto refused = json_column_text("not json");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ValidationError);
  EXPECT_EQ(json_column_text(std::nullopt).value(), std::nullopt);
  // Empty text counts as no value, like nullopt, instead of being refused as bad JSON.
  EXPECT_EQ(json_column_text("").value(), std::nullopt);

  auto good = json_column_text(R"({"workflowId":"w1","stageName":"s"})");
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(insert("job", *good).has_value());
  EXPECT_TRUE(insert("empty", json_column_text("").value()).has_value());
  // The "empty" job has NULL metadata, for which json_extract yields NULL, so just "job" is
  // counted.
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM background_jobs WHERE json_extract(metadata, '$.workflowId') = 'w1'"), 1);
}

}  // namespace
}  // namespace vantrel::db_utils::testing
