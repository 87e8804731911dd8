// What the attach tasks of the composer and of waiting messages share: the
// count of files being read, the end of every task (status, pasted pictures,
// its key off the task list), and starting one under a new key.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <conc/Task.hpp>

#include <Orvane/state/AppStateTypes.hpp>

namespace Orvane {

class AppState;

// Counts the files as being read.
void beginReading(AppState& state, std::size_t files);
// Ends an attach task: the files it counted are read (the progress line goes
// with the last one), a failure other than a cancellation is shown, pasted
// pictures among the files are deleted, and the task leaves the list.
void endAttachTask(AppState& state, const UUID& key, const std::vector<std::filesystem::path>& files, bool counted,
                   const std::exception_ptr& failure);
// Runs the task made for a new key and keeps it in the attach tasks.
void startAttachTask(AppState& state, const std::function<conc::Task<void>(UUID key)>& make);

}  // namespace Orvane
