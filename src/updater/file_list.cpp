// The file list: strict reading of the server's JSON and the fetch.
//
// The reader is a SAX handler on RapidJSON's iterative reader (its own stack
// on the heap, no recursion). It parses in place: the fetched body itself (a
// copy for direct callers), padded with NUL bytes, so strings arrive as views
// into it. The whole text is checked as UTF-8 first (invalid bytes outside
// strings fail the syntax anyway). It keeps its own
// stack of open objects and arrays (bounded by kMaxDepth), checks every value
// against the format as it arrives, detects repeated keys in every object
// (known keys by bit, others in a set made only for an object that has an
// unknown key) and accepts only unsigned integers in integer fields. Keys are
// matched as views into the reader's buffer; only kept texts are copied.
// Problems end the parse at once with one description, which becomes the
// Permanent message. Unusable items are dropped only afterwards, during the
// conversion to PackEntry, so a bad value anywhere invalidates the whole
// list.
//
// The reader library is chosen for speed: the list is read on every start,
// and at 20,000 items its tokenizer alone decides whether the check of an
// installed game stays near a bare stat() loop. Two of its tolerances are
// closed here: an escape of a low surrogate (U+DC00 to U+DFFF) without a high
// one before it, which would put a surrogate into the text, and a NUL byte
// after the value, where the reader stops as at the end of the text.
//
// The fetch relies on HttpClient (api_url, api_headers, classify_http_error)
// and on the build's file-list token.
#include "updater/file_list.h"

// The reader's 16-byte scans of strings and white space (SSE2 is part of
// every x86-64 processor).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "shell/config/build_config.h"
#include "updater_ui/model/format.h"

