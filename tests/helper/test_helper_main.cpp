/*
 * Tests helper_main through HelperIo hooks. These hooks collect stdout and stderr, record each
 * format request and return a set outcome, and give a fixed groups string. Each test runs a word
 * list and checks the exit code, the JSON line and, when --result is given, the result file. The
 * tests cover argument parsing, usage errors, failure codes, the order of file and line, the rules
 * write_result_file applies to path, name, owner and links, elevation reporting, and output that
 * cannot be written.
 */
#include "helper/helper_main.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/drive/helper_command_line.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::helper {
namespace {

using drive::DriveError;
using Kind = DriveError::Kind;

struct FormatCall {
  std::uint32_t disk = 0;
  std::string serial;
  std::uint64_t size = 0;
  std::string label;
  std::optional<std::uint64_t> sequence;
  bool operator==(const FormatCall&) const = default;
};

class HelperMainTest : public ::testing::Test {
 protected:
  HelperMainTest() {
    // Returning true means the text was written. A hook that returns false makes helper_main throw
    // OutputFailed.
    io_.out = [this](std::string_view text) {
      out_ += text;
      return true;
    };
    io_.err = [this](std::string_view text) { err_ += text; };
    io_.format = [this](std::uint32_t disk, std::string_view serial, std::uint64_t size, std::string_view label,
                        std::optional<std::uint64_t> sequence) -> std::expected<std::uint64_t, DriveError> {
      calls_.push_back({disk, std::string(serial), size, std::string(label), sequence});
      return outcome_;
    };
    io_.groups = [] { return std::optional<std::string>("uid=0(root) gid=0(root)\n"); };
  }

