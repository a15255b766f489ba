#pragma once
// Where a run of an import job sends its events ("import:progress", "import:done"). The runner
// never learns whether an event reached the page, so emit returns nothing and must not fail.
#include <string>

#include <nlohmann/json.hpp>

namespace tn::import {

class ImportEventSink {
 public:
  virtual ~ImportEventSink() = default;
  virtual void emit(std::string name, nlohmann::json payload) = 0;
};

inline constexpr const char* kProgressEvent = "import:progress";
inline constexpr const char* kDoneEvent = "import:done";

}  // namespace tn::import
