// scripts/check-layers over single planted files in a tree of their own: what it lets through and
// what it refuses, with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using tn::test::CommandRun;

// Runs the check on the given files of the sandbox.
CommandRun check(const tn::test::Sandbox& box, const std::vector<std::string>& files) {
  // TN_SOURCE_DIR is a string literal, so it joins the literals around it at compile time; the
  // script is told the sandbox root, and each file is then named relative to it.
  std::string command = "python3 " TN_SOURCE_DIR "/scripts/check-layers --root '" + box.root().string() + "'";
  for (const auto& file : files) command += " '" + file + "'";
  return tn::test::run_command(command);
}

// Each case plants a one-line file in its folder and states whether the check must let it through
// or refuse it with exactly the given reason.
TEST(CheckLayers, AllowedArrowsPassAndOthersFailWithTheirReason) {
  struct Case {
    const char* folder;  // of the planted file
    // The path written into the file's only include, which the refusal message quotes back.
    const char* includes;
    const char* reason;  // empty: allowed
  };
  // With the cases as listed, 17 carry a reason and 17 are allowed, so one run covers both
  // outcomes.
  const Case cases[] = {
      // Within the base, and from every area down to it.
      {"core/log", "core/runtime/task.hpp", ""},
      {"core/names", "core/version.hpp", ""},
      {"core/drive", "core/data/usb_profiles.hpp", ""},
      {"core/import", "core/crypto/digest.hpp", ""},
      // The peer arrows the build allows.
      {"core/api", "core/http/http_client.hpp", ""},
      {"core/update", "core/http/http_client.hpp", ""},
      {"core/usb", "core/api/records.hpp", ""},
      {"core/usb", "core/drive/drive_info.hpp", ""},
      {"core/usb", "core/tne1/decoder.hpp", ""},
      {"core/downloads", "core/scan/skip_rules.hpp", ""},
      {"core/import", "core/scan/folder_scan.hpp", ""},
      {"app", "core/usb/usb_plan.hpp", ""},
      {"helper", "core/drive/diskpart_script.hpp", ""},
      {"helper", "core/json/strict_reader.hpp", ""},
      // Upward.
      {"core/log", "core/import/job_store.hpp", "includes a higher layer"},
      {"core/text", "core/http/http_client.hpp", "includes a higher layer"},
      {"core/api", "core/usb/usb_plan.hpp", "includes a higher layer"},
      {"core", "core/drive/drive_info.hpp", "includes a higher layer"},
      {"core/import", "app/policy.hpp", "includes a higher layer"},
      // Sideways, where the build has no arrow.
      {"core/update", "core/api/api_client.hpp", "core/update may not use core/api"},
      {"core/drive", "core/http/http_client.hpp", "core/drive may not use core/http"},
      {"core/http", "core/drive/drive_info.hpp", "core/http may not use core/drive"},
      {"core/scan", "core/tne1/decoder.hpp", "core/scan may not use core/tne1"},
      {"core/downloads", "core/usb/usb_plan.hpp", "core/downloads may not use core/usb"},
      {"core/import", "core/usb/usb_plan.hpp", "core/import may not use core/usb"},
      // The other folders.
      {"helper", "core/http/http_client.hpp", "helper may not use core/http"},
      {"shell", "core/runtime/thread.hpp", ""},
      {"shell", "core/log/log.hpp", ""},
      {"shell", "core/version.hpp", ""},
      {"shell", "core/api/api_client.hpp", "shell may use only the base of core, not core/api"},
      {"shell", "core/http/url.hpp", "shell may use only the base of core, not core/http"},
      {"shell", "app/policy.hpp", "shell includes no app file"},
      {"core/log", "shell/application.hpp", "core includes no shell file"},
      {"core/lens", "core/log/log.hpp",
       "core/lens has no place in the layers yet (scripts/check-layers, core/CMakeLists.txt)"},
  };
  // All in one run: each file holds one include, and the check names each file that fails.
  tn::test::Sandbox box;
  // The index in each name keeps files unique where folders repeat, as with the three core/usb
  // cases, and ties each line of output back to its case.
  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    files.push_back(std::string(cases[i].folder) + "/planted_" + std::to_string(i) + ".cpp");
    box.write(files.back(), std::string("#include \"") + cases[i].includes + "\"\n");
  }
  // One run over every planted file, so it also shows that a refused file does not hide the
  // others.
  const CommandRun run = check(box, files);
  // Any refused include makes the whole run exit with 1, even though most files pass.
  EXPECT_EQ(run.status, 1);
  // Counts the cases expected to fail, to match against the summary count the script prints.
  std::size_t refused = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(files[i] + " includes " + c.includes);
    const std::string reason(c.reason);
    // An empty reason means allowed.
    if (reason.empty()) {
      // An allowed file must not appear at all, so its name followed by a colon is absent from the
      // output.
      EXPECT_EQ(run.output.find(files[i] + ":"), std::string::npos) << run.output;
    } else {
      ++refused;
      // The include is the file's only line, hence ":1:"; the trailing newline keeps one reason
      // from matching as the prefix of a longer one.
      EXPECT_NE(run.output.find(files[i] + ":1: includes " + c.includes + ": " + reason + "\n"), std::string::npos)
          << run.output;
    }
  }
  // With the cases above this reads "check-layers: 17 include(s) against the layers".
  EXPECT_NE(run.output.find("check-layers: " + std::to_string(refused) + " include(s) against the layers"),
            std::string::npos)
      << run.output;
}

// Two allowed arrows, core/usb down to core/api and core/text and helper to core/drive, in one
// tree.
TEST(CheckLayers, ATreeThatKeepsTheLayersPasses) {
  tn::test::Sandbox box;
  box.write("core/usb/plan.cpp", "#include \"core/api/records.hpp\"\n#include \"core/text/utf8.hpp\"\n");
  box.write("helper/main.cpp", "#include \"core/drive/drive_info.hpp\"\n");
  const CommandRun run = check(box, {"core/usb/plan.cpp", "helper/main.cpp"});
  EXPECT_EQ(run.status, 0);
  // A passing run prints only this line, with no line for any file.
  EXPECT_EQ(run.output, "check-layers: ok\n");
}

}  // namespace