namespace launcher::updater {

namespace {

constexpr std::size_t kMaxDepth = 10'000;
constexpr std::size_t kPadding = 16;  // NUL bytes after the parse buffer's text

// One item as the reader meets it, both records flat. Texts are views into
// the parse buffer (unescaped in place), which outlives the conversion; a
// view without data is an absent (or null) key, "" has data.
struct FileListItem {
  std::string_view url;
  std::string_view version;
  std::string_view zip_sha256;
  std::string_view name;
  std::string_view crc32;
  std::string_view file_sha256;
  std::uint64_t zip_size = 0;
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  bool has_zip = false;
  bool has_original = false;
  bool has_file_size = false;
  bool has_last_modified = false;
};

enum class Ctx : std::uint8_t { Root, Items, Item, Zip, Delta, Original, SkipObject, SkipArray };

enum class Field : std::uint8_t {
  Unknown,
  ZipFiles,
  ZipFile,
  OriginalFile,
  Url,
  ZipSize,
  Version,
  Delta,
  SigUrl,
  DataOffset,
  Mode,
  PackUrl,
  Name,
  OriginalSize,
  Crc32,
  LastModified,
  ZipSha256,
  FileSha256,
};

enum class Want : std::uint8_t { Anything, Items, Item, Zip, Delta, Original, Text, Integer };

const char* field_key(Field f) {
  switch (f) {
    case Field::ZipFiles:
      return "zip_files";
    case Field::ZipFile:
      return "zip_file";
    case Field::OriginalFile:
      return "original_file";
    case Field::Url:
      return "url";
    case Field::ZipSize:
    case Field::OriginalSize:
      return "size";
    case Field::Version:
      return "version";
    case Field::Delta:
      return "delta";
    case Field::SigUrl:
      return "sig_url";
    case Field::DataOffset:
      return "data_offset";
    case Field::Mode:
      return "mode";
    case Field::PackUrl:
      return "pack_url";
    case Field::Name:
      return "name";
    case Field::Crc32:
      return "crc32";
    case Field::LastModified:
      return "last_modified";
    case Field::ZipSha256:
    case Field::FileSha256:
      return "sha256";
    case Field::Unknown:
      break;
  }
  return "?";
}

Field lookup_field(Ctx ctx, std::string_view key) {
  switch (ctx) {
    case Ctx::Root:
      if (key == "zip_files") return Field::ZipFiles;
      break;
    case Ctx::Item:
      if (key == "zip_file") return Field::ZipFile;
      if (key == "original_file") return Field::OriginalFile;
      break;
    case Ctx::Zip:
      if (key == "url") return Field::Url;
      if (key == "size") return Field::ZipSize;
      if (key == "version") return Field::Version;
      if (key == "delta") return Field::Delta;
      if (key == "sha256") return Field::ZipSha256;
      break;
    case Ctx::Delta:
      if (key == "sig_url") return Field::SigUrl;
      if (key == "data_offset") return Field::DataOffset;
      if (key == "mode") return Field::Mode;
      if (key == "pack_url") return Field::PackUrl;
      break;
    case Ctx::Original:
      if (key == "name") return Field::Name;
      if (key == "size") return Field::OriginalSize;
      if (key == "crc32") return Field::Crc32;
      if (key == "last_modified") return Field::LastModified;
      if (key == "sha256") return Field::FileSha256;
      break;
    default:
      break;
  }
  return Field::Unknown;
}

Want want_of(Field f) {
  switch (f) {
    case Field::ZipFiles:
      return Want::Items;
    case Field::ZipFile:
      return Want::Zip;
    case Field::OriginalFile:
      return Want::Original;
    case Field::Delta:
      return Want::Delta;
    case Field::Url:
    case Field::Version:
    case Field::SigUrl:
    case Field::Mode:
    case Field::PackUrl:
    case Field::Name:
    case Field::Crc32:
    case Field::ZipSha256:
    case Field::FileSha256:
      return Want::Text;
    case Field::ZipSize:
    case Field::DataOffset:
    case Field::OriginalSize:
    case Field::LastModified:
      return Want::Integer;
    case Field::Unknown:
      break;
  }
  return Want::Anything;
}

const char* want_text(Want w) {
  switch (w) {
    case Want::Items:
      return "an array of file-list items";
    case Want::Item:
      return "a file-list item object";
    case Want::Zip:
      return "a zip_file object";
    case Want::Delta:
      return "a delta object";
    case Want::Original:
      return "an original_file object";
    case Want::Text:
      return "a string";
    case Want::Integer:
      return "an integer from 0 to 18446744073709551615";
    case Want::Anything:
      break;
  }
  return "a value";
}

// A text holding a UTF-16 surrogate (U+D800 to U+DFFF) in its UTF-8 form.
// The text is checked as UTF-8 before the parse, but the reader writes out
// what an escape of a lone low surrogate names without a look; such a text is
// not valid UTF-8.
bool holds_surrogate(std::string_view text) {
  for (std::size_t at = text.find('\xED'); at != std::string_view::npos; at = text.find('\xED', at + 1)) {
    if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xA0) return true;
  }
  return false;
}

struct Frame {
  Ctx ctx;
  Field field = Field::Unknown;  // the key whose value comes next
  std::uint32_t seen = 0;        // known keys met so far, by Field bit
  std::unique_ptr<std::unordered_set<std::string>> other_keys;
};

class FileListReader {
 public:
  // RapidJSON's SAX interface.
  bool Null() { return scalar("null", Kind::Null); }
  bool Bool(bool v) { return scalar(v ? "boolean `true`" : "boolean `false`", Kind::Other); }
  bool Int(int v) { return signed_number(v); }
  bool Int64(std::int64_t v) { return signed_number(v); }
  bool Uint(unsigned v) { return integer(v); }
  bool Uint64(std::uint64_t v) { return integer(v); }
  bool Double(double v) {
    // A number beyond the double range invalidates the text wherever it is.
    if (!std::isfinite(v)) return fail("number out of range");
    return scalar("number with a fraction or an exponent, or out of range", Kind::Other);
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return fail("unexpected raw number"); }
  bool String(const char* data, rapidjson::SizeType length, bool) {
    const std::string_view v(data, length);
    if (may_escape_ && holds_surrogate(v)) return fail("invalid string: a surrogate escape without its pair");
    if (stack_.empty()) return fail("invalid type: string, expected a file-list object");
    const Want w = current_want();
    if (w == Want::Anything) return advance();
    if (w != Want::Text) return fail("invalid type: string, expected " + std::string(want_text(w)));
    store_text(v);
    return advance();
  }

  bool StartObject() {
    if (stack_.empty()) return push(Ctx::Root);
    const Want w = current_want();
    Ctx ctx = Ctx::SkipObject;
    switch (w) {
      case Want::Anything:
        break;
      case Want::Item:
        items_.emplace_back();
        ctx = Ctx::Item;
        break;
      case Want::Zip:
        // A record given twice is a repeated key, refused before this.
        items_.back().has_zip = true;
        ctx = Ctx::Zip;
        break;
      case Want::Original:
        items_.back().has_original = true;
        ctx = Ctx::Original;
        break;
      case Want::Delta:
        ctx = Ctx::Delta;
        break;
      default:
        return fail("invalid type: object, expected " + std::string(want_text(w)));
    }
    return push(ctx);
  }

