// The zip archive inside a backup: written as one entry deflated while its
// text is made, and read back through libzip from the file itself (sealed
// files decrypted range by range), the JSON entry as a stream. Neither side
// holds the dump's text or the archive whole.
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/modules/backups/internal.hpp"
#include "storage/sealed.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::api::backups {

namespace fs = std::filesystem;

namespace {

// A zip reader takes all ones in a 32-bit size or offset as "see the 64-bit record", which this
// writer never makes, so finish() refuses this value as well as anything above it.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

// Low byte first whatever the host's byte order: 0x0403 goes out as 03 04. Bits above the
// sixteenth are dropped without notice.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// MS-DOS date and time of the local time now.
std::pair<unsigned, unsigned> dos_now() {
  const std::string t = clock::now_local_stamp();  // YYYY-MM-DD HH:MM:SS
  auto num = [&](size_t at, size_t n) { return static_cast<unsigned>(std::stoul(t.substr(at, n))); };
  // Seven bits of years since 1980, four of month, five of day: 2024-03-05 gives (44 << 9) | (3 <<
  // 5) | 5 = 22629.
  unsigned date = ((num(0, 4) - 1980) << 9) | (num(5, 2) << 5) | num(8, 2);
  // Seconds are kept in steps of two, so 13:45:31 is stored as 13:45:30: (13 << 11) | (45 << 5) |
  // 15 = 28079.
  unsigned time = (num(11, 2) << 11) | (num(14, 2) << 5) | (num(17, 2) / 2);
  return {date, time};
}

[[noreturn]] void unreadable(const std::string& cause) { fail(400, "无法打开备份包：" + cause); }

std::atomic<std::uint64_t> g_entry_bound{0};

// Loads the atomic once, so that the test for 0 and the answer use the same value even if it is
// changed in between.
std::uint64_t max_entry_bytes() {
  const std::uint64_t lowered = g_entry_bound.load();
  return lowered > 0 ? lowered : kMaxEntryBytes;
}

}  // namespace

// ---- writing ----

struct ZipWriter::State {
  std::string name;
  std::function<void(std::string_view)> out;
  z_stream z{};
  std::uint32_t crc = 0;
  // Bytes before and after deflate. They are 64 bits wide so that a total past the 32-bit limit is
  // still seen as such before it is narrowed.
  std::uint64_t plain = 0, packed = 0;
  unsigned date = 0, time = 0;
  std::string buf;
  // True while z holds zlib's memory; finish() clears it, so the destructor does not release the
  // stream twice.
  bool open = false;
};

namespace {
// Flags: sizes in a descriptor after the data (bit 3), a UTF-8 name (bit 11).
constexpr unsigned kFlags = (1u << 3) | (1u << 11);
}  // namespace

