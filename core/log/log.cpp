#include "core/log/log.hpp"

#include <atomic>
#include <mutex>

#include "core/log/line_format.hpp"
#include "core/runtime/try.hpp"

namespace tn::log {
namespace {

// Set once and never cleared, so that a reader can use the pointer without holding anything.
std::atomic<Destination*> g_destination{nullptr};

std::mutex& destination_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

bool set_destination(std::shared_ptr<Destination> destination) {
  if (!destination) return false;
  std::lock_guard lock(destination_mutex());
  if (g_destination.load() != nullptr) return false;
  // Kept alive for the rest of the process: threads may log while it ends.
  static auto* keeper = new std::shared_ptr<Destination>();
  *keeper = std::move(destination);
  g_destination.store(keeper->get(), std::memory_order_release);
  return true;
}

void write(Level level, Target target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  Destination* destination = g_destination.load(std::memory_order_acquire);
  if (destination == nullptr) return;
  const Event event{std::chrono::system_clock::now(), level, target.name, message,
                    std::span<const Field>(fields.begin(), fields.size())};
  destination->write_line(format_line(event));
}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    log_ = std::move(other.log_);
  }
  return *this;
}

void Guard::release() {
  if (log_) log_->close(kCloseWait);
  log_.reset();
}

std::expected<Guard, std::string> start_daily_log(const std::filesystem::path& folder, DailyLogOptions options) {
  auto log = TN_TRY(DailyLog::open(folder, std::move(options)));
  set_destination(log);
  return Guard(std::move(log));
}

}  // namespace tn::log
