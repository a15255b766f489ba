/*
 * Fetches the whole file list for a selection by posting it repeatedly, each time with the
 * previous page's next cursor, and joins the pages' items in order. Every page's data key is
 * decoded, but only the last page's key is kept.
 */
#include "core/usb/usb_file_list.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/api/paths.hpp"
#include "core/runtime/try.hpp"
#include "core/text/base64.hpp"
#include "core/usb/selection.hpp"

namespace tn::usb {

std::expected<UsbFileList, api::ApiError> fetch_usb_files(const api::ApiConnection& api, const json::Value& selection,
                                                          std::stop_token stop) {
  UsbFileList list;
  std::optional<std::string> after;
  // Every cursor sent so far: a "next" that comes round to one of them would have the API asked the
  // same pages for ever.
  std::set<std::string> sent;
  while (true) {
    auto request = TN_TRY(api.authorized_request(http::HttpRequest::post(
        api.api_url(api::kUsbFilesPath), "application/json", selection_body(selection, after))));
    const auto reply = TN_TRY(api::send_mapped(api, std::move(request), stop));
    auto page = api::read_reply<api::UsbPage>(reply.body);
    if (!page) return std::unexpected(api::ApiError::bad_answer());
    // A key that does not decode on any page ends the fetch, even though only the last one is
    // kept.
    auto key = text::base64_decode(page->data_key);
    if (!key) return std::unexpected(api::ApiError::bad_answer());
    // The first page's vector is moved whole; later pages are appended by moving their items.
    if (list.items.empty()) {
      list.items = std::move(page->items);
    } else {
      list.items.insert(list.items.end(), std::make_move_iterator(page->items.begin()),
                        std::make_move_iterator(page->items.end()));
    }
    if (!page->next) {
      list.data_key = std::move(*key);
      return list;
    }
    // insert reports false for a cursor already sent, which ends a loop such as A, B, A.
    if (!sent.insert(*page->next).second) return std::unexpected(api::ApiError::bad_answer());
    after = std::move(page->next);
  }
}

}  // namespace tn::usb
