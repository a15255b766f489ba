// Runs one stored import job to its end in a process of its own, so that a test can kill it at
// any moment and run it again: import_driver --store FILE --base URL --token TEXT --job ID
// --temp DIR [--server-job ID --key BASE64 --chunk N]. With a server job given, the run takes
// it as the job's session (the server extends a job it knows; the stand-in would make a new
// one). Exits 0 when the run reached its end, 3 when it stopped, 4 on an error.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/api/api_client.hpp"
#include "core/import/job_runner.hpp"
#include "core/text/base64.hpp"

namespace {

class QuietSink final : public tn::import::ImportEventSink {
 public:
  void emit(tn::import::ImportEvent) override {}
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto arg = [&](std::string_view name) {
    auto it = args.find(name);
    return it == args.end() ? std::string() : it->second;
  };

  auto store = tn::import::open_job_store(arg("--store"));
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
    return 2;
  }
  auto client = std::make_shared<tn::api::ApiClient>(
      tn::api::ApiTuning{}, tn::http::HttpClient::build_shipped(/*loopback_http=*/true), arg("--base"));
  client->set_session(arg("--token"), std::nullopt);
  if (const auto server_job = arg("--server-job"); !server_job.empty()) {
    auto key = tn::text::base64_decode(arg("--key"));
    if (!key) return 2;
    client->put_job_session(arg("--job"), tn::api::JobSession{server_job, *key, std::stoull(arg("--chunk"))});
  }

  tn::import::RunEnvironment environment;
  environment.temp_root = arg("--temp");
  const auto outcome = tn::import::run_import_job(client, *store, arg("--job"), std::make_shared<QuietSink>(),
                                                  std::make_shared<tn::import::RunControl>(), std::move(environment));
  if (outcome.is_done()) return 0;
  if (outcome.is_stopped()) return 3;
  std::fprintf(stderr, "run: %s\n", outcome.error()->text().c_str());
  return 4;
}