  int run(std::vector<std::string> words) { return helper_main(words, io_); }
  // The file name follows the only pattern write_result_file accepts: "threadnest-format-", 32 hex
  // digits, then ".json".
  std::string result_path() const {
    return (box_.root() / "threadnest-format-0123456789abcdef0123456789abcdef.json").string();
  }
  std::string read_result() const {
    std::ifstream in(result_path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::Sandbox box_;
  HelperIo io_;
  std::string out_;
  std::string err_;
  std::vector<FormatCall> calls_;
  // 34359738368 is the value that appears as partitionBytes in every successful line.
  std::expected<std::uint64_t, DriveError> outcome_ = 34359738368u;
};

// Accepted forms include a leading '+', a repeated --disk (the last one wins), an explicit empty
// --label, the largest 64-bit --diskseq, and a trailing --result or --serial without a value.
// Stray words and --skeleton are ignored. Without --label the label is THREADNEST. Negative
// numbers, trailing letters, empty or space-led numbers, a lone '+', 2^32 for a disk, 2^64 for a
// size or sequence, and a serial with a newline are all invalid.
TEST_F(HelperMainTest, FormatArgumentsTable) {
  struct Case {
    std::vector<std::string> words;
    std::optional<FormatCall> call;  // none: "invalid", exit 2
  };
  const std::vector<Case> cases = {
      {{"format", "--disk", "+3", "--serial", "S", "--size", "9"}, FormatCall{3, "S", 9, "THREADNEST", {}}},
      // The skeleton is taken and left to the program, which makes the folders in its own mount.
      {{"format", "--disk", "1", "--disk", "4", "--size", "9", "--serial", "S", "--label", "", "--skeleton", "A||B|"},
       FormatCall{4, "S", 9, "", {}}},
      // The disk's sequence number, beyond the documented words.
      {{"format", "--disk", "2", "--serial", "S", "--size", "9", "--diskseq", "+18446744073709551615"},
       FormatCall{2, "S", 9, "THREADNEST", UINT64_MAX}},
      {{"format", "--disk", "2", "--serial", "S", "--size", "9", "--diskseq", "17", "--result"},
       FormatCall{2, "S", 9, "THREADNEST", 17}},
      {{"format", "--disk", "1", "stray", "--size", "18446744073709551615", "--label", "my stick", "--serial"},
       FormatCall{1, "", UINT64_MAX, "my stick", {}}},
      {{"format", "--disk", "1", "--size", "9", "--serial", "a\"b\\", "--skeleton", ""},
       FormatCall{1, "a\"b\\", 9, "THREADNEST", {}}},
      {{"format", "--disk", "-1", "--serial", "S", "--size", "9"}, std::nullopt},
      {{"format", "--disk", "1a", "--serial", "S", "--size", "9"}, std::nullopt},
      {{"format", "--disk", "", "--serial", "S", "--size", "9"}, std::nullopt},
      {{"format", "--disk", " 1", "--serial", "S", "--size", "9"}, std::nullopt},
      {{"format", "--disk", "+", "--serial", "S", "--size", "9"}, std::nullopt},
      {{"format", "--disk", "4294967296", "--serial", "S", "--size", "9"}, std::nullopt},
      {{"format", "--disk", "1", "--serial", "S", "--size", "18446744073709551616"}, std::nullopt},
      {{"format", "--disk", "1", "--size", "9"}, std::nullopt},
      {{"format", "--disk", "1", "--serial", "--size", "9"}, std::nullopt},
      {{"format", "--disk", "1", "--serial", "S\n", "--size", "9"}, std::nullopt},
      {{"format", "--disk", "1", "--serial", "S", "--size", "9", "--diskseq", ""}, std::nullopt},
      {{"format", "--disk", "1", "--serial", "S", "--size", "9", "--diskseq", "-1"}, std::nullopt},
      {{"format", "--disk", "1", "--serial", "S", "--size", "9", "--diskseq", "18446744073709551616"}, std::nullopt},
      {{"format"}, std::nullopt},
  };
  // Every invalid case gives exit 2, makes no format call and prints the same fixed "missing
  // arguments" line.
  for (const Case& c : cases) {
    calls_.clear();
    out_.clear();
    const int code = run(c.words);
    if (c.call) {
      EXPECT_EQ(code, 0);
      ASSERT_EQ(calls_.size(), 1u);
      EXPECT_EQ(calls_[0], *c.call);
      EXPECT_EQ(out_, "{\"ok\":true,\"partitionBytes\":34359738368}\n");
    } else {
      EXPECT_EQ(code, 2);
      EXPECT_TRUE(calls_.empty());
      EXPECT_EQ(out_, "{\"code\":\"invalid\",\"detail\":\"missing arguments\",\"ok\":false}\n");
    }
  }
}

// An unknown or differently cased command prints the usage to stderr with exit 2. It writes no
// JSON anywhere, even when --result is given.
TEST_F(HelperMainTest, UsagePathWritesNoJson) {
  for (std::vector<std::string> words :
       {std::vector<std::string>{}, {"Format", "--result", "x"}, {"FORMAT"}, {"wipe"}}) {
    if (!words.empty()) words.push_back("--result"), words.push_back(result_path());
    err_.clear();
    EXPECT_EQ(run(words), 2);
    EXPECT_EQ(err_, std::string(drive::kHelperUsage) + "\n");
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(std::filesystem::exists(result_path()));
  }
}

// The output hook reads the file at the moment the line is printed, which proves the file is
// complete before stdout is written. The file has no trailing newline but the line does, and the
// file's mode is 0600.
TEST_F(HelperMainTest, ResultFileThenTheLine) {
  std::string file_at_output;
  io_.out = [&](std::string_view text) {
    file_at_output = read_result();
    out_ += text;
    return true;
  };
  outcome_ = std::unexpected(DriveError::format_failed("a / b"));
  EXPECT_EQ(run({"format", "--disk", "1", "--serial", "S", "--size", "9", "--result", result_path()}), 1);
  EXPECT_EQ(read_result(), R"({"code":"format_failed","detail":"a / b","ok":false})");
  EXPECT_EQ(file_at_output, read_result());
  EXPECT_EQ(out_, read_result() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(result_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The io detail is a fixed message, not the text of the error code. Every failure exits with 1.
TEST_F(HelperMainTest, FailureCodes) {
  struct Case {
    DriveError error;
    std::string line;
  };
  const Case cases[] = {
      {DriveError::io(std::make_error_code(std::errc::no_space_on_device)),
       R"({"code":"io","detail":"The drive couldn't be read.","ok":false})"},
      {DriveError::of(Kind::changed),
       R"({"code":"changed","detail":"That drive changed since you chose it. Choose it again.","ok":false})"},
      {DriveError::format_failed(""), R"({"code":"format_failed","detail":"","ok":false})"},
  };
  for (const Case& c : cases) {
    outcome_ = std::unexpected(c.error);
    out_.clear();
    EXPECT_EQ(run({"format", "--disk", "1", "--serial", "S", "--size", "9"}), 1);
    EXPECT_EQ(out_, c.line + "\n");
  }
}

// Invalid arguments still produce the result file when --result is given.
TEST_F(HelperMainTest, InvalidIsWrittenToTheFileToo) {
  EXPECT_EQ(run({"format", "--result", result_path()}), 2);
  EXPECT_EQ(read_result(), R"({"code":"invalid","detail":"missing arguments","ok":false})");
}

// A result path that cannot be written changes neither the exit code nor the printed line. Names
// outside the pattern and relative paths are refused, and the file is not created.
TEST_F(HelperMainTest, ResultFileThatCannotBeWrittenIsIgnored) {
  const std::string missing = (box_.root() / "no/threadnest-format-0123456789abcdef0123456789abcdef.json").string();
  EXPECT_EQ(run({"format", "--disk", "1", "--serial", "S", "--size", "9", "--result", missing}), 0);
  EXPECT_EQ(out_, "{\"ok\":true,\"partitionBytes\":34359738368}\n");
  // Only our own name pattern is written, and an existing file is never replaced.
  for (const std::string& name : {std::string("passwd"), std::string("threadnest-format-x.json")}) {
    EXPECT_FALSE(write_result_file(box_.root() / name, "{}", std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(box_.root() / name));
  }
  EXPECT_FALSE(
      write_result_file("relative/threadnest-format-0123456789abcdef0123456789abcdef.json", "{}", std::nullopt));
}

// A symlink at the result name is left in place and its target keeps its contents. The run still
// succeeds and prints its line.
TEST_F(HelperMainTest, LinkAtTheResultNameIsNotFollowed) {
  const auto outside = box_.write("outside.txt", "keep");
  std::filesystem::create_symlink(outside, result_path());
  EXPECT_EQ(run({"format", "--disk", "1", "--serial", "S", "--size", "9", "--result", result_path()}), 0);
  std::ifstream in(outside);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(result_path()));
  EXPECT_EQ(out_, "{\"ok\":true,\"partitionBytes\":34359738368}\n");
}

// The third argument is the uid that must own the folder. With nullopt, a folder open to everyone
// (0777) is still refused, while 0700 is accepted.
TEST_F(HelperMainTest, FolderOfAnotherUserIsRefused) {
  // The folder must be the invoking user's; here it is root's (or ours), not uid 4242's.
  EXPECT_FALSE(write_result_file(result_path(), "{}", 4242u));
  EXPECT_FALSE(std::filesystem::exists(result_path()));
  ::chmod(box_.root().c_str(), 0777);
  EXPECT_FALSE(write_result_file(result_path(), "{}", std::nullopt));
  ::chmod(box_.root().c_str(), 0700);
  EXPECT_TRUE(write_result_file(result_path(), "{}", std::nullopt));
}

// Unknown words such as --disk are ignored for elevation. The groups text is JSON-escaped, so the
// newline appears as "\n", and when no groups are available the value is an empty string.
TEST_F(HelperMainTest, Elevation) {
  EXPECT_EQ(run({"elevation", "--result", result_path(), "--disk", "x"}), 0);
  EXPECT_EQ(out_, "{\"ok\":true,\"whoamiGroups\":\"uid=0(root) gid=0(root)\\n\"}\n");
  EXPECT_EQ(read_result() + "\n", out_);
  out_.clear();
  io_.groups = [] { return std::optional<std::string>(); };
  EXPECT_EQ(run({"elevation"}), 0);
  EXPECT_EQ(out_, "{\"ok\":true,\"whoamiGroups\":\"\"}\n");
}

// The result file is written before the line is printed, so it exists even though printing the
// line throws.
TEST_F(HelperMainTest, OutputThatCannotBeWrittenStops) {
  io_.out = [](std::string_view) { return false; };
  EXPECT_THROW(run({"format", "--disk", "1", "--serial", "S", "--size", "9", "--result", result_path()}), OutputFailed);
  EXPECT_TRUE(std::filesystem::exists(result_path()));
}

}  // namespace
}  // namespace tn::helper
