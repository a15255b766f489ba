/*
 * Holds the installed override behind a mutex; readers get a shared pointer to a const override,
 * so replacing it never changes one a reader holds.
 */
#include "app/trust_override.hpp"

#include <mutex>

namespace tn::app {
namespace {

std::mutex g_mutex;
std::shared_ptr<const TrustOverride> g_override;

}  // namespace

void install_trust_override(std::shared_ptr<const TrustOverride> trust) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(trust);
}

std::shared_ptr<const TrustOverride> trust_override() {
  std::lock_guard lock(g_mutex);
  return g_override;
}

}  // namespace tn::app
