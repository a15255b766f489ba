/*
 * Gives each test its own empty folder under the system temp directory, removes it with all its
 * contents on destruction, and reads or writes whole files inside it in binary mode.
 */
#include "tests/support/sandbox.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tn::test {

Sandbox::Sandbox() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tn-test.XXXXXX").string();
  // mkdtemp swaps the six X's for a unique suffix and creates the folder in place, so `pattern`
  // then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

Sandbox::~Sandbox() {
  // Errors are collected in `ec` rather than thrown, because a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path Sandbox::write(std::string_view relative, std::string_view bytes) const {
  auto p = root_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream is checked only after the write, so this catches a failed open as well as a short
  // write.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // If `in` never opened, both iterators start equal and the result is an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tn::test
