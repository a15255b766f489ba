/*
 * Reads import-rules.json into ImportRules. read_rules takes the top-level limit and passes the
 * archive, junk and otherArchives objects to their own readers through r.field. Every reader uses
 * kDataRecord, so a key given twice fails at any level. read_data_file turns any fault into an
 * UnexpectedFailure naming the file. import_rules() reads the compiled-in text once and shares the
 * result.
 */
#include "core/data/import_rules.hpp"

#include "core/data/data_file.hpp"

namespace tn::data {

namespace {

std::expected<ArchiveRules, json::Error> read_archive(const json::Value& v) {
  json::Record r(v, "ArchiveRules", kDataRecord);
  ArchiveRules a;
  a.max_depth = r.u64("maxDepth");
  a.max_ratio = r.u64("maxRatio");
  a.ratio_floor_bytes = r.u64("ratioFloorBytes");
  a.max_unpacked_bytes = r.u64("maxUnpackedBytes");
  a.max_inner_zip_bytes = r.u64("maxInnerZipBytes");
  return r.finish(std::move(a));
}

std::expected<JunkRules, json::Error> read_junk(const json::Value& v) {
  json::Record r(v, "JunkRules", kDataRecord);
  JunkRules j;
  j.folders = r.strings("folders");
  j.files = r.strings("files");
  j.file_prefixes = r.strings("filePrefixes");
  return r.finish(std::move(j));
}

std::expected<OtherArchives, json::Error> read_other_archives(const json::Value& v) {
  json::Record r(v, "OtherArchives", kDataRecord);
  OtherArchives o;
  o.extensions = r.strings("extensions");
  o.part_letters = r.strings("partLetters");
  return r.finish(std::move(o));
}

std::expected<ImportRules, json::Error> read_rules(const json::Value& v) {
  json::Record r(v, "ImportRules", kDataRecord);
  ImportRules rules;
  rules.max_files_per_job = r.u64("maxFilesPerJob");
  rules.archive = r.field("archive", read_archive);
  rules.junk = r.field("junk", read_junk);
  rules.other_archives = r.field("otherArchives", read_other_archives);
  return r.finish(std::move(rules));
}

}  // namespace

ImportRules read_import_rules(std::string_view file_name, std::string_view text) {
  return read_data_file(file_name, text, read_rules);
}

// A read that throws stores nothing, so every later call reads the text again and throws the same
// way.
const ImportRules& import_rules() { return embedded_record<ImportRules>(kImportRulesFile, read_import_rules); }

}  // namespace tn::data