// Sends the local header through out before it returns, so the sink must be ready to take bytes
// when the writer is built.
ZipWriter::ZipWriter(std::string entry_name, std::function<void(std::string_view)> out)
    : st_(std::make_unique<State>()) {
  st_->name = std::move(entry_name);
  st_->out = std::move(out);
  // Raw deflate at the fastest level: dumps are repetitive text, and the
  // level barely changes their size while it sets the time a backup takes.
  if (deflateInit2(&st_->z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zip: deflate unavailable");
  st_->open = true;
  std::tie(st_->date, st_->time) = dos_now();
  std::string head;
  put32(head, 0x04034b50);
  put16(head, 20);
  put16(head, kFlags);
  put16(head, Z_DEFLATED);
  put16(head, st_->time);
  put16(head, st_->date);
  put32(head, 0);  // crc and sizes: in the descriptor
  put32(head, 0);
  put32(head, 0);
  put16(head, static_cast<unsigned>(st_->name.size()));
  put16(head, 0);
  head += st_->name;
  st_->out(head);
  st_->packed = 0;
  st_->buf.resize(1 << 16);
}

ZipWriter::~ZipWriter() {
  if (st_->open) deflateEnd(&st_->z);
}

namespace {
// Deflates one input into the sink. An output buffer filled to the brim may mean more is waiting,
// so it goes round until room is left, and when finishing until zlib reports the stream's end.
// Output of 150,000 bytes leaves as 65,536, 65,536 and 18,928.
void pump(ZipWriter::State& st, std::string_view in, int flush) {
  st.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  st.z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    st.z.next_out = reinterpret_cast<Bytef*>(st.buf.data());
    st.z.avail_out = static_cast<uInt>(st.buf.size());
    rc = deflate(&st.z, flush);
    // Only a stream error is fatal. Z_BUF_ERROR merely says there was nothing left to do, as after
    // a call that had filled the buffer exactly.
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("zip: deflate failed");
    const size_t made = st.buf.size() - st.z.avail_out;
    if (made) {
      st.packed += made;
      st.out(std::string_view(st.buf.data(), made));
    }
  } while (st.z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}
}  // namespace

void ZipWriter::add(std::string_view data) {
  // The archive has no 64-bit sizes: a dump of 4 GiB or more is refused.
  if (st_->plain + data.size() > kMaxEntryBytes) throw std::runtime_error("备份内容超过 4GB");
  // Past the check above, plain stays at or below 0xFFFFFFFE, so finish() can narrow it to 32 bits
  // without loss. A refused call has changed neither the checksum nor the stream.
  while (!data.empty()) {
    std::string_view piece = data.substr(0, 1 << 20);
    st_->crc = static_cast<std::uint32_t>(
        crc32(st_->crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
    st_->plain += piece.size();
    pump(*st_, piece, Z_NO_FLUSH);
    data.remove_prefix(piece.size());
  }
}

// Drains deflate, then sends the data descriptor, the central directory and the end record in one
// piece. Call it once, after the last add(): the deflate stream is gone afterwards, and without it
// the archive has no directory to be opened by.
void ZipWriter::finish() {
  pump(*st_, {}, Z_FINISH);
  deflateEnd(&st_->z);
  st_->open = false;
  // Needs its own check although add() bounds the plain size: deflate makes incompressible data
  // slightly longer.
  if (st_->packed >= kMax32) throw std::runtime_error("备份内容超过 4GB");
  const auto crc = st_->crc;
  const auto packed = static_cast<std::uint32_t>(st_->packed);
  const auto plain = static_cast<std::uint32_t>(st_->plain);
  // Where the central directory starts: 30 bytes of fixed header, the name, the data and the
  // 16-byte descriptor. A 10-byte name with 1,000 packed bytes gives 1,056.
  const std::uint64_t local_size = 30 + st_->name.size() + st_->packed + 16;
  std::string tail;
  put32(tail, 0x08074b50);
  put32(tail, crc);
  put32(tail, packed);
  put32(tail, plain);
  // The tail already holds the descriptor, which belongs to the entry, so the directory's size is
  // measured from here: 46 bytes plus the name.
  const size_t central_at = tail.size();
  put32(tail, 0x02014b50);
  put16(tail, (3u << 8) | 20);  // made on Unix
  put16(tail, 20);
  put16(tail, kFlags);
  put16(tail, Z_DEFLATED);
  put16(tail, st_->time);
  put16(tail, st_->date);
  put32(tail, crc);
  put32(tail, packed);
  put32(tail, plain);
  put16(tail, static_cast<unsigned>(st_->name.size()));
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, 0);
  // The upper half holds the Unix mode, here a regular file with rw-r--r--.
  put32(tail, 0100644u << 16);
  put32(tail, 0);  // the entry starts the archive
  tail += st_->name;
  const size_t central_size = tail.size() - central_at;
  if (local_size + central_size >= kMax32) throw std::runtime_error("备份内容超过 4GB");
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, 1);
  put16(tail, 1);
  put32(tail, static_cast<std::uint32_t>(central_size));
  put32(tail, static_cast<std::uint32_t>(local_size));
  put16(tail, 0);
  st_->out(tail);
}

// ---- reading ----

namespace {

// libzip's view of a backup file: reads at any offset of its plain bytes.
struct RandomAccess {
  // May give fewer bytes than asked for; 0 means the end, and a failure is thrown.
  std::function<size_t(std::uint64_t, char*, size_t)> read_at;
  std::uint64_t size = 0, pos = 0;
  zip_error_t error;
};

// Called from libzip's C code, so a read's exception is turned into -1 here, with the cause left
// in a.error for libzip to fetch through ZIP_SOURCE_ERROR.
zip_int64_t access_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& a = *static_cast<RandomAccess*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: a.pos = 0; return 0;
    case ZIP_SOURCE_READ: {
      // The inner min keeps the subtraction from wrapping when pos lies past the end. With size
      // 100 and len 64, pos 90 leaves 10 bytes and pos 120 leaves none.
      const auto n = static_cast<size_t>(std::min<std::uint64_t>(len, a.size - std::min(a.pos, a.size)));
      size_t got = 0;
      try {
        while (got < n) {
          size_t r = a.read_at(a.pos + got, static_cast<char*>(data) + got, n - got);
          if (r == 0) break;
          got += r;
        }
      } catch (const std::exception&) {
        zip_error_set(&a.error, ZIP_ER_READ, 0);
        return -1;
      }
      a.pos += got;
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &a.error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = a.size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&a.error, data, len);
    // Nothing to free: the state belongs to BackupArchive::State and outlives the source.
    case ZIP_SOURCE_FREE: return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t at = zip_source_seek_compute_offset(a.pos, a.size, data, len, &a.error);
      if (at < 0) return -1;
      a.pos = static_cast<std::uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(a.pos);
    case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default: zip_error_set(&a.error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

}  // namespace

struct BackupArchive::State {
  std::unique_ptr<storage::SealedBackupFile> sealed;
  std::ifstream plain;
  RandomAccess access;
  zip_t* za = nullptr;
  zip_uint64_t entry = 0;
  std::uint64_t entry_size = 0;
  // Runs before the members are destroyed, which matters because the open archive still reads
  // through access, and that through sealed or plain.
  ~State() {
    if (za) zip_discard(za);
  }
};

BackupArchive::BackupArchive(const fs::path& file, const std::string& password) : st_(std::make_unique<State>()) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link is refused like a missing file, even
  // when it points to a real backup.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) fail(404, "备份不存在");
  const std::string path = files::to_utf8(file);
  auto& a = st_->access;
  zip_error_init(&a.error);
  if (vbak_name(files::to_utf8(file.filename())) || storage::is_encrypted_backup(path)) {
    try {
      st_->sealed = std::make_unique<storage::SealedBackupFile>(path, password);
    } catch (const storage::SealError& e) {
      if (e.kind == storage::SealError::other) unreadable(e.what());
      fail(400, e.what());
    }
    a.size = st_->sealed->size();
    a.read_at = [f = st_->sealed.get()](std::uint64_t at, char* out, size_t n) { return f->read(at, out, n); };
  } else {
    st_->plain.open(file, std::ios::binary);
    if (!st_->plain) fail(404, "备份不存在");
    a.size = fs::file_size(file, ec);
    if (ec) unreadable(ec.message());
    a.read_at = [in = &st_->plain](std::uint64_t at, char* out, size_t n) {
      // A read that reached the end leaves the fail bit set, and seekg would then do nothing.
      in->clear();
      in->seekg(static_cast<std::streamoff>(at));
      in->read(out, static_cast<std::streamsize>(n));
      // A short read at the end of the file also fails the stream but is no error; gcount tells
      // how much came.
      if (in->bad()) throw std::runtime_error("read");
      return static_cast<size_t>(in->gcount());
    };
  }

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(access_callback, &a, &err);
  if (!src) unreadable(zip_error_strerror(&err));
  st_->za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!st_->za) {
    // The archive owns the source only once opening has succeeded; after a failure it is still
    // ours to free.
    zip_source_free(src);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    unreadable(why);
  }
  // The largest ".json" entry outside "uploads/".
  zip_int64_t count = zip_get_num_entries(st_->za, 0);
  zip_int64_t best = -1;
  zip_stat_t best_st{};
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t s;
    if (zip_stat_index(st_->za, static_cast<zip_uint64_t>(i), 0, &s) != 0 || !(s.valid & ZIP_STAT_NAME)) continue;
    std::string name = s.name;
    if (!text::ends_with(text::to_lower_ascii(name), ".json") || text::starts_with(name, "uploads/")) continue;
    // Strictly larger, so the first of several entries of equal size is kept.
    if (best < 0 || s.size > best_st.size) {
      best = i;
      best_st = s;
    }
  }
  if (best < 0) fail(400, "备份包内没有 JSON 数据");
  // Both limits go by the sizes the archive declares; inflate() holds the text to the declared
  // size later. With 10,000 packed bytes up to 10,000,000 pass the ratio, and an unknown or zero
  // packed size counts as 1.
  const zip_uint64_t packed = (best_st.valid & ZIP_STAT_COMP_SIZE) ? best_st.comp_size : 0;
  if (best_st.size > kMaxInflateRatio * std::max<zip_uint64_t>(packed, 1) || best_st.size > max_entry_bytes())
    unreadable("备份内容过大");
  st_->entry = static_cast<zip_uint64_t>(best);
  st_->entry_size = best_st.size;
}