  bool Key(const char* data, rapidjson::SizeType length, bool) {
    const std::string_view k(data, length);
    if (may_escape_ && holds_surrogate(k)) return fail("invalid string: a surrogate escape without its pair");
    Frame& top = stack_.back();
    const Field f = lookup_field(top.ctx, k);
    if (f != Field::Unknown) {
      const std::uint32_t bit = 1u << static_cast<unsigned>(f);
      if ((top.seen & bit) != 0) return fail("duplicate key `" + std::string(k) + "`");
      top.seen |= bit;
    } else {
      if (!top.other_keys) top.other_keys = std::make_unique<std::unordered_set<std::string>>();
      if (!top.other_keys->emplace(k).second) return fail("duplicate key `" + std::string(k) + "`");
    }
    top.field = f;
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    const Frame& top = stack_.back();
    if (top.ctx == Ctx::Original) {
      const FileListItem& o = items_.back();
      if (!o.has_file_size) return fail("missing key `size`");
      if (!o.has_last_modified) return fail("missing key `last_modified`");
    }
    stack_.pop_back();
    return advance();
  }

  bool StartArray() {
    const Want w = current_want();
    if (w == Want::Anything) {
      if (stack_.empty()) return fail("invalid type: expected a file-list object at the top level");
      return push(Ctx::SkipArray);
    }
    if (w != Want::Items) return fail("invalid type: array, expected " + std::string(want_text(w)));
    return push(Ctx::Items);
  }

  bool EndArray(rapidjson::SizeType) {
    stack_.pop_back();
    return advance();
  }

  // False when the text holds no "\\u" at all: then no string can carry a
  // written-out surrogate and the per-string look is skipped.
  void set_may_escape(bool v) { may_escape_ = v; }
  void reserve_items(std::size_t n) { items_.reserve(n); }
  const std::string& error() const { return error_; }
  std::vector<FileListItem>& items() { return items_; }

 private:
  enum class Kind { Null, Other };

  Want current_want() const {
    if (stack_.empty()) return Want::Anything;  // the top-level value; checked by the callers
    const Frame& top = stack_.back();
    switch (top.ctx) {
      case Ctx::Items:
        return Want::Item;
      case Ctx::SkipArray:
      case Ctx::SkipObject:
        return Want::Anything;
      default:
        return want_of(top.field);
    }
  }

  bool scalar(const char* what, Kind kind) {
    if (stack_.empty()) return fail("invalid type: " + std::string(what) + ", expected a file-list object");
    const Want w = current_want();
    if (w == Want::Anything) return advance();
    // null stands for an absent key in every record; an array element is not a key.
    if (kind == Kind::Null && w != Want::Item) return advance();
    return fail("invalid type: " + std::string(what) + ", expected " + std::string(want_text(w)));
  }

  // The reader hands "-0" and every other number with a minus sign over as
  // signed; only the negative ones are refused.
  bool signed_number(std::int64_t v) {
    if (v < 0) return scalar_text("negative number `" + std::to_string(v) + "`");
    return integer(static_cast<std::uint64_t>(v));
  }

  bool scalar_text(const std::string& what) {
    if (stack_.empty()) return fail("invalid type: " + what + ", expected a file-list object");
    const Want w = current_want();
    if (w == Want::Anything) return advance();
    return fail("invalid type: " + what + ", expected " + std::string(want_text(w)));
  }

  bool integer(std::uint64_t v) {
    if (stack_.empty()) return fail("invalid type: number, expected a file-list object");
    const Want w = current_want();
    if (w == Want::Anything) return advance();
    if (w != Want::Integer) return fail("invalid type: number, expected " + std::string(want_text(w)));
    const Frame& top = stack_.back();
    switch (top.field) {
      case Field::ZipSize:
        items_.back().zip_size = v;
        break;
      case Field::OriginalSize:
        items_.back().file_size = v;
        items_.back().has_file_size = true;
        break;
      case Field::LastModified:
        items_.back().last_modified = v;
        items_.back().has_last_modified = true;
        break;
      default:
        break;  // data_offset: checked, not kept
    }
    return advance();
  }

  void store_text(std::string_view v) {
    const Frame& top = stack_.back();
    switch (top.field) {
      case Field::Url:
        items_.back().url = v;
        break;
      case Field::Version:
        items_.back().version = v;
        break;
      case Field::Name:
        items_.back().name = v;
        break;
      case Field::Crc32:
        items_.back().crc32 = v;
        break;
      case Field::ZipSha256:
        items_.back().zip_sha256 = v;
        break;
      case Field::FileSha256:
        items_.back().file_sha256 = v;
        break;
      default:
        break;  // delta texts: checked, not kept
    }
  }

