// How fast the strict reader reads a large API reply (a job status page with many failures) into
// typed records, against nlohmann's own DOM parse of the same text as the reference.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json/strict_reader.hpp"

namespace json = tn::json;

namespace {

struct Failure {
  std::int64_t idx = 0;
  std::string rel_path;
  std::string reason;
};

std::expected<Failure, json::Error> read_failure(const json::Value& v) {
  json::Record r(v, "Failure");
  Failure f;
  f.idx = r.i64("idx");
  f.rel_path = r.string("relPath");
  f.reason = r.string("reason");
  return r.finish(std::move(f));
}

// Reads "status" and "failuresAfter" but throws their values away, and never reads "counts"; only
// the failures list comes out, through `r.finish`.
std::expected<std::vector<Failure>, json::Error> read_status(const json::Value& v) {
  json::Record r(v, "JobStatus");
  r.string("status");
  auto failures = r.list_or_empty("failures", read_failure);
  r.optional_i64("failuresAfter");
  return r.finish(std::move(failures));
}

// Runs `run` seven times and keeps the fastest; starting `best` at 1e9 seconds makes the first run
// always count.
template <class F>
double best_seconds(F&& run) {
  double best = 1e9;
  for (int i = 0; i < 7; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  // Builds one reply of 50,000 failures, each with an "extra" array that `read_failure` does not
  // ask for.
  std::string text = R"({"status":"running","counts":{"total":1},"failures":[)";
  for (int i = 0; i < 50000; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(R"({{"idx":{},"relPath":"Designs/Flowers/rose-{}.pes","reason":"bad_format","extra":[1,2]}})",
                        i, i);
  }
  text += R"(],"failuresAfter":null})";

  std::size_t read = 0;
  // This must run before the reference, because the reference aborts unless its failure count
  // equals `read`.
  double ours = best_seconds([&] {
    auto got = json::read(text, read_status);
    if (!got) std::abort();
    read = got->size();
  });
  double reference = best_seconds([&] {
    auto tree = nlohmann::json::parse(text);
    if (tree["failures"].size() != read) std::abort();
  });
  double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("text: %.1f MB, %zu failures\n", mb, read);
  std::printf("nlohmann DOM parse (reference): %.1f MB/s\n", mb / reference);
  // The ratio is the reference time over ours, so above 1 means the strict reader is faster: 0.2 s
  // against 0.1 s prints 2.00.
  std::printf("json_strict_read: %.1f MB/s (%.2f of the reference)\n", mb / ours, reference / ours);
}
