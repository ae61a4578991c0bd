/*
 * Takes the session repository from the state store, builds a sequencer around it with an empty
 * state map and a gate of its own, and registers the result. The repository must therefore be
 * registered before this step runs.
 */
#include "services/history_state_sequencer.hpp"

namespace vantrel::services {

HistoryStateSequencer::HistoryStateSequencer(framework::AppHandle app, db_utils::SessionRepositoryPtr repository)
    : app_(std::move(app)),
      gate_(std::make_shared<runtime::AsyncMutex>()),
      states_(std::make_shared<std::unordered_map<std::string, std::string>>()),
      repository_(std::move(repository)) {}

Status initialize_history_sequencer(const framework::AppHandle& app) {
  auto repository = app.try_state<db_utils::SessionRepository>();
  if (!repository) return fail(AppError::InitializationError("SessionRepository is not registered"));
  app.manage(std::make_shared<HistoryStateSequencer>(app, std::move(repository)));
  return {};
}

}  // namespace vantrel::services