BackupArchive::~BackupArchive() = default;

// Each call reads the entry from its start, and the stream closes f. Streams share the archive's
// read position, and each has a thread using it, so destroy one before asking for the next, as
// read_dump does.
std::unique_ptr<EntryStream> BackupArchive::json_stream() {
  zip_file_t* f = zip_fopen_index(st_->za, st_->entry, 0);
  if (!f) unreadable(zip_strerror(st_->za));
  return std::make_unique<EntryStream>(f, st_->entry_size);
}

namespace testing {
void lower_entry_bound(std::uint64_t bytes) { g_entry_bound = bytes; }
}  // namespace testing

// The pieces between the inflating thread and the reader: at most
// kPieces of kPieceBytes, the reader's own among them.
struct EntryStream::Pipe {
  static constexpr size_t kPieces = 4;
  static constexpr size_t kPieceBytes = 1 << 16;
  struct Piece {
    std::vector<char> bytes;
    size_t size = 0;             // 0: the entry's end
    std::exception_ptr failure;  // thrown when the reader comes to it
  };
  // Guards ready, spare and stop. current and last are touched by the reader alone and need no
  // lock.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Piece> ready;
  std::vector<std::vector<char>> spare;
  Piece current;  // the reader's
  bool last = false;  // current ends the entry
  bool stop = false;
  std::thread thread;
};

