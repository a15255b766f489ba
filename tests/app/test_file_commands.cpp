/*
 * Tests for saving a file sent from the web view. The body arrives as raw bytes and the proposed
 * name in the x-tn-name header; desktop_file_save_with checks both, asks for a path through the
 * save dialog and writes the file. The write goes through the seams, whose write_all can be
 * swapped to simulate a failure. The fixture replaces the dialog and the replace prompt with
 * scripted answers and points the downloads folder into a sandbox. Print requests are checked the
 * same way and then refused.
 */
#include "app/app_state.hpp"
#include "app/files/file_commands.hpp"
#include "core/downloads/downloads_state.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <sstream>

#include "tests/support/sandbox.hpp"

namespace tn::app::files {
namespace {

using bridge::Answer;
using bridge::Call;

// Starts with the PDF header, so the body matches a ".pdf" name.
const std::string kPdf = "%PDF-1.7\nbody\n";
// Starts with the PNG signature, so it cannot pass as a PDF; the explicit length of 12 keeps the
// byte sequence whole.
const std::string kPng("\x89PNG\r\n\x1a\nrest", 12);

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct SaveFile : ::testing::Test {
  tn::test::Sandbox box;
  bridge::Services services;
  SaveSeams seams = system_save_seams();
  // Each dialog call takes the front entry, so a test must push one answer per expected dialog
  // before saving; front() on an empty deque is undefined.
  std::deque<std::optional<std::filesystem::path>> answers;  // what the dialog answers, in turn
  std::vector<shell::SaveDialog> dialogs;
  std::vector<std::filesystem::path> asked_to_replace;
  bool replace = true;

  void SetUp() override {
    services.downloads = tn::downloads::load_downloads_state(box.path("data"), box.path("Downloads"));
    services.ask_save_path = [this](const shell::SaveDialog& dialog) {
      dialogs.push_back(dialog);
      auto answer = answers.front();
      answers.pop_front();
      return answer;
    };
    services.confirm_replace = [this](const std::filesystem::path& path) {
      asked_to_replace.push_back(path);
      return replace;
    };
    seams.downloads_folder = [this] { return std::optional(box.path("Downloads")); };
  }
  // Builds a raw-body call and sets the name header only when a name is given.
  Call call(std::string command, std::string body, std::optional<std::string> name) {
    Call c{std::move(command), bridge::RawBody{std::move(body)}, {}, {}};
    if (name) c.headers["x-tn-name"] = *name;
    return c;
  }
  Answer save(std::string body, std::string name) {
    return desktop_file_save_with(call("desktop_file_save", std::move(body), std::move(name)), services, seams);
  }
};

// A cancelled dialog answers {"name":null} and leaves saved_paths empty. The dialog still received
// the cleaned name, with the escaped characters turned into "-" and the extension lowercased, plus
// the PDF filter and the downloads folder as the start.
TEST_F(SaveFile, CancelWritesNothing) {
  answers.push_back(std::nullopt);
  auto answer = save(kPdf, "Invoice%3A March%3F.PDF");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, R"({"name":null})");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Save");
  EXPECT_EQ(dialogs[0].proposed_name, "Invoice- March-.pdf");
  EXPECT_EQ(dialogs[0].filter_label, "PDF document");
  EXPECT_EQ(dialogs[0].extension, "pdf");
  EXPECT_EQ(dialogs[0].start_folder, box.path("Downloads"));
  EXPECT_TRUE(services.downloads->saved_paths.empty());
}

// The ".pdf" extension is added unless the chosen name already ends in it, in any case, so
// "report.txt" gets "report.txt.pdf" and ".pdf" alone gets ".pdf.pdf". The answer carries only the
// written file name, while saved_paths records the path the dialog returned.
TEST_F(SaveFile, TheKindsExtensionIsAppendedWhenItDiffers) {
  struct Case {
    std::string chosen;
    std::string written;
  };
  for (const Case& c : {Case{"report", "report.pdf"}, Case{"report.PDF", "report.PDF"},
                        Case{"report.txt", "report.txt.pdf"}, Case{".pdf", ".pdf.pdf"}}) {
    answers.push_back(box.path(c.chosen));
    auto answer = save(kPdf, "a.pdf");
    ASSERT_TRUE(answer) << c.chosen;
    EXPECT_EQ(answer->json, nlohmann::json({{"name", c.written}}).dump());
    EXPECT_EQ(read(box.path(c.written)), kPdf);
    EXPECT_TRUE(services.downloads->saved_paths.contains(box.path(c.chosen)));
  }
  // None of these written names existed beforehand, so no replace prompt was needed.
  EXPECT_TRUE(asked_to_replace.empty());
}

// When adding the extension lands on an existing file, confirm_replace is asked about that new
// path. A "no" answers with a null name and leaves the old file as it was.
TEST_F(SaveFile, AnExistingAppendedNameIsReplacedOnlyWhenTheUserSaysSo) {
  box.write("report.pdf", "keep me");
  replace = false;
  answers.push_back(box.path("report"));
  auto answer = save(kPdf, "a.pdf");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, R"({"name":null})");
  EXPECT_EQ(asked_to_replace, std::vector{box.path("report.pdf")});
  EXPECT_EQ(read(box.path("report.pdf")), "keep me");

