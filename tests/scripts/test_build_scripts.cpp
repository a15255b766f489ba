// The setup and build scripts, run from a copy of scripts/ with stand-ins first on PATH for the
// tools they are judged by (dpkg-query, apt-get, and cmake, which records each call and hands it
// on): setup asks dpkg once, each build configures once and through ccache, and a package build
// has no tests or benchmarks.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"
#include "tests/support/shell_command.hpp"

namespace {
namespace fs = std::filesystem;

using tn::test::CommandRun;
using tn::test::run_command;

std::vector<std::string> lines_of(const fs::path& file) {
  std::istringstream in(tn::test::read_file(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Answers as dpkg-query does for the format it is given: ${Package} and ${Status} of each name,
// or, for a name it does not know, a line on stderr and exit status 1.
constexpr const char* kDpkgQuery = R"sh(#!/usr/bin/env bash
echo "$*" >>"$TN_STUB_LOG/dpkg-query"
format='${Status}'
status=0
for a in "$@"; do
  case $a in
    -f=* | --showformat=*) format=${a#*=} ;;
    -*) ;;
    *)
      if [ "$a" = "${TN_UNKNOWN:-}" ]; then echo "dpkg-query: no packages found matching $a" >&2; status=1; continue; fi
      state="install ok installed"
      [ "$a" = "${TN_REMOVED:-}" ] && state="deinstall ok config-files"
      out=${format//'${Package}'/$a}
      printf "${out//'${Status}'/$state}" ;;
  esac
done
exit $status
)sh";

constexpr const char* kRecorder = R"sh(#!/usr/bin/env bash
echo "$*" >>"$TN_STUB_LOG/$(basename "$0")"
)sh";

constexpr const char* kSudo = R"sh(#!/usr/bin/env bash
exec "$@"
)sh";

// Records every call; hands it to the real cmake, but a build or install only when asked to.
constexpr const char* kCmake = R"sh(#!/usr/bin/env bash
echo "$*" >>"$TN_STUB_LOG/cmake"
case $1 in --build | --install) [ -n "${TN_ONLY_CONFIGURE:-}" ] && exit 0 ;; esac
exec "$TN_REAL_CMAKE" "$@"
)sh";

// A project as small as can be, with the targets and the install rule the scripts name.
constexpr const char* kSmallProject = R"sh(cmake_minimum_required(VERSION 3.25)
project(small LANGUAGES NONE)
add_custom_target(threadnest_desktop)
add_custom_target(threadnest-drive-helper)
add_custom_target(import_demo
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tests
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/program ${CMAKE_BINARY_DIR}/tests/import_demo)
install(PROGRAMS program DESTINATION bin RENAME threadnest_desktop)
)sh";

class BuildScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(checkout_ / "scripts");
    fs::copy(fs::path(TN_SOURCE_DIR) / "scripts", checkout_ / "scripts", fs::copy_options::recursive);
    fs::create_directories(box_.path("log"));
    stub("dpkg-query", kDpkgQuery);
    stub("apt-get", kRecorder);
    stub("sudo", kSudo);
    stub("cmake", kCmake);
  }

  void stub(const std::string& name, const char* text) {
    box_.write("bin/" + name, text);
    fs::permissions(box_.path("bin/" + name), fs::perms(0755));
  }

  // The small project in the checkout, with what scripts/package reads of the sources.
  void small_project() {
    box_.write("checkout/CMakeLists.txt", kSmallProject);
    box_.write("checkout/program", "#!/bin/sh\nexit 0\n");
    fs::permissions(checkout_ / "program", fs::perms(0755));
    box_.write("checkout/core/version.hpp", "inline constexpr std::string_view kVersion = \"1.4.0\";\n");
    box_.write("checkout/app/deployment.hpp", "inline constexpr std::string_view kDownloadHost = \"example.test\";\n");
  }

  // Runs a command in the checkout with the stand-ins first on PATH.
  CommandRun run(const std::string& command, const std::string& environment = "") {
    return run_command("cd '" + checkout_.string() + "' && export PATH='" + box_.path("bin").string() +
                       "':\"$PATH\" TN_STUB_LOG='" + box_.path("log").string() +
                       "' TN_REAL_CMAKE=\"$(command -v cmake)\" " + environment + " && " + command);
  }

  std::vector<std::string> calls(const std::string& tool) const { return lines_of(box_.path("log/" + tool)); }

  // The configure calls of the given build folder.
  std::vector<std::string> configures(const std::string& folder) const {
    std::vector<std::string> found;
    for (const auto& call : calls("cmake")) {
      if (call.starts_with("-S . -B " + folder + " ")) found.push_back(call);
    }
    return found;
  }

  tn::test::Sandbox box_;
  fs::path checkout_ = box_.path("checkout");
};

