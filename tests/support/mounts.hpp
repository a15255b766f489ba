#pragma once
// Mounts inside a test's folders, to show that drive work stays off them. They are made in a
// mount namespace of the test program's own (entered as it starts, before any thread), so nothing
// of them reaches the machine, and taken away when the test lets go of them. None can be made
// where the program may not mount (not root, or no namespaces): the test then skips.
#include <filesystem>
#include <optional>
#include <utility>

namespace tn::test {

class TestMount {
 public:
  // `from` bound onto the folder `onto`: the same file system, a mount of its own.
  static std::optional<TestMount> bind(const std::filesystem::path& from, const std::filesystem::path& onto);
  // A new, empty memory file system on the folder `onto`: another device.
  static std::optional<TestMount> memory(const std::filesystem::path& onto);

  TestMount(TestMount&& other) noexcept : onto_(std::exchange(other.onto_, {})) {}
  TestMount& operator=(TestMount&&) = delete;
  ~TestMount();

 private:
  explicit TestMount(std::filesystem::path onto) : onto_(std::move(onto)) {}
  std::filesystem::path onto_;
};

}  // namespace tn::test
