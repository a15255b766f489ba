/*
 * Tests for the helper's command-line side: strict parsing of unsigned numbers, splitting its
 * words into a command and named options, and joining and splitting the skeleton folder list with
 * '|'. They also cover the JSON shapes the helper writes as results and the only result file names
 * it accepts.
 */
#include "core/drive/helper_command_line.hpp"

#include <gtest/gtest.h>

namespace tn::drive {
namespace {

TEST(HelperCommandLine, Numbers) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> disk;
  };
  // Only digits with at most one leading '+' are read, leading zeros included; spaces, a second
  // sign, a minus or a value past 4294967295 give nothing.
  const Case cases[] = {{"3", 3},    {"+3", 3},  {"0", 0},          {"007", 7}, {"4294967295", 4294967295u},
                        {"-3", {}},  {"3a", {}}, {"", {}},          {" 3", {}}, {"+", {}},
                        {"++3", {}}, {"3 ", {}}, {"4294967296", {}}};
  for (const Case& c : cases) EXPECT_EQ(read_helper_u32(c.text), c.disk) << c.text;
  // The 64-bit reader stops at 18446744073709551615, its largest value.
  EXPECT_EQ(read_helper_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(read_helper_u64("18446744073709551616"), std::nullopt);
}

TEST(HelperCommandLine, OptionsTakeTheNextWordWhateverItIs) {
  // The first word is the command. Each "--name" takes the following word as its value, even one
  // that looks like an option, and a repeat overrides the earlier value. Words that are no option
  // are skipped, and a trailing "--" gives an empty name with an empty value.
  const std::vector<std::string> words{"format", "--disk",   "1",      "stray", "--disk",
                                       "2",      "--serial", "--size", "5",     "--"};
  const HelperCommandLine line = read_helper_command_line(words);
  EXPECT_EQ(line.command, "format");
  EXPECT_EQ(line.options.at("disk"), "2");
  EXPECT_EQ(line.options.at("serial"), "--size");
  EXPECT_FALSE(line.options.contains("size"));
  EXPECT_EQ(line.options.at(""), "");
  EXPECT_EQ(read_helper_command_line({}).command, "");
}

TEST(HelperCommandLine, Skeleton) {
  EXPECT_EQ(split_skeleton("EMB|EMB/Embf"), (std::vector<std::string>{"EMB", "EMB/Embf"}));
  // Empty parts between, before or after the '|' signs are dropped, and spaces inside a folder
  // name are kept.
  EXPECT_EQ(split_skeleton("|a||b|"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_skeleton("").empty());
  EXPECT_EQ(split_skeleton(" a "), (std::vector<std::string>{" a "}));
  const std::vector<std::string> folders{"EMB", "EMB/Embf"};
  EXPECT_EQ(join_skeleton(folders), "EMB|EMB/Embf");
  EXPECT_EQ(join_skeleton({}), "");
}

TEST(HelperCommandLine, ResultShapes) {
  // Keys are written in alphabetical order.
  EXPECT_EQ(helper_success_json(34359738368), R"({"ok":true,"partitionBytes":34359738368})");
  EXPECT_EQ(helper_failure_json("invalid", "missing arguments"),
            R"({"code":"invalid","detail":"missing arguments","ok":false})");
  EXPECT_EQ(helper_elevation_json("a\"b\n"), R"({"ok":true,"whoamiGroups":"a\"b\n"})");
  // A DriveError gives its kind's name as code and its user text as detail; format_failed carries
  // its own detail, empty or not.
  EXPECT_EQ(helper_failure_json(DriveError::io(std::make_error_code(std::errc::io_error))),
            R"({"code":"io","detail":"The drive couldn't be read.","ok":false})");
  EXPECT_EQ(helper_failure_json(DriveError::format_failed("")), R"({"code":"format_failed","detail":"","ok":false})");
  EXPECT_EQ(helper_failure_json(DriveError::format_failed("no letter")),
            R"({"code":"format_failed","detail":"no letter","ok":false})");
}

TEST(HelperCommandLine, ResultFileName) {
  // Only threadnest-format- followed by 32 lowercase hex digits and .json passes; an uppercase
  // digit, one digit short, or any other name fails.
  EXPECT_TRUE(is_result_file_name("threadnest-format-0123456789abcdef0123456789abcdef.json"));
  EXPECT_FALSE(is_result_file_name("threadnest-format-0123456789ABCDEF0123456789abcdef.json"));
  EXPECT_FALSE(is_result_file_name("threadnest-format-0123456789abcdef0123456789abcde.json"));
  EXPECT_FALSE(is_result_file_name("passwd"));
}

}  // namespace
}  // namespace tn::drive
