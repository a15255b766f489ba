// The drive object writer on objects from our own TNE1 writer: every check, what becomes of the
// part file, and the failures of the drive through the file-operations seam.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/usb/object_writer.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"

namespace tn::usb {
namespace {

// The key is 32 bytes. KeyOfWrongLengthMakesNoFile shows that 31 and 33 bytes are refused.
const std::vector<std::uint8_t> kKey(32, 7);
constexpr std::string_view kObjectId = "obj-1";

std::string plain_of(std::size_t size) {
  std::string s(size, '\0');
  // The plain text cycles through the 23 letters 'a' to 'w', so a size of 0 gives an empty string.
  // Neighbouring 1024-byte chunks differ, which lets swapped_chunks be detected.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// The item describes the plain text exactly: its size, its SHA-256 in hex, and the object id
// sealed into the object.
api::UsbItem item_for(std::string_view plain) {
  api::UsbItem item;
  item.name = "rose.pes";
  item.size = plain.size();
  item.sha256 = test::sha256_hex(plain);
  item.aad_object_id = std::string(kObjectId);
  return item;
}

// Pieces of `size` bytes; `broken` ends the body as broken off after them.
BodyPump pieces(std::string object, std::size_t size, bool broken = false) {
  // The pump delivers slices of `size` bytes, and the last slice may be shorter. If deliver
  // returns false, the pump stops and still reports a clean end. Otherwise it returns !broken once
  // all slices are out. For example, 1500 bytes in slices of 100 give 15 deliveries, and then
  // false when `broken` is set.
  return [object = std::move(object), size, broken](const std::function<bool(std::span<const std::uint8_t>)>& deliver) {
    for (std::size_t at = 0; at < object.size(); at += size) {
      const std::string_view piece = std::string_view(object).substr(at, size);
      if (!deliver(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()))) return true;
    }
    return !broken;
  };
}

using tn::test::read_file;

// The part file's place: its folder opened as the load opens the drive's root.
FilePlace place(const std::filesystem::path& part, FileOps& files = system_file_ops()) {
  // The part file's folder is opened with the given operations. If that fails, the expectation
  // fails and the place holds a null folder.
  auto folder = open_drive_root(files, part.parent_path());
  EXPECT_TRUE(folder);
  return FilePlace{folder.value_or(nullptr), part.filename().string()};
}

// Complete means the part file holds the plain text. Stays means it only exists, and its contents
// are not checked. Deleted and None both mean no file is left.
enum class Part { Complete, Stays, Deleted, None };

struct Case {
  const char* name;
  std::size_t size;
  std::uint64_t chunk_size;
  std::function<void(std::string& object, api::UsbItem& item)> change;
  std::size_t piece;
  std::optional<UsbError::Kind> fails;
  Part part;
};

void set_u32(std::string& object, std::size_t at, std::uint32_t value) {
  // The value is written as four big-endian bytes starting at `at`. For example, 1023 at 5 puts 00
  // 00 03 FF into bytes 5 to 8.
  for (int i = 0; i < 4; ++i) object[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// The chunk sizes accepted run from 1024 to 67108864 (64 MiB). 1023 and 67108865 are refused. The
// large cases split 5 MiB into 2 + 2 + 1 MiB chunks, and (4 << 20) + 100 into 2 + 2 MiB plus 100
// bytes. A wrong hash deletes the part file, while a broken object leaves it in place. Upper-case
// hex is refused, so the hash must match exactly. In trailing_byte_later, the piece size equals
// the unchanged object's length, so the extra byte arrives in a delivery of its own.
const Case kCases[] = {
    {"empty_design", 0, 1024, nullptr, 64, std::nullopt, Part::Complete},
    {"one_byte_pieces", 3000, 1024, nullptr, 1, std::nullopt, Part::Complete},
    {"odd_pieces", 5000, 1024, nullptr, 777, std::nullopt, Part::Complete},
    {"exact_multiple", 2048, 1024, nullptr, 4096, std::nullopt, Part::Complete},
    {"one_more_byte", 2049, 1024, nullptr, 100, std::nullopt, Part::Complete},
    {"largest_chunk_size", 10, 67108864, nullptr, 5, std::nullopt, Part::Complete},
    {"large_chunks_hashed_beside_their_write", 5 << 20, 2 << 20, nullptr, 65536, std::nullopt, Part::Complete},
    {"large_chunks_then_a_small_one", (4 << 20) + 100, 2 << 20, nullptr, 65536, std::nullopt, Part::Complete},
    {"large_chunks_wrong_sha256", 5 << 20, 2 << 20,
     [](std::string&, api::UsbItem& i) { i.sha256 = std::string(64, '0'); }, 65536, UsbError::Kind::verify,
     Part::Deleted},
    {"large_chunks_one_byte_short", 4 << 20, 2 << 20, [](std::string& o, api::UsbItem&) { o.pop_back(); }, 65536,
     UsbError::Kind::verify, Part::Stays},
    {"chunk_size_1023", 10, 1024, [](std::string& o, api::UsbItem&) { set_u32(o, 5, 1023); }, 64,
     UsbError::Kind::verify, Part::Stays},
    {"chunk_size_over_64_mib", 10, 1024, [](std::string& o, api::UsbItem&) { set_u32(o, 5, 67108865); }, 64,
     UsbError::Kind::verify, Part::Stays},
    {"version_0", 10, 1024, [](std::string& o, api::UsbItem&) { o[4] = 0; }, 64, UsbError::Kind::verify, Part::Stays},
    {"version_2", 10, 1024, [](std::string& o, api::UsbItem&) { o[4] = 2; }, 64, UsbError::Kind::verify, Part::Stays},
    {"bad_magic", 10, 1024, [](std::string& o, api::UsbItem&) { o[0] = 'X'; }, 64, UsbError::Kind::verify, Part::Stays},
    {"trailing_byte_same_piece", 2000, 1024, [](std::string& o, api::UsbItem&) { o += 'x'; }, 1 << 20,
     UsbError::Kind::verify, Part::Stays},
    {"trailing_byte_later", 2000, 1024, [](std::string& o, api::UsbItem&) { o += 'x'; }, 2000 + 21 + 32,
     UsbError::Kind::verify, Part::Stays},
    {"one_byte_short", 2000, 1024, [](std::string& o, api::UsbItem&) { o.pop_back(); }, 100, UsbError::Kind::verify,
     Part::Stays},
    {"headerless", 2000, 1024, [](std::string& o, api::UsbItem&) { o.resize(10); }, 100, UsbError::Kind::verify,
     Part::Stays},
    {"swapped_chunks", 2048, 1024,
     [](std::string& o, api::UsbItem&) {
       // The two 1040-byte ranges after the first 21 bytes are exchanged. With 2048 bytes of plain
       // text in 1024-byte chunks, the two ranges have equal length, so only their order changes.
       const std::string first = o.substr(21, 1040);
       o.replace(21, 1040, o.substr(21 + 1040, 1040));
       o.replace(21 + 1040, 1040, first);
     },
     100, UsbError::Kind::verify, Part::Stays},
    {"flipped_tag", 100, 1024, [](std::string& o, api::UsbItem&) { o.back() ^= 1; }, 100, UsbError::Kind::verify,
     Part::Stays},
    {"wrong_object_id", 100, 1024, [](std::string&, api::UsbItem& i) { i.aad_object_id = "obj-2"; }, 100,
     UsbError::Kind::verify, Part::Stays},
    {"wrong_size", 100, 1024, [](std::string&, api::UsbItem& i) { i.size = 99; }, 100, UsbError::Kind::verify,
     Part::Stays},
    {"upper_case_sha256", 100, 1024,
     [](std::string&, api::UsbItem& i) {
       for (auto& c : i.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
     },
     100, UsbError::Kind::verify, Part::Deleted},
    {"wrong_sha256", 100, 1024, [](std::string&, api::UsbItem& i) { i.sha256 = std::string(64, '0'); }, 100,
     UsbError::Kind::verify, Part::Deleted},
};

class ObjectWriterCase : public ::testing::TestWithParam<Case> {};

TEST_P(ObjectWriterCase, Writes) {
  const Case& c = GetParam();
  test::Sandbox sandbox;
  const std::string plain = plain_of(c.size);
  std::string object = test::tne1_object(kKey, c.chunk_size, kObjectId, plain);
  api::UsbItem item = item_for(plain);
  // The change is applied after the object is sealed and the item is built, so everything except
  // the changed part stays consistent.
  if (c.change) c.change(object, item);
  const auto part = sandbox.path("rose.pes.part");
  const auto done = write_object(pieces(object, c.piece), item, kKey, place(part));
  if (c.fails) {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, *c.fails);
  } else {
    ASSERT_TRUE(done) << done.error().text();
  }
  switch (c.part) {
    case Part::Complete: EXPECT_EQ(read_file(part), plain); break;
    case Part::Stays: EXPECT_TRUE(std::filesystem::exists(part)); break;
    case Part::Deleted: EXPECT_FALSE(std::filesystem::exists(part)); break;
    case Part::None: EXPECT_FALSE(std::filesystem::exists(part)); break;
  }
}

INSTANTIATE_TEST_SUITE_P(Objects, ObjectWriterCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ObjectWriter, KeyOfWrongLengthMakesNoFile) {
  test::Sandbox sandbox;
  const std::string plain = plain_of(10);
  const std::string object = test::tne1_object(kKey, 1024, kObjectId, plain);
  // Both wrong lengths fail with verify before any part file is made.
  for (std::size_t length : {31u, 33u}) {
    const std::vector<std::uint8_t> key(length, 7);
    const auto done = write_object(pieces(object, 64), item_for(plain), key, place(sandbox.path("a.part")));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is(UsbError::Kind::verify));
    EXPECT_FALSE(std::filesystem::exists(sandbox.path("a.part")));
  }
}

TEST(ObjectWriter, EarlierPartFileIsEmptiedAndRewritten) {
  test::Sandbox sandbox;
  const auto part = sandbox.write("a.part", std::string(10000, 'z'));
  const std::string plain = plain_of(50);
  // The old 10000-byte file must end up holding just the 50 plain bytes, so the writer truncates
  // it rather than writing over its start.
  ASSERT_TRUE(
      write_object(pieces(test::tne1_object(kKey, 1024, kObjectId, plain), 7), item_for(plain), kKey, place(part)));
  EXPECT_EQ(read_file(part), plain);
}

TEST(ObjectWriter, BodyThatBreaksOffIsOffline) {
  test::Sandbox sandbox;
  const std::string plain = plain_of(3000);
  // The object is cut at 1500 bytes and the pump then reports a break. The result is an Offline
  // api error. The part file holds just the first 1024-byte chunk, because the partial second
  // chunk is never written.
  const std::string object = test::tne1_object(kKey, 1024, kObjectId, plain).substr(0, 1500);
  const auto done =
      write_object(pieces(object, 100, /*broken=*/true), item_for(plain), kKey, place(sandbox.path("a.part")));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(UsbError::Kind::api));
  EXPECT_TRUE(done.error().api_error.is(api::ApiError::Kind::Offline));
  EXPECT_EQ(read_file(sandbox.path("a.part")), plain.substr(0, 1024));
}

TEST(ObjectWriter, PartFileThatCannotBeMadeIsGone) {
  test::Sandbox sandbox;
  const std::string plain = plain_of(10);
  std::filesystem::create_directories(sandbox.path("unplugged"));
  const FilePlace part = place(sandbox.path("unplugged/a.part"));
  // The folder is removed after it has been opened, so creating the part file fails with gone and
  // the OS error is kept.
  std::filesystem::remove(sandbox.path("unplugged"));
  const auto done =
      write_object(pieces(test::tne1_object(kKey, 1024, kObjectId, plain), 64), item_for(plain), kKey, part);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(UsbError::Kind::gone));
  EXPECT_TRUE(done.error().os_error);
}

TEST(ObjectWriter, NothingButAFileOfThePartsNameIsReplaced) {
  // A link to a file or folder outside, or a folder, holding the part file's name: the writer
  // stops before writing anything, and what the name points to stays as it was.
  test::Sandbox sandbox;
  const auto outside = sandbox.write("outside/victim", "precious");
  std::filesystem::create_directories(sandbox.path("drive/folder.part"));
  std::filesystem::create_symlink(outside, sandbox.path("drive/file-link.part"));
  std::filesystem::create_symlink(sandbox.path("missing"), sandbox.path("drive/dangling.part"));
  std::filesystem::create_directory_symlink(sandbox.path("outside"), sandbox.path("drive/folder-link.part"));
  const std::string plain = plain_of(50);
  // Each of the four names fails as blocked.
  for (auto name : {"folder.part", "file-link.part", "dangling.part", "folder-link.part"}) {
    SCOPED_TRACE(name);
    const auto done = write_object(pieces(test::tne1_object(kKey, 1024, kObjectId, plain), 7), item_for(plain), kKey,
                                   place(sandbox.path("drive") / name));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is(UsbError::Kind::blocked));
  }
  EXPECT_EQ(read_file(outside), "precious");
  // The dangling link's target is never created.
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("missing")));
  // outside still holds only the victim file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.path("outside")),
                          std::filesystem::directory_iterator()),
            1);
}

