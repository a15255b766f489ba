/*
 * Keeps each event a run emits, under a mutex, together with its event name. Tests read the list
 * afterwards as a whole copy, as the progress states in order, or as a count by name and optional
 * state. Every query copies the list under the lock first, so a test may read while a run is still
 * emitting.
 */
#pragma once
// An event sink that keeps every event a run sends, for the runner's tests.
#include <mutex>
#include <string>
#include <vector>

#include "app/page_events.hpp"
#include "core/import/import_event_sink.hpp"

namespace tn::import::test_fixture {

struct Event {
  std::string name;
  ImportEvent event;

  const ImportProgress* progress() const { return std::get_if<ImportProgress>(&event); }
  const ImportDone* done() const { return std::get_if<ImportDone>(&event); }
};

class RecordingSink final : public ImportEventSink {
 public:
  void emit(ImportEvent event) override {
    std::lock_guard lock(mutex_);
    // Braced initialisation is evaluated left to right, so name_of reads the event before the
    // event is moved into the record.
    events_.push_back({std::string(app::events::name_of(event)), std::move(event)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The "state" words of the progress events, in order.
  std::vector<std::string> progress_states() const {
    std::vector<std::string> states;
    for (const auto& e : events()) {
      if (const auto* progress = e.progress()) states.push_back(progress->state);
    }
    return states;
  }
  std::size_t count(std::string_view name, std::string_view state = {}) const {
    std::size_t n = 0;
    for (const auto& e : events()) {
      if (e.name != name) continue;
      // When a state is given, only progress events with exactly that state are counted. An empty
      // state counts every event with the name.
      if (!state.empty() && (!e.progress() || e.progress()->state != state)) continue;
      ++n;
    }
    return n;
  }

 private:
  // Mutable so the const queries can lock it.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace tn::import::test_fixture
