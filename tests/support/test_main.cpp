// The main of every test program. A program holds all test files of one area; CTest runs it once
// per file with --tn-file=<name>.cpp, which selects the tests defined in that file, so each file's
// tests still run in a process of their own as before. Without --tn-file (or with an explicit
// --gtest_filter, as a death test's child process gets) GoogleTest's own selection applies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

bool ends_with_file(std::string_view path, std::string_view file) {
  if (path.size() < file.size() || path.substr(path.size() - file.size()) != file) return false;
  return path.size() == file.size() || path[path.size() - file.size() - 1] == '/';
}

// The full names of the tests defined in `file`, as one GoogleTest filter.
std::string filter_for_file(std::string_view file) {
  std::string filter;
  const auto& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& test = *suite.GetTestInfo(t);
      if (!ends_with_file(test.file(), file)) continue;
      if (!filter.empty()) filter += ':';
      filter += test.test_suite_name();
      filter += '.';
      filter += test.name();
    }
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--tn-file=")) {
      file = arg.substr(10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  testing::InitGoogleMock(&argc, argv);
  if (!file.empty() && GTEST_FLAG_GET(filter) == "*") {
    std::string filter = filter_for_file(file);
    if (filter.empty()) {
      std::fprintf(stderr, "no test is defined in %s\n", file.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
