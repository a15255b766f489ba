#include "tests/support/mounts.hpp"

#include <sched.h>
#include <sys/mount.h>

namespace tn::test {
namespace {

// Entered while the program starts, before gtest or any test makes a thread: a namespace can only
// be left alone by a program of one thread.
bool enter_own_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Without this, mounts made here would still reach the machine's namespace.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const bool kOwnMounts = enter_own_mounts();

}  // namespace

std::optional<TestMount> TestMount::bind(const std::filesystem::path& from, const std::filesystem::path& onto) {
  if (!kOwnMounts || ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
  return TestMount(onto);
}

std::optional<TestMount> TestMount::memory(const std::filesystem::path& onto) {
  if (!kOwnMounts || ::mount("tn-test", onto.c_str(), "tmpfs", 0, "size=4m") != 0) return std::nullopt;
  return TestMount(onto);
}

TestMount::~TestMount() {
  if (!onto_.empty()) ::umount2(onto_.c_str(), MNT_DETACH);
}

}  // namespace tn::test