TEST_F(BuildScripts, SetupAsksDpkgOnceAndInstallsOnlyWhatIsMissing) {
  CommandRun all_there = run("scripts/setup");
  EXPECT_EQ(all_there.status, 0) << all_there.output;
  EXPECT_EQ(calls("dpkg-query").size(), 1u);
  EXPECT_EQ(calls("apt-get"), std::vector<std::string>{});

  // A package dpkg never heard of and one removed are the ones installed.
  fs::remove(box_.path("log/dpkg-query"));
  CommandRun some_missing = run("scripts/setup", "TN_UNKNOWN=minisign TN_REMOVED=ccache");
  EXPECT_EQ(some_missing.status, 0) << some_missing.output;
  EXPECT_EQ(calls("dpkg-query").size(), 1u);
  EXPECT_EQ(calls("apt-get"),
            (std::vector<std::string>{"update -qq", "install -y --no-install-recommends ccache minisign"}));
}

TEST_F(BuildScripts, EachBuildConfiguresOnceAndThroughCcache) {
  ASSERT_EQ(run_command("command -v ccache").status, 0) << "ccache is one of the packages scripts/setup installs";
  struct Case {
    const char* command;
    const char* folder;
  };
  const Case cases[] = {
      {"scripts/build-program", "build/run"},
      {"scripts/build main -DTN_TEST_TRUST_LOCAL=ON", "build/main"},
      {"DISPLAY=:99 scripts/demo", "build/main"},
      {"scripts/package", "build/package"},
  };
  small_project();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove_all(checkout_ / "build");
    fs::remove(box_.path("log/cmake"));
    for (int time = 0; time < 2; ++time) {
      CommandRun done = run(c.command);
      ASSERT_EQ(done.status, 0) << done.output;
    }
    const auto configured = configures(c.folder);
    ASSERT_EQ(configured.size(), 1u) << ::testing::PrintToString(calls("cmake"));
    EXPECT_NE(configured[0].find(" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"),
              std::string::npos)
        << configured[0];
  }
  // Other options than those the folder has are configured.
  for (const char* option : {"ON", "OFF"}) {
    CommandRun done = run(std::string("scripts/build main -DTN_TEST_TRUST_LOCAL=") + option);
    ASSERT_EQ(done.status, 0) << done.output;
  }
  EXPECT_EQ(configures("build/main").size(), 2u);
}

// The package build holds what the package ships: the programs, not the tests or benchmarks.
TEST_F(BuildScripts, APackageBuildHasNoTestsOrBenchmarks) {
  for (const auto& entry : fs::directory_iterator(TN_SOURCE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name == "scripts" || name == "build" || name == "dist" || name.starts_with(".")) continue;
    fs::create_symlink(entry.path(), checkout_ / name);
  }
  CommandRun done = run("scripts/package", "TN_ONLY_CONFIGURE=1");
  ASSERT_EQ(configures("build/package").size(), 1u) << done.output;
  CommandRun targets = run_command("ninja -C '" + (checkout_ / "build/package").string() + "' -t targets all");
  ASSERT_EQ(targets.status, 0) << targets.output;
  std::vector<std::string> programs;
  std::vector<std::string> not_shipped;
  std::istringstream in(targets.output);
  for (std::string line; std::getline(in, line);) {
    const std::string target = line.substr(0, line.find(':'));
    if (target.starts_with("tests_") || target.starts_with("bench_") || target.starts_with("fuzz_")) {
      not_shipped.push_back(target);
    }
    for (const char* program : {"threadnest_desktop", "threadnest-drive-helper", "threadnest-diskpart"}) {
      if (target == program) programs.push_back(target);
    }
  }
  EXPECT_EQ(not_shipped, std::vector<std::string>{});
  EXPECT_EQ(programs.size(), 3u) << targets.output;
}

}  // namespace
