/*
 * Turns reply bodies into the API records. Each reader walks a json::Record through the record's
 * fields and ends in done(), so the record's final checks run before a value is returned.
 * read_record<T> ties each type to its reader. read_reply parses a whole body with json::read and
 * keeps only the text of any json::Error. read_value writes a generic nlohmann tree out again and
 * sends it down the same path.
 */
#include "core/api/records.hpp"

#include <nlohmann/json.hpp>

#include "core/http/http_client.hpp"
#include "core/json/strict_reader.hpp"
#include "core/runtime/try.hpp"

namespace tn::api {
namespace {

using json::Record;
using json::Value;

template <class T>
using Read = std::expected<T, json::Error>;

// A record key given twice fails; the positional form (fields in declared order) is read too.
constexpr json::RecordRules kRules{json::DuplicateKeys::RecordKeysRefused, /*array_form=*/true};
// The USB file list is read as the objects it is made of, nothing else.
constexpr json::RecordRules kObjectRules{json::DuplicateKeys::RecordKeysRefused, /*array_form=*/false};

// finish() runs after every accessor, so a fault it reports replaces the filled record, and TN_TRY
// hands that fault back to the caller.
template <class T>
Read<T> done(Record& r, T&& record) {
  TN_TRY(r.finish());
  return std::move(record);
}

// Each reader calls its accessors in the record's declared order.

Read<Counts> read_counts(const Value& v) {
  // With the array form on, fields are taken by position, which is why the accessor calls follow
  // the declared order; swapping two of them would misread an array reply.
  Record r(v, "Counts", kRules);
  Counts c;
  c.total = r.u64("total");
  c.to_send = r.u64("toSend");
  c.to_link = r.u64("toLink");
  c.verified = r.u64("verified");
  c.failed = r.u64("failed");
  // A reply without "checking" still reads, with 0.
  c.checking = r.u64_or("checking", 0);
  return done(r, std::move(c));
}

Read<Ticket> read_ticket(const Value& v) {
  Record r(v, "Ticket", kRules);
  Ticket t;
  t.idx = r.i64("idx");
  t.aad_object_id = r.string("aadObjectId");
  t.encrypted_size = r.u64("encryptedSize");
  t.put_url = r.string("putUrl");
  return done(r, std::move(t));
}

Read<R> read_r(const Value& v) {
  Record r(v, "R", kRules);
  R out;
  out.items = r.list("items", read_ticket);
  return done(r, std::move(out));
}

Read<Failure> read_failure(const Value& v) {
  Record r(v, "Failure", kRules);
  Failure f;
  f.idx = r.i64("idx");
  f.rel_path = r.string("relPath");
  f.reason = r.string("reason");
  return done(r, std::move(f));
}

Read<Summary> read_summary(const Value& v) {
  Record r(v, "Summary", kRules);
  Summary s;
  s.added = r.u64("added");
  s.duplicates = r.u64("duplicates");
  s.failed = r.u64("failed");
  return done(r, std::move(s));
}

Read<JobStatus> read_job_status(const Value& v) {
  Record r(v, "JobStatus", kRules);
  JobStatus s;
  s.status = r.string("status");
  s.counts = r.field("counts", read_counts);
  s.summary = r.field("summary", read_summary);
  // A missing "failures" key reads as an empty list.
  s.failures = r.list_or_empty("failures", read_failure);
  // When present, this is the cursor that fetch_final_status asks for next; when absent, the
  // server named no further page.
  s.failures_after = r.optional_i64("failuresAfter");
  return done(r, std::move(s));
}

Read<Outcome> read_outcome(const Value& v) {
  Record r(v, "Outcome", kRules);
  Outcome o;
  o.idx = r.i64("idx");
  o.result = r.string("result");
  o.reason = r.optional_string("reason");
  return done(r, std::move(o));
}

Read<CompleteResult> read_complete_result(const Value& v) {
  Record r(v, "CompleteResult", kRules);
  CompleteResult c;
  c.outcomes = r.list("outcomes", read_outcome);
  c.counts = r.field("counts", read_counts);
  c.finished = r.boolean("finished");
  return done(r, std::move(c));
}

Read<UsbItem> read_usb_item(const Value& v) {
  // The USB records use kObjectRules, so a JSON array in place of the object is not read as its
  // fields.
  Record r(v, "UsbItem", kObjectRules);
  UsbItem i;
  i.file_id = r.string("fileId");
  i.name = r.string("name");
  i.designer = r.string("designer");
  i.project = r.string("project");
  i.folder = r.string("folder");
  i.size = r.u64("size");
  i.sha256 = r.string("sha256");
  i.aad_object_id = r.string("aadObjectId");
  i.get_url = r.string("getUrl");
  return done(r, std::move(i));
}

Read<UsbTotal> read_usb_total(const Value& v) {
  Record r(v, "UsbTotal", kObjectRules);
  UsbTotal t;
  t.files = r.u64("files");
  t.bytes = r.u64("bytes");
  return done(r, std::move(t));
}

Read<UsbPage> read_usb_page(const Value& v) {
  Record r(v, "UsbPage", kObjectRules);
  UsbPage p;
  p.items = r.list("items", read_usb_item);
  p.total = r.optional("total", read_usb_total);
  p.next = r.optional_string("next");
  p.data_key = r.string("dataKey");
  return done(r, std::move(p));
}

Read<ErrBody> read_err_body(const Value& v) {
  // Both keys are optional, so an error body of {} reads as an ErrBody with neither set.
  Record r(v, "ErrBody", kRules);
  ErrBody e;
  e.error = r.optional_string("error");
  e.message = r.optional_string("message");
  return done(r, std::move(e));
}

Read<CreatedJob> read_created_job(const Value& v) {
  Record r(v, "CreatedJob", kRules);
  CreatedJob j;
  j.job_id = r.string("jobId");
  j.plan = r.string("plan");
  j.counts = r.field("counts", read_counts);
  j.data_key = r.string("dataKey");
  j.chunk_size = r.u64("chunkSize");
  return done(r, std::move(j));
}

Read<Refused> read_refused(const Value& v) {
  Record r(v, "Refused", kRules);
  Refused f;
  f.code = r.string("code");
  f.needed = r.u64("needed");
  f.available = r.u64("available");
  f.plan = r.string("plan");
  f.message = r.string("message");
  return done(r, std::move(f));
}

template <class T>
Read<T> read_record(const Value& v);

// Each use specializes read_record for one type; a type not listed has only the declared primary
// template and fails to link.
#define TN_RECORD(T, reader)               \
  template <>                              \
  Read<T> read_record<T>(const Value& v) { \
    return reader(v);                      \
  }
TN_RECORD(Counts, read_counts)
TN_RECORD(Ticket, read_ticket)
TN_RECORD(R, read_r)
TN_RECORD(Failure, read_failure)
TN_RECORD(Summary, read_summary)
TN_RECORD(JobStatus, read_job_status)
TN_RECORD(Outcome, read_outcome)
TN_RECORD(CompleteResult, read_complete_result)
TN_RECORD(UsbItem, read_usb_item)
TN_RECORD(UsbTotal, read_usb_total)
TN_RECORD(UsbPage, read_usb_page)
TN_RECORD(ErrBody, read_err_body)
TN_RECORD(CreatedJob, read_created_job)
TN_RECORD(Refused, read_refused)
#undef TN_RECORD

template <class T>
std::expected<T, ReadError> as_read_error(Read<T> got) {
  // Only the error's text survives, in ReadError::reason.
  if (!got) return std::unexpected(ReadError{got.error().text()});
  return std::move(*got);
}

}  // namespace

template <class T>
std::expected<T, ReadError> read_reply(std::string_view body) {
  // json::read applies read_record<T> to the one top-level value.
  return as_read_error(json::read(body, read_record<T>));
}

// The tree is dumped compact, with invalid UTF-8 replaced by U+FFFD, and read through read_reply
// like a body; a repeated key that the tree has already collapsed cannot be refused here.
template <class T>
std::expected<T, ReadError> read_value(const nlohmann::json& value) {
  // The generic tree has already kept the last of a repeated key; written out again it keeps
  // its number kinds (a whole number with a fraction stays a fraction).
  return read_reply<T>(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<ErrBody> ErrBody::from_response(const http::HttpResponse& response) {
  // An incomplete or empty body is not parsed, so a truncated error reply gives no ErrBody rather
  // than a read failure.
  if (!response.body_complete() || response.body.empty()) return std::nullopt;
  auto body = read_reply<ErrBody>(response.body);
  // The ReadError is dropped; callers learn only that no ErrBody was found.
  if (!body) return std::nullopt;
  return std::move(*body);
}

// The templates are defined in this file, so these fourteen instantiations are the only types
// other files can read with them.
#define TN_INSTANTIATE(T)                                               \
  template std::expected<T, ReadError> read_reply<T>(std::string_view); \
  template std::expected<T, ReadError> read_value<T>(const nlohmann::json&);
TN_INSTANTIATE(Counts)
TN_INSTANTIATE(Ticket)
TN_INSTANTIATE(R)
TN_INSTANTIATE(Failure)
TN_INSTANTIATE(Summary)
TN_INSTANTIATE(JobStatus)
TN_INSTANTIATE(Outcome)
TN_INSTANTIATE(CompleteResult)
TN_INSTANTIATE(UsbItem)
TN_INSTANTIATE(UsbTotal)
TN_INSTANTIATE(UsbPage)
TN_INSTANTIATE(ErrBody)
TN_INSTANTIATE(CreatedJob)
TN_INSTANTIATE(Refused)
#undef TN_INSTANTIATE

}  // namespace tn::api
