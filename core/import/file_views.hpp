#pragma once
// A run's in-memory view of its job's files, and the small views the runner takes of it: the
// files that failed or were uploaded in an earlier run, the failures only this computer saw,
// and the failure rows of the final report.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/import/import_records.hpp"
#include "core/import/job_store.hpp"
#include "core/import/run_failures.hpp"

namespace tn::import {

using FileMap = std::unordered_map<std::int64_t, FileRow>;
// A file uploaded and waiting to be reported: idx and the storage's ETag (empty when the
// upload happened in an earlier run).
using DoneEntry = std::pair<std::int64_t, std::string>;

// A later row with an index already present replaces the earlier one.
FileMap build_file_map(std::vector<FileRow> rows);

// Writes again the extraction folder of every ZIP that still has files to send and whose folder
// is gone (the temporary folder is removed at every stop and start of the program). Never fails:
// a ZIP that cannot be read leaves its files to fail one by one when they are uploaded.
void recheck_local_files(const FileMap& files, const std::filesystem::path& temp_dir);

// The ZIP files to extract again: paths of unverified ZIP entries, sorted, each once.
std::vector<std::filesystem::path> zips_to_recheck(const FileMap& files);

// In map order; the runner sorts where order matters.
std::vector<std::int64_t> failed_indexes(const FileMap& files);
std::vector<DoneEntry> uploaded_as_done(const FileMap& files);

std::vector<FailureEntry> unreported_failures(const FailureCodes& codes,
                                              const std::unordered_set<std::int64_t>& reported);

// Appends a row per entry whose file the job holds; the entries are used up.
void append_failure_rows(std::vector<FailureRow>& rows, std::vector<FailureEntry> entries, const FileMap& files);

}  // namespace tn::import