EntryStream::EntryStream(zip_file* f, std::uint64_t declared)
    : f_(f), declared_(declared), pipe_(std::make_unique<Pipe>()) {
  for (size_t i = 0; i < Pipe::kPieces; ++i) pipe_->spare.emplace_back(Pipe::kPieceBytes);
  setg(nullptr, nullptr, nullptr);
  // Started last, since the thread uses the spare pieces at once.
  pipe_->thread = std::thread([this] { inflate(); });
}

EntryStream::~EntryStream() {
  {
    // The order matters: stop and wake the thread, wait for it, and only then close the file it
    // may still be reading. This also lets a reader give up halfway through the entry.
    std::lock_guard lk(pipe_->mu);
    pipe_->stop = true;
  }
  pipe_->cv.notify_all();
  pipe_->thread.join();
  zip_fclose(f_);
}

// Whole pieces handed over less what is still unread in the window: 131,072 handed with 1,000 left
// gives 130,072. DumpEvents notes the spans of tables by it.
std::uint64_t EntryStream::consumed() const { return handed_ - static_cast<std::uint64_t>(egptr() - gptr()); }

void EntryStream::inflate() {
  Pipe& p = *pipe_;
  for (bool last = false; !last;) {
    Pipe::Piece piece;
    {
      std::unique_lock lk(p.mu);
      // With no spare piece the thread sleeps until the reader returns one, which keeps it from
      // running ahead of a slow restore.
      p.cv.wait(lk, [&] { return p.stop || !p.spare.empty(); });
      if (p.stop) return;
      piece.bytes = std::move(p.spare.back());
      p.spare.pop_back();
    }
    try {
      const zip_int64_t n = zip_fread(f_, piece.bytes.data(), piece.bytes.size());
      if (n < 0) unreadable(zip_file_strerror(f_));
      read_ += static_cast<std::uint64_t>(n);
      // An entry that unpacks to more than it declared is stopped here, before the surplus reaches
      // the parser; one that ends early is refused below.
      if (read_ > declared_) unreadable("备份内容过大");
      if (n == 0 && read_ != declared_) unreadable("备份内容不完整");
      follow(piece.bytes.data(), static_cast<size_t>(n));
      piece.size = static_cast<size_t>(n);
      last = n == 0;
    } catch (...) {
      // An exception leaving the thread would end the process, so it travels in the piece and is
      // thrown in the reader, after the text that came before it.
      piece.failure = std::current_exception();
      last = true;
    }
    {
      std::lock_guard lk(p.mu);
      p.ready.push_back(std::move(piece));
    }
    p.cv.notify_all();
  }
}

