#pragma once
// The program's shared records, made once by the setup step and kept for the life of the program,
// each under its own name (the page bridge, `app`, the downloads watch; later updates beside them). A
// record once kept stays: a second setup finds the first.
#include <memory>
#include <mutex>

#include "app/app_state.hpp"
#include "app/bridge/page_bridge.hpp"
#include "core/update/update_flow.hpp"

namespace tn::app {

struct DownloadsWatch;

class SharedState {
 public:
  std::shared_ptr<AppState> app() const;
  std::shared_ptr<bridge::PageBridge> page_bridge() const;
  std::shared_ptr<tn::update::UpdateFlow> update() const;
  std::shared_ptr<DownloadsWatch> downloads() const;

  // Keeps `record` unless one is kept already; returns the one kept.
  std::shared_ptr<AppState> keep_app(std::shared_ptr<AppState> record);
  std::shared_ptr<bridge::PageBridge> keep_page_bridge(std::shared_ptr<bridge::PageBridge> record);
  std::shared_ptr<tn::update::UpdateFlow> keep_update(std::shared_ptr<tn::update::UpdateFlow> record);
  std::shared_ptr<DownloadsWatch> keep_downloads(std::shared_ptr<DownloadsWatch> record);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> app_;
  std::shared_ptr<bridge::PageBridge> page_bridge_;
  std::shared_ptr<tn::update::UpdateFlow> update_;
  std::shared_ptr<DownloadsWatch> downloads_;
};

// The program's one record.
SharedState& shared_state();

}  // namespace tn::app
