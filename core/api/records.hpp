#pragma once
// The replies of the maker's API that the program acts on, read strictly into plain records:
// required keys, the defaults and optional keys each record allows, unknown keys skipped, a
// record key given twice refused, integers without fraction or exponent, nothing after the
// value. A record may also come as a JSON array of its fields in declared order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tn::http {
struct HttpResponse;
}  // namespace tn::http

namespace tn::api {

// Why a reply did not read; for logs and tests only, never shown.
struct ReadError {
  std::string reason;
  bool operator==(const ReadError&) const = default;
};

struct Counts {
  std::uint64_t total = 0;
  std::uint64_t to_send = 0;  // "toSend"
  std::uint64_t to_link = 0;  // "toLink"
  std::uint64_t verified = 0;
  std::uint64_t failed = 0;
  std::uint64_t checking = 0;  // default 0
  bool operator==(const Counts&) const = default;
};

struct Ticket {
  std::int64_t idx = 0;
  std::string aad_object_id;         // "aadObjectId"
  std::uint64_t encrypted_size = 0;  // "encryptedSize"
  std::string put_url;               // "putUrl"; never logged
  bool operator==(const Ticket&) const = default;
};

// The reply of the upload-ticket call: the upload tickets of the files named (`R` is the record's
// name in the API's own definitions, which the code keeps).
struct R {
  std::vector<Ticket> items;
  bool operator==(const R&) const = default;
};

struct Failure {
  std::int64_t idx = 0;
  std::string rel_path;  // "relPath"
  std::string reason;
  bool operator==(const Failure&) const = default;
};

struct Summary {
  std::uint64_t added = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t failed = 0;
  bool operator==(const Summary&) const = default;
};

struct JobStatus {
  std::string status;  // only "finished" means anything to us
  Counts counts;
  Summary summary;
  std::vector<Failure> failures;               // default empty
  std::optional<std::int64_t> failures_after;  // "failuresAfter": cursor of the next page
  bool operator==(const JobStatus&) const = default;
};

struct Outcome {
  std::int64_t idx = 0;
  std::string result;
  std::optional<std::string> reason;
  bool operator==(const Outcome&) const = default;
};

struct CompleteResult {
  std::vector<Outcome> outcomes;
  Counts counts;
  bool finished = false;
  bool operator==(const CompleteResult&) const = default;
};

struct UsbItem {
  std::string file_id;  // "fileId"
  std::string name;
  std::string designer;
  std::string project;
  std::string folder;
  std::uint64_t size = 0;
  std::string sha256;
  std::string aad_object_id;  // "aadObjectId"
  std::string get_url;        // "getUrl"; never logged
  bool operator==(const UsbItem&) const = default;
};

struct UsbTotal {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const UsbTotal&) const = default;
};

struct UsbPage {
  std::vector<UsbItem> items;
  std::optional<UsbTotal> total;
  std::optional<std::string> next;
  std::string data_key;  // "dataKey", base64; never logged
  bool operator==(const UsbPage&) const = default;
};

// The body of an error reply (`ErrBody`, as the API's own definitions name it).
struct ErrBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
  bool operator==(const ErrBody&) const = default;

  // None when the body is empty, not JSON, or not an ErrBody.
  static std::optional<ErrBody> from_response(const http::HttpResponse& response);
};

// The job creation reply when the job fits (its "ok" is true).
struct CreatedJob {
  std::string job_id;  // "jobId"
  std::string plan;
  Counts counts;
  std::string data_key;          // "dataKey", base64; never logged
  std::uint64_t chunk_size = 0;  // "chunkSize"
  bool operator==(const CreatedJob&) const = default;
};

// The job creation reply when the job does not fit the user's plan.
struct Refused {
  std::string code;
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  std::string plan;
  std::string message;
  bool operator==(const Refused&) const = default;
};

// Reads a whole reply body as one record: exactly one JSON value with only whitespace around.
template <class T>
std::expected<T, ReadError> read_reply(std::string_view body);

// Reads a record from a reply first read as a generic JSON tree (where a key given twice has
// already kept its last value).
template <class T>
std::expected<T, ReadError> read_value(const nlohmann::json& value);

}  // namespace tn::api