// The real operations, with one failure scripted.
class FailingOps : public FileOps {
 public:
  // The counter goes down on each write while write_errno is set. With writes_ok = 2, the checks
  // see 2 and then 1, both pass, and the third write fails.
  std::optional<int> write_errno;  // after `writes_ok` good writes
  int writes_ok = 0;
  bool write_takes_nothing = false;
  bool interrupt_once = false;
  bool flush_fails = false;
  std::optional<std::uint64_t> reported_length;

  std::expected<std::size_t, std::error_code> write(int fd, std::span<const std::uint8_t> bytes) override {
    if (interrupt_once) {
      // The flag is cleared first, so the EINTR happens once and the next call goes through. The
      // writer has to retry for short_and_interrupted_writes to succeed.
      interrupt_once = false;
      return std::unexpected(std::error_code(EINTR, std::system_category()));
    }
    // Taking zero bytes is reported as gone, so the writer does not spin on it.
    if (write_takes_nothing) return 0;
    if (write_errno && writes_ok-- <= 0) return std::unexpected(std::error_code(*write_errno, std::system_category()));
    // Short writes: the writer must repeat until all is taken.
    return FileOps::write(fd, bytes.first(std::min<std::size_t>(bytes.size(), 333)));
  }
  std::error_code flush(int fd) override {
    if (flush_fails) return std::error_code(EIO, std::system_category());
    return FileOps::flush(fd);
  }
  std::expected<FileFacts, std::error_code> facts(int fd) override {
    auto facts = FileOps::facts(fd);
    // Only regular files get the false size, so the writer's length check after writing fails with
    // verify and the part file is deleted.
    if (facts && reported_length && facts->kind == FileFacts::Kind::file) facts->size = *reported_length;
    return facts;
  }
};

