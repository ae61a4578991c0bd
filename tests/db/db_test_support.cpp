/*
 * Points the database tests at the source tree named by VANTREL_SOURCE_DIR, so they can read its
 * shipped migrations.
 */
#include "db_test_support.hpp"

#include "vantrel/source_dir.hpp"

namespace vantrel::db_utils::testing {

fs::path source_tree() { return fs::path(VANTREL_SOURCE_DIR); }

ResourceLocator source_resources() {
  ResourceLocator loc;
  loc.resource_dir = source_tree();
  return loc;
}

}  // namespace vantrel::db_utils::testing
