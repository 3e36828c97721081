// The unit of work that a worker pool runs.
#pragma once

#include <string>

#include "foundation/base/error.h"
#include "foundation/text/format.h"

namespace tef::task {

class Task {
 public:
  virtual ~Task() = default;

  // Runs the work on a worker thread. A task hands its result to its caller
  // itself (typically through a one-shot promise it owns).
  virtual void Execute() = 0;

  // Called instead of (or after a failed) Execute when the pool will not run
  // the task to its end: it was dropped by a stopping pool, or Execute threw.
  // A task whose caller waits for a result must answer it here with `err`,
  // else that caller waits for ever. Runs on a pool thread; must not throw.
  virtual void Abandon(tef::error err) { (void)err; }

  // How the pool's log lines show the task. The default is the type name;
  // an override must never include secrets (keys, credentials, tokens).
  virtual std::string Describe() const;
};

// Log lines show a task through Describe.
void TefFormat(text::Sink& out, const Task& t, const text::Spec& spec);

}  // namespace tef::task