struct SeamCase {
  const char* name;
  std::function<void(FailingOps&)> set;
  std::optional<UsbError::Kind> fails;
  Part part;
};

// ENOSPC maps to full, while other write errors, writes taking nothing, and a failed flush map to
// gone. In all of these the part file stays.
const SeamCase kSeamCases[] = {
    {"short_and_interrupted_writes", [](FailingOps& o) { o.interrupt_once = true; }, std::nullopt, Part::Complete},
    {"disk_full", [](FailingOps& o) { o.write_errno = ENOSPC, o.writes_ok = 2; }, UsbError::Kind::full, Part::Stays},
    {"write_fails", [](FailingOps& o) { o.write_errno = EIO; }, UsbError::Kind::gone, Part::Stays},
    {"write_takes_nothing", [](FailingOps& o) { o.write_takes_nothing = true; }, UsbError::Kind::gone, Part::Stays},
    {"flush_fails", [](FailingOps& o) { o.flush_fails = true; }, UsbError::Kind::gone, Part::Stays},
    {"length_differs", [](FailingOps& o) { o.reported_length = 1; }, UsbError::Kind::verify, Part::Deleted},
};

class ObjectWriterSeam : public ::testing::TestWithParam<SeamCase> {};

TEST_P(ObjectWriterSeam, Drive) {
  const SeamCase& c = GetParam();
  test::Sandbox sandbox;
  FailingOps ops;
  c.set(ops);
  const std::string plain = plain_of(5000);
  const auto part = sandbox.path("a.part");
  // The same ops open the part file's folder and do the writing, so every file operation passes
  // through the script.
  const auto done = write_object(pieces(test::tne1_object(kKey, 1024, kObjectId, plain), 1500), item_for(plain), kKey,
                                 place(part, ops), ops);
  if (c.fails) {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, *c.fails);
  } else {
    ASSERT_TRUE(done) << done.error().text();
  }
  switch (c.part) {
    case Part::Complete: EXPECT_EQ(read_file(part), plain); break;
    case Part::Stays: EXPECT_TRUE(std::filesystem::exists(part)); break;
    case Part::Deleted:
    case Part::None: EXPECT_FALSE(std::filesystem::exists(part)); break;
  }
}