EntryStream::int_type EntryStream::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  Pipe& p = *pipe_;
  // A failure or the end is answered again on later calls; waiting would hang, as the thread has
  // finished and no piece will follow.
  if (p.current.failure) std::rethrow_exception(p.current.failure);
  if (p.last) return traits_type::eof();
  {
    std::unique_lock lk(p.mu);
    // Gives the used buffer back for the thread to fill again. Before the first piece there is
    // none.
    if (!p.current.bytes.empty()) p.spare.push_back(std::move(p.current.bytes));
    p.cv.notify_all();
    p.cv.wait(lk, [&] { return !p.ready.empty(); });
    p.current = std::move(p.ready.front());
    p.ready.pop_front();
  }
  if (p.current.failure) std::rethrow_exception(p.current.failure);
  if (p.current.size == 0) {
    p.last = true;
    setg(nullptr, nullptr, nullptr);
    return traits_type::eof();
  }
  handed_ += p.current.size;
  char* data = p.current.bytes.data();
  setg(data, data, data + p.current.size);
  return traits_type::to_int_type(*gptr());
}

// Follows the text just far enough to know where strings and numbers begin,
// the only places where the parser's lexer lets go of what it read.
void EntryStream::follow(const char* p, size_t n) {
  auto number_char = [](char ch) {
    return (ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' || ch == '-';
  };
  // Runs of bytes of one state at a time; held_ only grows between the
  // resets, so checking it at the end of each run is checking every byte.
  const char* const end = p + n;
  while (p < end) {
    const char* q = p;
    switch (lex_) {
      case Lex::string:
        while (q < end && *q != '"' && *q != '\\') ++q;
        if (q < end) lex_ = *q++ == '"' ? Lex::between : Lex::escape;
        break;
      case Lex::escape:
        lex_ = Lex::string;
        ++q;
        break;
      case Lex::number:
        while (q < end && number_char(*q)) ++q;
        if (q < end) lex_ = Lex::between;  // the byte after the number is looked at as between
        break;
      case Lex::between:
        while (q < end && *q != '"' && *q != '-' && !(*q >= '0' && *q <= '9')) ++q;
        if (q < end) {
          // Closes the stretch that began at the last string or number. For "ab", 12 it is 6 bytes
          // when the 1 is reached: four of the string, the comma and the blank. The count then
          // restarts with the 1 itself.
          held_ += static_cast<std::uint64_t>(q - p);
          if (held_ > stretch_) throw Overlong{};
          held_ = 0;
          lex_ = *q == '"' ? Lex::string : Lex::number;
          p = q++;
        }
        break;
    }
    // lex_ and held_ outlive the call, so a string cut by the end of a piece goes on in the next
    // with its length so far.
    held_ += static_cast<std::uint64_t>(q - p);
    if (held_ > stretch_) throw Overlong{};
    p = q;
  }
}

}  // namespace velso::api::backups