  bool push(Ctx ctx) {
    if (stack_.size() >= kMaxDepth)
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    stack_.push_back(Frame{ctx, Field::Unknown, 0, nullptr});
    return true;
  }

  // A value is complete: the enclosing object waits for its next key.
  bool advance() {
    if (!stack_.empty()) stack_.back().field = Field::Unknown;
    return true;
  }

  std::string where() const {
    std::string path;
    for (const Frame& f : stack_) {
      if (f.ctx == Ctx::SkipObject || f.ctx == Ctx::SkipArray) break;
      if (f.ctx == Ctx::Items) {
        path += "[" + std::to_string(items_.empty() ? 0 : items_.size() - 1) + "]";
        continue;
      }
      if (f.field == Field::Unknown) break;
      if (!path.empty()) path += ".";
      path += field_key(f.field);
    }
    return path;
  }

  bool fail(std::string what) {
    if (error_.empty()) {
      const std::string at = where();
      error_ = "file list: " + what + (at.empty() ? std::string() : " at " + at);
    }
    return false;
  }

  std::vector<Frame> stack_;
  std::vector<FileListItem> items_;  // plain views and numbers: cheap to move on growth
  std::string error_;
  bool may_escape_ = true;
};

void append_hex(std::string& out, std::uint64_t v, int min_digits) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;
  const auto len = static_cast<int>(end - buf);
  for (int i = len; i < min_digits; ++i) out.push_back('0');
  out.append(buf, end);
}

// safe_file_name applied to the characters appended since `from`.
void make_safe_from(std::string& text, std::size_t from);

std::vector<PackEntry> convert(const std::vector<FileListItem>& items) {
  std::vector<PackEntry> out;
  out.reserve(items.size());
  // The records are views and numbers (the texts stay in the parse
  // buffer), a small fraction of the entries made from them.
  std::string derived;
  for (const FileListItem& item : items) {
    if (!item.has_zip || !item.has_original) continue;
    if (item.name.data() == nullptr || item.url.empty()) continue;

    PackEntry& e = out.emplace_back();
    e.name.assign(item.name);
    e.crc32 = item.crc32.data() != nullptr ? parse_crc32_text(item.crc32) : std::nullopt;
    e.file_size = item.file_size;
    e.last_modified = item.last_modified;
    e.pack_size = item.zip_size;
    if (item.zip_sha256.data() != nullptr) e.pack_sha256 = release::parse_digest_hex(item.zip_sha256);
    if (item.file_sha256.data() != nullptr) e.file_sha256 = release::parse_digest_hex(item.file_sha256);
    std::string_view version = ui::trim_white_space(item.version);
    if (version.empty()) {
      derived = derived_version_label(e.crc32, e.file_size, e.last_modified);
      version = derived;
    }
    e.url = versioned_url(item.url, version);
    e.stem = staging_stem(e.name, version);
  }
  return out;
}

// The reader over `text`, which must be valid UTF-8; the text becomes the
// parse buffer (strings are unescaped inside it).
FileListResult parse_in_place(std::string& text) {
  const std::size_t size = text.size();
  // The reader stops at the first NUL byte (std::string keeps one after the
  // text); its 16-byte scans of strings and white space stay inside the
  // padding.
  text.append(kPadding, '\0');
  // Iterative: nesting costs heap, not the calling thread's stack.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag;
  // A byte-order mark in front of the text is taken as white space, as the
  // lists' readers have always done.
  const std::size_t start = std::string_view(text.data(), size).starts_with("\xEF\xBB\xBF") ? 3 : 0;
  FileListReader handler;
  // Every usable item takes some 80 bytes of text; reserving for that many
  // takes address space only (pages are touched as items arrive) and spares
  // the copies of a doubling vector.
  handler.reserve_items(size / 64);
  handler.set_may_escape(std::string_view(text.data(), size).find("\\u") != std::string_view::npos);
  rapidjson::InsituStringStream in(text.data() + start);
  rapidjson::Reader reader;
  const rapidjson::ParseResult parsed = reader.Parse<kFlags>(in, handler);
  if (parsed.IsError()) {
    std::string message = handler.error();
    if (message.empty()) {
      message = std::string("file list: invalid JSON: ") + rapidjson::GetParseError_En(parsed.Code()) +
                " (at byte " + std::to_string(start + parsed.Offset()) + ")";
    }
    return err(UpdateError(Permanent{std::move(message)}));
  }
  // A NUL byte inside the text ends the reader's view of it early.
  if (start + in.Tell() != size) {
    return err(UpdateError(Permanent{"file list: invalid JSON: unexpected content after the value (at byte " +
                                     std::to_string(start + in.Tell()) + ")"}));
  }
  return convert(handler.items());
}

}  // namespace

