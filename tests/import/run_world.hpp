#pragma once
// A whole world for end-to-end runs of the job runner: a job store in a sandbox, the stand-in
// cloud checking every stored object by decrypting it, a folder of design files (some inside
// nested ZIP files) scanned into a job, a fast manual clock for the runner's waits, and the
// checks every scenario ends with.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/api/api_client.hpp"
#include "core/import/import_records.hpp"
#include "core/import/job_runner.hpp"
#include "core/scan/folder_scan.hpp"
#include "core/scan/temp_folders.hpp"
#include "core/tne1/decoder.hpp"
#include "tests/import/fast_clock.hpp"
#include "tests/import/job_fixture.hpp"
#include "tests/import/recording_sink.hpp"
#include "tests/import/zip_fixture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/tne1_reference.hpp"

namespace tn::import::test_fixture {

inline std::string text_of(const tn::test::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

class RunWorld {
 public:
  static constexpr const char* kToken = "token";

  RunWorld() : store_(open_store(sandbox_)) {
    cloud_.set_token(kToken);
    cloud_.set_chunk_size(4096);
    // A stored object counts only when it decrypts to the bytes the scan hashed.
    cloud_.set_object_check([](const tn::test::StandInJob& job, std::int64_t idx, std::string_view object) {
      const auto& file = job.files.at(static_cast<std::size_t>(idx));
      const auto plain =
          tne1::decrypt_object(job.data_key, job.id + "/" + std::to_string(idx), file.size,
                               std::span(reinterpret_cast<const std::uint8_t*>(object.data()), object.size()));
      return plain && tn::test::sha256_hex(*plain) == file.sha256;
    });
  }

  tn::test::StandInCloud& cloud() { return cloud_; }
  const JobStore& store() const { return store_; }
  const std::string& job() const { return job_; }
  runtime::ManualClock& clock() { return fast_.clock(); }
  std::filesystem::path temp_root() const { return sandbox_.path("tmp"); }
  std::filesystem::path store_path() const { return sandbox_.path("imports.sqlite3"); }
  std::filesystem::path job_temp() const { return scan::job_temp_dir(temp_root(), job_); }

  // A new client, as after a start of the program: no server jobs known.
  std::shared_ptr<api::ApiClient> new_client() {
    auto http = http::HttpClient::build(tn::test::stand_in_http_settings());
    auto client = std::make_shared<api::ApiClient>(api::ApiTuning{}, *http, cloud_.base());
    client->set_session(std::string(kToken), std::nullopt);
    return client;
  }

  // `loose` files in folders and `zipped` files spread over ZIP files, a third of those inside
  // a ZIP inside the ZIP; scanned and stored as the job, in review.
  void make_job(int loose, int zipped) {
    const auto root = sandbox_.path("designs");
    int seed = 1;
    auto next_file = [&](std::string name) {
      const auto bytes =
          tn::test::pattern_bytes(200 + static_cast<std::size_t>(seed * 37 % 3000), static_cast<std::uint32_t>(seed));
      ++seed;
      return std::pair{std::move(name), text_of(bytes)};
    };
    for (int i = 0; i < loose; ++i) {
      auto [name, bytes] = next_file("loose/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".pes");
      sandbox_.write("designs/" + name, bytes);
    }
    constexpr int kPerZip = 60;
    for (int z = 0; z * kPerZip < zipped; ++z) {
      const int here = std::min(kPerZip, zipped - z * kPerZip);
      ZipEntries outer, inner;
      for (int j = 0; j < here; ++j) {
        auto file = next_file("z" + std::to_string(z) + "/e" + std::to_string(j) + ".jef");
        (j % 3 == 2 ? inner : outer).push_back(std::move(file));
      }
      if (!inner.empty()) {
        const auto inner_path = sandbox_.path("build/inner" + std::to_string(z) + ".zip");
        write_zip(inner_path, inner);
        outer.emplace_back("nested/inner.zip", read_file(inner_path));
      }
      write_zip(root / ("packs/pack" + std::to_string(z) + ".zip"), outer);
    }

    std::stop_source stop;
    std::filesystem::create_directories(job_temp());
    auto scanned = scan::scan(
        root, job_temp(), 4, stop.get_token(), [](const scan::ScanProgress&) {},
        scan::ScanOptions{std::nullopt, 100000});
    if (!scanned) throw std::runtime_error("scan: " + scanned.error().text());
    ASSERT_EQ(scanned->items.size(), static_cast<std::size_t>(loose + zipped));
    items_ = scanned->items;
    auto stored = store_.lock().insert_scanned_job(job_, root.string(), scanned->root_name,
                                                   skipped_json(scanned->skipped), false, scanned->items);
    if (!stored) throw std::runtime_error("insert: " + stored.error().text());
  }

  RunOutcome run(std::shared_ptr<api::ApiClient> client, std::shared_ptr<RunControl> control, UploadStarter upload = {},
                 std::stop_token stop = {}) {
    RunEnvironment environment;
    environment.sleeper = &fast_.clock();
    environment.temp_root = temp_root();
    if (upload) environment.upload = std::move(upload);
    return run_import_job(std::move(client), store_, job_, sink_, std::move(control), std::move(environment),
                          std::move(stop));
  }

  RecordingSink& sink() { return *sink_; }
  const std::vector<scan::ScanItem>& items() const { return items_; }

  std::vector<FileRow> files() {
    auto rows = store_.lock().load_files(job_);
    if (!rows) throw std::runtime_error("load: " + rows.error().text());
    return *rows;
  }
  std::string job_state() {
    auto job = store_.lock().load_job(job_);
    if (!job || !*job) throw std::runtime_error("no job");
    return std::string(job_state_word((*job)->state));
  }

  // The stand-in's newest server job of this run.
  tn::test::StandInJob server_job() {
    auto jobs = cloud_.jobs();
    if (jobs.empty()) throw std::runtime_error("no server job");
    return jobs.back();
  }

  // Every file verified here and on the server, each object there decrypting to its file.
  void expect_all_verified() {
    for (const auto& row : files()) {
      EXPECT_EQ(row.state, FileState::verified) << row.rel_path;
    }
    const auto server = server_job();
    for (std::size_t i = 0; i < server.files.size(); ++i) {
      EXPECT_EQ(server.files[i].state, "verified") << server.files[i].rel_path;
    }
    EXPECT_EQ(job_state(), "finished");
  }

 private:
  tn::test::Sandbox sandbox_;
  tn::test::StandInCloud cloud_;
  JobStore store_;
  FastClock fast_;
  std::string job_ = "job-e2e";
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::vector<scan::ScanItem> items_;
};

}  // namespace tn::import::test_fixture
