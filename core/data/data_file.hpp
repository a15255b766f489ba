#pragma once
// Reading one of our own data files: a text that breaks the reading rules is a fault of the
// program, raised as an unexpected failure that names the file.

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/data/embedded.hpp"
#include "core/data/once_record.hpp"
#include "core/json/strict_reader.hpp"
#include "core/unexpected_failure.hpp"

namespace tn::data {

// Every record of our data files refuses any key given twice (free-form maps excepted).
inline constexpr json::RecordRules kDataRecord{.duplicates = json::DuplicateKeys::EveryKeyRefused};

template <class Reader>
json::ReadType<Reader> read_data_file(std::string_view file_name, std::string_view text, Reader&& reader) {
  auto got = json::read(text, reader);
  if (!got) throw UnexpectedFailure(fmt::format("{}: {}", file_name, got.error().text()));
  return std::move(*got);
}

// The one record of a compiled-in file, read on first use. One instance per record type, so each
// file has its own.
template <class T>
const T& embedded_record(std::string_view file_name, T (*read)(std::string_view, std::string_view)) {
  static OnceRecord<T> record([=] { return read(file_name, embedded::file_text(file_name)); });
  return record.get();
}

}  // namespace tn::data
