#pragma once
// An event sink that keeps every event a run sends, for the runner's tests.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/import/import_event_sink.hpp"

namespace tn::import::test_fixture {

struct Event {
  std::string name;
  nlohmann::json payload;
};

class RecordingSink final : public ImportEventSink {
 public:
  void emit(std::string name, nlohmann::json payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(name), std::move(payload)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The "state" words of the progress events, in order.
  std::vector<std::string> progress_states() const {
    std::vector<std::string> states;
    for (const auto& e : events()) {
      if (e.name == kProgressEvent) states.push_back(e.payload.at("state").get<std::string>());
    }
    return states;
  }
  std::size_t count(std::string_view name, std::string_view state = {}) const {
    std::size_t n = 0;
    for (const auto& e : events()) {
      if (e.name != name) continue;
      if (!state.empty() && e.payload.at("state") != state) continue;
      ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace tn::import::test_fixture