INSTANTIATE_TEST_SUITE_P(Seam, ObjectWriterSeam, ::testing::ValuesIn(kSeamCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tn::usb

namespace tn::usb {
namespace {

TEST(ObjectWriter, LentBuffersServeOneFileAfterAnother) {
  test::Sandbox sandbox;
  // One WriterBuffers serves six writers in turn, and each writer takes pieces of 9999 bytes.
  WriterBuffers buffers;
  // Large chunks among them are still being written when the next file begins.
  const std::vector<std::pair<std::size_t, std::uint64_t>> objects{
      {5000, 4096}, {3 << 20, 1 << 20}, {100, 1024}, {(2 << 20) + 7, 2 << 20}, {1 << 20, 1 << 20}, {9000, 2048}};
  std::vector<WrittenPart> written;
  for (std::size_t n = 0; n < objects.size(); ++n) {
    const auto [size, chunk] = objects[n];
    const std::string plain = plain_of(size);
    const std::string object = test::tne1_object(kKey, chunk, kObjectId, plain);
    const auto part = sandbox.path("f" + std::to_string(n) + ".part");
    auto writer = ObjectWriter::open(item_for(plain), kKey, place(part), system_file_ops(), &buffers);
    ASSERT_TRUE(writer);
    for (std::size_t at = 0; at < object.size(); at += 9999) {
      const std::string_view piece = std::string_view(object).substr(at, 9999);
      ASSERT_TRUE(writer->piece(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())));
    }
    // finish_written hands back a WrittenPart without settling it. All six are settled only after
    // the last file is written, and then their contents are checked.
    auto done = writer->finish_written();
    ASSERT_TRUE(done);
    written.push_back(std::move(*done));
  }
  for (std::size_t n = 0; n < objects.size(); ++n) {
    ASSERT_TRUE(settle_part(written[n], system_file_ops()));
    EXPECT_EQ(read_file(sandbox.path(written[n].place.name)), plain_of(objects[n].first));
  }
}

TEST(ObjectWriter, DiskFullWhileALargeChunkIsWrittenAside) {
  test::Sandbox sandbox;
  FailingOps ops;
  ops.write_errno = ENOSPC;
  // 4000 writes of at most 333 bytes move at most 1,332,000 bytes, which is less than the 2 MiB
  // first chunk. The disk therefore fills during that first large chunk, and the result is full
  // with the part file left in place.
  ops.writes_ok = 4000;
  const std::string plain = plain_of(5 << 20);
  const auto part = sandbox.path("a.part");
  const auto done = write_object(pieces(test::tne1_object(kKey, 2 << 20, kObjectId, plain), 65536), item_for(plain),
                                 kKey, place(part, ops), ops);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, UsbError::Kind::full);
  EXPECT_TRUE(std::filesystem::exists(part));
}

}  // namespace
}  // namespace tn::usb
