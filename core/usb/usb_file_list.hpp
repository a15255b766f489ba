#pragma once
// The designs of the user's selection, asked of the API page by page.
#include <cstdint>
#include <expected>
#include <stop_token>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/api_error.hpp"
#include "core/api/records.hpp"
#include "core/json/strict_reader.hpp"

namespace tn::usb {

struct UsbFileList {
  std::vector<api::UsbItem> items;     // every page's items, in order
  std::vector<std::uint8_t> data_key;  // the last page's content key; never logged
};

// POSTs the selection (compact, keys in byte order; from the second page on with "after" set to
// the previous page's "next") until a page names no next one. Nothing is retried, and any failure
// drops every page read so far: SignedOut without a token or on 401, Offline or Failed from the
// transport, Failed from an error reply, BadAnswer for a page that does not read strictly, a
// dataKey that is not strict base64, or a "next" that repeats any cursor sent before (the API
// would be asked the same pages for ever).
std::expected<UsbFileList, api::ApiError> fetch_usb_files(const api::ApiConnection& api, const json::Value& selection,
                                                          std::stop_token stop = {});

}  // namespace tn::usb
