#pragma once
// The start task: the part of an application's start that waits, run while the event loop serves
// the windows (AppCore's start, start_task.cpp).

#include <chrono>
#include <functional>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "runtime/task.hpp"

namespace vantrel::framework {

// The part of the start that waits (the disk, child processes, other services). `run` begins as a
// task on the shared runtime once the setup hook has returned, and the event loop goes on serving
// the windows meanwhile (their pages load and paint). Every invocation a page makes before `run`
// has finished is held, and handed on in the order it came once it has; so is a window's close
// request. `finish` then runs on the event-loop thread with the task's outcome, for the steps that
// belong there; the held invocations and closes are handed on when it returns success. `then`, when
// set, begins on the runtime right after that: the start's work that no invocation needs waits
// there, behind the pages' first calls. The start has finished when `then` has ended (or, without
// it, when `finish` has returned). An error from `finish` (or from `run` when there is no
// `finish`) ends the run with that error; held invocations are then never answered. An error from
// `then` comes when the pages' calls are answered and the user may be at work: it is logged, and
// the run goes on without what `then` did not do.
struct StartTask {
  std::function<runtime::Task<Status>(AppHandle app)> run;
  std::function<Status(const AppHandle& app, Status outcome)> finish;
  std::function<runtime::Task<Status>(AppHandle app)> then;
  // The longest the end of a run waits for a start still running (a hang in it must not keep the
  // program from ending); past it, the run ends with an error that says so.
  std::chrono::milliseconds end_wait_bound{30000};
};

}  // namespace vantrel::framework
