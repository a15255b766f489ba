#include "core/usb/part_maker.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/runtime/failure_hook.hpp"

namespace tn::usb {
namespace {

// The maker's thread: one offer per part, in order, until the parts end or the load lets go.
void make_parts(FileOps& files, const Folder& root, const std::vector<PartMaker::Part>& parts,
                runtime::Receiver<PartMaker::Notice>& notices, runtime::Sender<PartMaker::Offer>& offers,
                std::stop_token stop) {
  std::set<std::string> folders;
  std::size_t reached = 0;
  const auto apply = [&](PartMaker::Notice notice) {
    if (notice.folder) folders.insert(std::move(*notice.folder));
    reached = std::max(reached, notice.reached);
  };
  // The folder the last part was made in.
  Folder last_folder;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const PartMaker::Part& part = parts[index];
    PartMaker::Offer offer(index, files);
    while (auto notice = notices.try_recv()) apply(std::move(*notice));
    if (!part.name.empty()) {
      // A folder the load has not made yet is waited for until the load reaches this part.
      while (!folders.contains(part.folder) && reached <= index) {
        auto notice = notices.recv(stop);
        if (!notice) return;
        apply(std::move(*notice));
      }
    }
    if (!part.name.empty() && folders.contains(part.folder)) {
      runtime::run_guarded([&] {
        if (!last_folder || last_folder->where() != part.folder) {
          last_folder.reset();
          auto chain = open_folders(files, root, part.folder, false);
          if (!chain) return;
          last_folder = chain->back();
        }
        // A part that cannot be made here is made by the load, which then reports its failure.
        if (auto fd = files.create_new(last_folder->fd(), part.name)) {
          offer.set(PartMaker::Made{*fd, last_folder}, part.name);
        }
      });
    }
    // When the load has let go, the offer (and its file) goes with the refused send.
    if (!offers.send(std::move(offer), stop)) return;
  }
}

}  // namespace

PartMaker::Offer::Offer(Offer&& other) noexcept
    : index_(other.index_),
      files_(other.files_),
      made_(std::exchange(other.made_, std::nullopt)),
      name_(std::move(other.name_)) {}

PartMaker::Offer::~Offer() {
  if (!made_) return;
  files_->close(made_->fd);
  files_->remove(made_->folder->fd(), name_);
}

void PartMaker::Offer::set(Made made, std::string name) {
  made_ = std::move(made);
  name_ = std::move(name);
}

std::optional<PartMaker::Made> PartMaker::Offer::release() { return std::exchange(made_, std::nullopt); }

PartMaker::PartMaker(FileOps& files, Folder root, std::vector<Part> parts) {
  // The load sends at most one notice per part and one per folder, so it never waits to send.
  auto [notice_tx, notice_rx] = runtime::channel<Notice>(2 * parts.size() + 1);
  // The one offer the maker holds while it waits for room is made ahead too.
  auto [offer_tx, offer_rx] = runtime::channel<Offer>(kAhead - 1);
  notices_ = std::move(notice_tx);
  offers_ = std::move(offer_rx);
  thread_ = runtime::Thread("tn-usb-make",
                            [&files, root = std::move(root), parts = std::move(parts), notices = std::move(notice_rx),
                             offers = std::move(offer_tx)](std::stop_token stop) mutable {
                              make_parts(files, root, parts, notices, offers, stop);
                            });
}

PartMaker::~PartMaker() { finish(); }

void PartMaker::folder_made(const std::string& folder) { (void)notices_.try_send(Notice{folder, 0}); }

std::optional<PartMaker::Made> PartMaker::take(std::size_t index) {
  if (!thread_.joinable()) return std::nullopt;
  (void)notices_.try_send(Notice{std::nullopt, index + 1});
  while (next_ <= index) {
    auto offer = offers_.recv();
    if (!offer) return std::nullopt;
    ++next_;
    if (offer->index() == index) return offer->release();
  }
  return std::nullopt;
}

void PartMaker::finish() {
  if (!thread_.joinable()) return;
  // Letting go of both channels ends the maker wherever it waits; the offers still queued go with
  // the receiver, and the one it holds with its refused send.
  offers_.reset();
  notices_.reset();
  thread_.join();
}

}  // namespace tn::usb
