#pragma once
// HistoryStateSequencer: runs history-state operations of all sessions one at a time. It is
// created and registered at start; no operation of the program sends it work yet.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "db_utils/session_repository.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::services {

// A session's task-description or file-selection history as the page sends it (JSON text).
struct TaskHistoryState {
  std::string json;
};
struct FileHistoryState {
  std::string json;
};

// One operation: the key of the history it acts on, the state, and where the answer goes.
template <typename State>
struct HistoryRequest {
  std::string key;
  State state;
  std::function<void(Result<State>)> reply;
};

struct HistoryOp {
  struct GetTaskHistory : HistoryRequest<TaskHistoryState> {};
  struct SyncTaskHistory : HistoryRequest<TaskHistoryState> {};
  struct GetFileHistory : HistoryRequest<FileHistoryState> {};
  struct SyncFileHistory : HistoryRequest<FileHistoryState> {};
  std::variant<GetTaskHistory, SyncTaskHistory, GetFileHistory, SyncFileHistory> kind;
};

class HistoryStateSequencer {
 public:
  HistoryStateSequencer(framework::AppHandle app, db_utils::SessionRepositoryPtr repository);

  const db_utils::SessionRepositoryPtr& repository() const noexcept { return repository_; }

 private:
  framework::AppHandle app_;
  // One permit: history operations run strictly one after the other.
  std::shared_ptr<runtime::AsyncMutex> gate_;
  std::shared_ptr<std::unordered_map<std::string, std::string>> states_;
  db_utils::SessionRepositoryPtr repository_;
};

using HistoryStateSequencerPtr = std::shared_ptr<HistoryStateSequencer>;

// The critical start's step: builds the sequencer over the registered SessionRepository and
// registers it. InitializationError when the repository is not registered.
Status initialize_history_sequencer(const framework::AppHandle& app);

}  // namespace vantrel::services