namespace {

void make_safe_from(std::string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    char& c = text[i];
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '_';
        break;
      default:
        if (b < 0x20) c = '_';
        break;
    }
  }
}

}  // namespace

std::string safe_file_name(std::string_view text) {
  std::string out(text);
  make_safe_from(out, 0);
  return out;
}

std::string staging_stem(std::string_view name, std::string_view version) {
  std::string stem;
  stem.reserve(name.size() + 1 + version.size());
  stem.append(name);
  stem.push_back('.');
  stem.append(version);
  make_safe_from(stem, 0);
  if (stem.size() <= kMaxStemBytes) return stem;
  // Too long for a file name once ".zip.part" is added: a prefix that ends
  // on a whole UTF-8 character, then a 64-bit FNV-1a hash of the whole stem,
  // so the short form is the same at every run and two long names that
  // share the prefix still get different stems.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : stem) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  std::size_t keep = kMaxStemBytes - 17;
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  stem.resize(keep);
  stem.push_back('~');
  append_hex(stem, hash, 16);
  return stem;
}

std::string derived_version_label(std::optional<std::uint32_t> crc32, std::uint64_t file_size,
                                  std::uint64_t last_modified) {
  std::string out;
  append_hex(out, crc32.value_or(0), 8);
  out.push_back('-');
  append_hex(out, file_size, 1);
  out.push_back('-');
  append_hex(out, last_modified, 1);
  return out;
}

std::optional<std::uint32_t> parse_crc32_text(std::string_view text) {
  return platform::parse_hex_u32(ui::trim_white_space(text));
}

FileListResult parse_file_list(std::string_view text) {
  // Invalid bytes outside strings fail the syntax anyway; checked once here
  // for the whole text, the reader need not check strings itself.
  if (!platform::is_valid_utf8(text))
    return err(UpdateError(Permanent{"file list: the text is not valid UTF-8"}));
  std::string buffer;
  buffer.reserve(text.size() + kPadding);
  buffer.assign(text);
  return parse_in_place(buffer);
}

namespace {

FileListResult fetch_once(HttpClient& client, std::string_view web_url, const FileListFetchOptions& options,
                          std::optional<std::chrono::milliseconds>& retry_after) {
  Request request;
  request.url = api_url(web_url, "/api/client/v3/filelist?_t=");
  request.headers = api_headers(config::kFilelistToken);
  request.origin_bound_user_agent = true;
  request.deadline = options.deadline;
  request.cancelled = options.cancelled;
  auto response = client.send(request);
  if (!response) {
    if (auto value = response.error().header("Retry-After")) retry_after = retry_after_delay(*value);
    return err(classify_http_error(response.error()));
  }

  auto body = response->read_to_string(kFileListBodyLimit, kPadding);
  if (!body) {
    ClassifiedIo c = classify_io_error(body.error());
    return err(UpdateError(Transient{std::move(c.message), std::move(c.code), c.timed_out}));
  }
  if (options.check_body) {
    if (auto refused = options.check_body(*body)) return err(std::move(*refused));
  }
  if (!ui::is_valid_utf8(*body)) {
    ClassifiedIo c =
        classify_io_error(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    return err(UpdateError(Transient{std::move(c.message), std::move(c.code), c.timed_out}));
  }
  return parse_in_place(*body);  // checked above: the body itself becomes the parse buffer
}

}  // namespace

FileListResult fetch_file_list(HttpClient& client, std::string_view web_url,
                               const FileListFetchOptions& options) {
  constexpr int kAttempts = 2;
  for (int attempt = 1;; ++attempt) {
    std::optional<std::chrono::milliseconds> retry_after;
    FileListResult result = fetch_once(client, web_url, options, retry_after);
    if (result) return result;
    if (result.error().timed_out() || attempt >= kAttempts) return result;
    // The repeat is silent: nothing reaches the user or the logs.
    std::chrono::milliseconds pause = options.retry_pause;
    if (retry_after) pause = std::max(pause, std::min(*retry_after, options.longest_retry_after));
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
      if (options.cancelled && options.cancelled()) return result;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
  }
}

}  // namespace launcher::updater