  replace = true;
  answers.push_back(box.path("report"));
  ASSERT_TRUE(save(kPdf, "a.pdf"));
  EXPECT_EQ(read(box.path("report.pdf")), kPdf);
}

// The swapped write_all writes half the bytes and fails with ENOSPC. The old file keeps its
// content, and the folder still holds only that one entry, so no partial file is left behind.
TEST_F(SaveFile, AFailedWriteKeepsTheOldFile) {
  box.write("out/report.pdf", "the old report");
  seams.write_all = [](int fd, std::string_view bytes) {
    (void)!::write(fd, bytes.data(), bytes.size() / 2);
    errno = ENOSPC;
    return false;
  };
  answers.push_back(box.path("out/report.pdf"));
  auto answer = save(kPdf, "a.pdf");
  ASSERT_FALSE(answer);
  EXPECT_EQ(
      answer.error().json,
      R"({"code":"write_failed","message":"The file couldn't be saved there. Choose another folder and try again."})");
  EXPECT_EQ(read(box.path("out/report.pdf")), "the old report");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.path("out")), {}), 1);
  // A folder that does not exist.
  seams = system_save_seams();
  answers.push_back(box.path("missing/report.pdf"));
  EXPECT_FALSE(save(kPdf, "a.pdf"));
}

// A JSON body is invalid, an empty body is answered too_big, and PNG bytes under a ".pdf" name are
// invalid. None of these reaches the dialog.
TEST_F(SaveFile, RequestsThatAreRefusedBeforeTheDialog) {
  auto json_body = Call{"desktop_file_save", json::Value(), {}, {}};
  EXPECT_EQ(desktop_file_save_with(json_body, services, seams).error().json,
            R"({"code":"invalid","message":"That request isn't valid."})");
  EXPECT_EQ(save("", "a.pdf").error().json,
            R"({"code":"too_big","message":"That file is too big to save from here."})");
  EXPECT_EQ(save(kPng, "a.pdf").error().json, R"({"code":"invalid","message":"That request isn't valid."})");
  EXPECT_TRUE(dialogs.empty());
}

// A valid PDF gets the unsupported answer, while PNG bytes are invalid under either name, so the
// content is checked before printing is refused.
TEST_F(SaveFile, PrintIsRefused) {
  auto print = [&](std::string body, std::string name) {
    return desktop_file_print(call("desktop_file_print", std::move(body), std::move(name)), services).error().json;
  };
  EXPECT_EQ(
      print(kPdf, "a.pdf"),
      R"({"code":"unsupported","message":"Printing from the app isn't available on this computer. Download the file and print it from there."})");
  EXPECT_EQ(print(kPng, "a.png"), R"({"code":"invalid","message":"That request isn't valid."})");
  EXPECT_EQ(print(kPng, "a.pdf"), R"({"code":"invalid","message":"That request isn't valid."})");
}

}  // namespace
}  // namespace tn::app::files
